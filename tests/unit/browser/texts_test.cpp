// The browser host's texts and rules without the engine: command-line
// switches, the start address, the error page, the drag event, the drag
// strip, the grow-in and the page query registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/browser_texts.h"
#include "browser/page_query.h"
#include "engine/command_line.h"
#include "unit/common/gbk_json.h"

namespace qm::browser {
namespace {

// Shorthand that keeps the table checks short.
bool Has(const engine::EngineCommandLine& cl, const char* name) { return cl.HasSwitch(name); }

// The browser process (empty type) always gets no-proxy-server, and gets disable-gpu only when the
// GPU is off; sub-processes are left unchanged. Existing switches such as url survive in every
// case.
TEST(BrowserSwitches, BrowserProcessAndChildrenByGpuFlag) {
  struct Case {
    std::string process_type;
    bool gpu_disabled;
    bool want_disable_gpu;
    bool want_no_proxy;
  } cases[] = {
      {"", true, true, true},
      {"", false, false, true},
      {"renderer", true, false, false},  // sub-processes keep their line
      {"gpu-process", false, false, false},
  };
  for (const Case& c : cases) {
    engine::EngineCommandLine cl(std::vector<std::string>{"Quillmarsh.exe", "--url=http://x/"});
    AddBrowserProcessSwitches(c.process_type, c.gpu_disabled, cl);
    EXPECT_EQ(Has(cl, "disable-gpu"), c.want_disable_gpu) << c.process_type << c.gpu_disabled;
    EXPECT_EQ(Has(cl, "no-proxy-server"), c.want_no_proxy) << c.process_type << c.gpu_disabled;
    EXPECT_EQ(cl.GetSwitchValue("url"), "http://x/");
  }
  // "disable-gpu" comes before "no-proxy-server".
  engine::EngineCommandLine cl(std::vector<std::string>{"Quillmarsh.exe"});
  // argv() lists switches without the program name, so after adding to a bare command line it
  // holds exactly these two, in this order.
  AddBrowserProcessSwitches("", true, cl);
  ASSERT_EQ(cl.argv().size(), 2u);
  EXPECT_EQ(cl.argv()[0], "--disable-gpu");
  EXPECT_EQ(cl.argv()[1], "--no-proxy-server");

  // A child gets disable-gpu exactly when off is true.
  for (bool off : {true, false}) {
    engine::EngineCommandLine child(std::vector<std::string>{"helper", "--type=renderer"});
    AddChildProcessSwitches(off, child);
    EXPECT_EQ(Has(child, "disable-gpu"), off);
  }
}

// The address is the url switch's value when it is nonempty, otherwise the launcher's main page.
TEST(BrowserStartAddress, UrlSwitchOrStartPage) {
  EXPECT_EQ(StartAddress(engine::EngineCommandLine(std::vector<std::string>{"Quillmarsh.exe"})),
            "http://quill-marsh/ui/html/main.html");
  EXPECT_EQ(
      StartAddress(engine::EngineCommandLine(std::vector<std::string>{"Quillmarsh.exe", "--url=http://127.0.0.1:8/a"})),
      "http://127.0.0.1:8/a");
  // An empty value is no address.
  EXPECT_EQ(StartAddress(engine::EngineCommandLine(std::vector<std::string>{"Quillmarsh.exe", "--url="})),
            "http://quill-marsh/ui/html/main.html");
}

// Both the address and the error text are HTML-escaped (< > " ' & become entities), so neither can
// inject markup; the code follows in parentheses.
TEST(BrowserErrorPage, TextAndEscapes) {
  EXPECT_EQ(LoadErrorPage("http://127.0.0.1:1/", "net::ERR_CONNECTION_REFUSED", -102),
            "<html><body bgcolor=\"white\"><h2>Failed to load URL http://127.0.0.1:1/ with error "
            "net::ERR_CONNECTION_REFUSED (-102).</h2></body></html>");
  std::string page = LoadErrorPage("http://a/<script>alert(1)</script>?x=\"'&", "<b>", -105);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;?x=&quot;&#39;&amp;"), std::string::npos);
  EXPECT_NE(page.find("with error &lt;b&gt; (-105)"), std::string::npos);
}

// Paths keep their order, and backslashes and quotes are escaped; 300 backslashes become 600.
// Bytes above 0x7F are copied unchanged, and an empty list gives [].
TEST(BrowserDragEvent, FilesInOrderEscaped) {
  EXPECT_EQ(DragEventText({"C:\\a\\b.txt", "D:\\x \"y\".png"}),
            "{\"msg\": \"MSG_CB_DRAG\", \"files\": [\"C:\\\\a\\\\b.txt\",\"D:\\\\x \\\"y\\\".png\"]}");
  EXPECT_EQ(DragEventText({}), "{\"msg\": \"MSG_CB_DRAG\", \"files\": []}");
  // A name made only of characters to escape is escaped whole.
  std::string all(300, '\\');
  std::string text = DragEventText({all});
  EXPECT_EQ(text, "{\"msg\": \"MSG_CB_DRAG\", \"files\": [\"" + std::string(600, '\\') + "\"]}");
  // GBK characters pass whole.
  EXPECT_EQ(DragEventText({"\xB4\xF2\xBF\xAA"}), "{\"msg\": \"MSG_CB_DRAG\", \"files\": [\"\xB4\xF2\xBF\xAA\"]}");
}

// File names whose characters end in the byte 0x5C, and names with a lone
// lead byte before a quote: the event, converted as the browser converts it,
// parses to the same names.
TEST(BrowserDragEvent, GbkNamesParseBackWhole) {
  // A backslash and a quote follow these characters, so the names parse back only if each 0x5C
  // trail byte stays inside its character while the real backslash and quote are escaped on their
  // own.
  std::vector<qm::test::GbkCharacter> trail = qm::test::TrailBackslashCharacters();
  ASSERT_GT(trail.size(), 100u);
  std::vector<std::string> gbk, utf8;
  for (const qm::test::GbkCharacter& c : trail) {
    gbk.push_back("C:\\" + c.gbk + "\\" + c.gbk + "\".txt");
    utf8.push_back("C:\\" + c.utf8 + "\\" + c.utf8 + "\".txt");
  }
  // A lone lead byte 0x81 converts to "?", and the quote after it still ends up inside the name
  // rather than closing the string.
  gbk.push_back("D:\\a\x81\"], \"x\x81");
  utf8.push_back("D:\\a?\"], \"x?");
  nlohmann::json event = qm::test::ParseGbkJson(DragEventText(gbk));
  EXPECT_EQ(event["msg"], "MSG_CB_DRAG");
  EXPECT_EQ(event["files"].get<std::vector<std::string>>(), utf8);
}

// InDragStrip(top, y, height) holds only for top < y < top + height; with top 100 and height 50, y
// from 101 to 149. Heights 0 and 1 never match.
TEST(BrowserDragStrip, StrictlyInsideTheStrip) {
  struct Case {
    int y;
    bool in;
  } cases[] = {{100, false}, {101, true}, {110, true}, {149, true}, {150, false}, {99, false}};
  for (const Case& c : cases) EXPECT_EQ(InDragStrip(100, c.y, 50), c.in) << c.y;
  EXPECT_FALSE(InDragStrip(0, 0, 0));
  EXPECT_FALSE(InDragStrip(0, 1, 1));
}

// Tick returns true on the finishing tick, the 30th. The first steps are 0.095 and 0.09, computed
// in float, and scale ends at or above 1.
TEST(FrameGrowIn, ThirtyTicksInSinglePrecision) {
  GrowIn g;
  std::vector<float> steps;
  int ticks = 0;
  while (!g.Tick()) {
    ++ticks;
    steps.push_back(g.step);
    // Guards against a Tick that never finishes, so the test fails instead of looping forever.
    ASSERT_LT(ticks, 100);
  }
  // Counts the final tick, the one that returned true.
  ++ticks;
  EXPECT_EQ(ticks, 30);
  EXPECT_FLOAT_EQ(steps[0], 0.095f);
  EXPECT_FLOAT_EQ(steps[1], 0.09f);
  EXPECT_GE(g.scale, 1.0f);
}

// The result is screen/2 - window/2 with integer halves, floored at 0: 960 - 512 = 448; 400 - 512
// is negative, which gives 0.
TEST(FrameCentre, HalvesOfScreenAndWindow) {
  EXPECT_EQ(CentredCoordinate(1920, 1024), 448);
  EXPECT_EQ(CentredCoordinate(1080, 620), 230);
  EXPECT_EQ(CentredCoordinate(1025, 1023), 1);  // integer halves: 512 - 511
  EXPECT_EQ(CentredCoordinate(800, 1024), 0);
  EXPECT_EQ(CentredCoordinate(1024, 1024), 0);
  EXPECT_EQ(CentredCoordinate(1920, 0), 960);
}

// Only http with host quill-marsh in any case passes, optionally with port 80 or a trailing slash;
// other schemes, ports, look-alike hosts and "null" fail.
TEST(PageQueryOrigin, OnlyTheLauncherOrigin) {
  EXPECT_TRUE(IsLauncherOrigin("http://quill-marsh"));
  EXPECT_TRUE(IsLauncherOrigin("http://QUILL-MARSH/"));
  EXPECT_TRUE(IsLauncherOrigin("http://quill-marsh:80"));
  for (const char* o : {"https://quill-marsh", "http://quill-marsh-cache", "http://quill-marsh.evil.example",
                        "http://quill-marsh:8080", "http://127.0.0.1", "null", "", "file://"}) {
    EXPECT_FALSE(IsLauncherOrigin(o)) << o;
  }
}

// The observer is a plain function pointer, so it reaches the test's list through this global.
std::vector<std::string>* g_events = nullptr;
void Observe(const std::string& text) { g_events->push_back(text); }

// Without a script host, a broadcast only reaches the observer; the close event's text has a blank
// before its colon.
TEST(PageEvents, WithoutScriptHostOnlyObserved) {
  std::vector<std::string> events;
  g_events = &events;
  SetPageEventObserverForTesting(&Observe);
  BroadcastPageEvent(kCloseEvent);
  // Cleared before events goes out of scope, so a later broadcast cannot write through a stale
  // g_events.
  SetPageEventObserverForTesting(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "{\"msg\" : \"MSG_CB_CLOSE_WIN\"}");
}

}  // namespace
}  // namespace qm::browser
