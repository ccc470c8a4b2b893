// The crash-archive analysis: names, the advice file's sections and counts,
// and AnalyzeDump over crash archives made at test time against the services
// double (dump uploads, the advice file and the report line checked on the
// double's request log).
#include "net/crash_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "net/exports_crash.h"
#include "net/routing.h"
#include "services/services_double.h"
#include "unit/common/zip_builder.h"
#include "unit/net/net_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::net;
using namespace qm::test;

TEST(CrashReport, ArchiveNames) {
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"QuorvRunnerNG_1234_24-01-31-23-59.zip", true},
      {"QuorvRunnerNG_0_00-00-00-00-00.zip", true},
      {"QuorvRunnerNG_1234_24-01-31-23-59.ZIP", false},
      {"QuorvRunnerNG_1234_24-01-31-23-59-10.zip", false},
      {"QuorvRunnerNG__24-01-31-23-59.zip", false},
      {"quorvrunnerng_1_24-01-31-23-59.zip", false},
      {"xQuorvRunnerNG_1_24-01-31-23-59.zip", false},
      {"QuorvRunnerNG_1_24-01-31-23-59.zip.zip", false},
      {"QuorvRunnerNG_1_24-1-31-23-59.zip", false},
      {"QuorvRunnerNG_１_24-01-31-23-59.zip", false},  // a full-width digit
  };
  // As the cases show, a name passes only with the exact-case prefix QuorvRunnerNG_, one or more
  // ASCII digits, an underscore, five two-digit groups joined by '-', and a lower-case .zip.
  for (const Case& c : cases) EXPECT_EQ(IsCrashReportZipName(U16(c.name)), c.match) << c.name;
}

TEST(CrashReport, AdviceSectionsAndCounts) {
  // A section's title is the text after ']'. Keywords are lower-cased ('MEMORY' becomes 'memory'),
  // and blank lines and lines before the first header are dropped. A '[' line without ']' starts
  // no section, so 'stray' belongs to none and C keeps only 'dxgi'.
  std::string advice =
      "ignored before any section\n"
      "[x]A\noom\nMEMORY\n\n"
      "[y]B\nd3d\n"
      "[z]C\nnever\n"   // a header right after keywords starts the next section
      "[w]C\ndxgi\r\n"  // the same title again replaces the keywords; CR LF line ends
      "[no closing bracket\nstray\n";
  DumpAdviceSections sections = ParseDumpAdvice(advice);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[u"A"], (std::vector<std::u16string>{u"oom", u"memory"}));
  EXPECT_EQ(sections[u"C"], (std::vector<std::u16string>{u"dxgi"}));
  // A text adds to a section when it contains one of that section's keywords, ignoring case. 'Out
  // of Memory in D3D' hits A by memory and B by d3d, and 'memory leak' hits A again: A(2), B(1).
  // Results run from the highest count down, one per line.
  EXPECT_EQ(CountDumpAdvice({u"Out of Memory in D3D", u"memory leak"}, sections), u"A(2)\nB(1)\n");
  // 'DXGI lost' and 'DXGI oom' give C two, 'DXGI oom' also gives A one, and 'd3d' gives B one. On
  // equal counts A comes before B.
  EXPECT_EQ(CountDumpAdvice({u"DXGI lost", u"d3d", u"DXGI oom"}, sections), u"C(2)\nA(1)\nB(1)\n");
  EXPECT_EQ(CountDumpAdvice({u"dxgi lost", u"dxgi d3d", u"dxgi oom"}, sections), u"C(3)\nA(1)\nB(1)\n");
  EXPECT_EQ(CountDumpAdvice({u"nothing"}, sections), u"");
  EXPECT_EQ(CountDumpAdvice({u"stray"}, sections), u"");
  // An error page has no section header, so there is nothing to count.
  EXPECT_EQ(CountDumpAdvice({u"x"}, ParseDumpAdvice("<html>error page</html>\n")), u"");
}

TEST(CrashReport, ReportBodyIsCompactJsonWithUtf8Kept) {
  std::string gbk = qm::platform::cp::Utf8ToGbk("内存 \"quoted\"");
  nlohmann::json body = nlohmann::json::parse(ReportLogBody(gbk));
  std::string line = body.at("log");
  EXPECT_EQ(line.substr(0, 1), "[");
  EXPECT_NE(line.find("] gas_0[0]: [0]INFO|PLAYER|[900066]info:内存 \"quoted\""), std::string::npos) << line;
  EXPECT_EQ(ReportLogBody(gbk).find("\\u"), std::string::npos);
  EXPECT_EQ(ReportLogBody(gbk).rfind("{\"log\":\"[", 0), 0u);
}

// A home folder ("游戏" in its path, the resource folder written "Artist/Res"
// on disk) and a setting.ini beside a stand-in executable path.
class AnalyzeDumpTest : public ServicesDoubleSuite {
 protected:
  void SetUp() override {
    ServicesDoubleSuite::SetUp();
    // Stops before touching d_ when the base SetUp found no double.
    if (HasFatalFailure()) return;
    home_ = root_ / "游戏/";
    res_ = home_ + "Artist/Res/";
    fs::create_directories(res_);
    fs::create_directories(root_ / "out/Release");
    // The settings lookup starts from this exe path. The token test writes setting.ini in root_,
    // two folders above it.
    setenv("QM_SETTINGS_EXE_PATH", (root_ / "out/Release/Quillmarsh.exe").c_str(), 1);
    // Each test of the suite is served this advice: A for oom or memory, B for d3d.
    d_->Control("POST", "/_advice", "[1]A\noom\nmemory\n\n[2]B\nd3d\n");
  }
  void TearDown() override {
    unsetenv("QM_SETTINGS_EXE_PATH");
    SetServiceRouting("", "");
  }
  // AnalyzeDump takes the home folder in GBK and returns the counted advice text.
  std::string Analyze() { return AnalyzeDump(qm::platform::cp::Utf8ToGbk(home_).c_str()); }
  void Archive(const std::string& name, const std::vector<RawZipEntry>& entries) {
    WriteFile(res_ + name, BuildZip(entries));
  }
  std::vector<nlohmann::json> Uploads() { return d_->Requests("/apiV1/dump/upload"); }
  std::vector<nlohmann::json> Reports() { return d_->Requests("/9997/post_data"); }
  // Nothing but the archives is left in the resource folder.
  void ExpectOnlyArchivesLeft() {
    for (const auto& e : fs::directory_iterator(res_)) {
      std::string ext = e.path().extension();
      EXPECT_TRUE(ext == ".zip" || ext == ".ZIP") << e.path();
    }
  }

  TempDir root_;
  std::string home_, res_;
};

// Five of the seven names match, and only the newest three, 5, 4 and 3, are tried, so the oom and
// memory dumps in 1 and 2 are never read. Upload indexes count from the newest.
TEST_F(AnalyzeDumpTest, TheLastThreeArchivesAreTriedAndTheAdviceCounted) {
  Archive("QuorvRunnerNG_1_24-01-01-00-00.zip", {{"crashdump.dmp", "oom in the oldest"}});
  Archive("QuorvRunnerNG_2_24-01-01-00-00.zip", {{"crashdump.dmp", "memory leak", true}});
  Archive("QuorvRunnerNG_3_24-01-01-00-00.zip", {{"sub/crashdump.dmp", "d3d in a subfolder"}});
  RawZipEntry damaged{"crashdump.dmp", "d3d but damaged"};
  // A stored checksum that is one off makes the entry fail on unpacking.
  damaged.crc_delta = 1;
  Archive("QuorvRunnerNG_4_24-01-01-00-00.zip", {{"readme.txt", "x"}, damaged});
  Archive("QuorvRunnerNG_5_24-01-01-00-00.zip", {{"log.txt", "log"}, {"crashdump.dmp", "Out of Memory in D3D"}});
  Archive("QuorvRunnerNG_9_24-01-01-00-00.ZIP", {{"crashdump.dmp", "upper case"}});
  Archive("QuorvRunnerNG_9_24-01-01-00-00-00.zip", {{"crashdump.dmp", "sixth group"}});

  EXPECT_EQ(Analyze(), "A(1)\nB(1)\n");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);  // 5 (index 0) only: 4 is damaged, 3 has no root dump
  EXPECT_EQ(uploads[0]["upload"]["filename"], "crashdump0.dmp");
  // 20 is the length of 'Out of Memory in D3D', the dump sent unchanged.
  EXPECT_EQ(uploads[0]["upload"]["size"], 20);
  EXPECT_EQ(uploads[0]["headers"]["Brindle-Access-Token"], kDefaultDumpAccessToken);
  EXPECT_EQ(uploads[0]["status"], 200);
  EXPECT_EQ(d_->Requests("/patch/clienti/DumpAdvice.txt").size(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string line = nlohmann::json::parse(reports[0]["body"].get<std::string>())["log"];
  // The report line is the reply, 'analysis: ' plus the dump text, followed by the counts with
  // their line feeds removed.
  EXPECT_NE(line.find("info:analysis: Out of Memory in D3DA(1)B(1)"), std::string::npos) << line;
  ExpectOnlyArchivesLeft();
}

TEST_F(AnalyzeDumpTest, EncryptedTruncatedAndHostileArchives) {
  RawZipEntry locked{"crashdump.dmp", "oom locked"};
  locked.password = "secret";
  Archive("QuorvRunnerNG_1_24-01-01-00-00.zip", {locked});
  std::string whole = BuildZip({{"crashdump.dmp", std::string(3000, 'm'), true}});
  // Cutting the last 30 bytes leaves an archive that cannot be read.
  WriteFile(res_ + "QuorvRunnerNG_2_24-01-01-00-00.zip", whole.substr(0, whole.size() - 30));
  // Neither entry may write outside the scratch area. The backslash name still ends in
  // crashdump.dmp, so it is taken as the dump and counts B.
  Archive("QuorvRunnerNG_3_24-01-01-00-00.zip",
          {{"../../../escaped.dmp", "outside"}, {"C:\\..\\..\\crashdump.dmp", "hostile d3d"}});

  EXPECT_EQ(Analyze(), "B(1)\n");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["upload"]["filename"], "crashdump0.dmp");
  EXPECT_FALSE(fs::exists(root_ / "escaped.dmp"));
  EXPECT_FALSE(fs::exists(home_ + "crashdump.dmp"));
  ExpectOnlyArchivesLeft();
}

TEST_F(AnalyzeDumpTest, TokenComesFromTheSettingAndARefusedUploadGivesAnEmptyReply) {
  // The double refuses this token with 403, so no reply comes back.
  WriteFile(root_ / "setting.ini", "[Global]\r\nDumpAccessToken=not-the-token\r\n");
  Archive("QuorvRunnerNG_1_24-01-01-00-00.zip", {{"crashdump.dmp", "oom"}});
  EXPECT_EQ(Analyze(), "");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["headers"]["Brindle-Access-Token"], "not-the-token");
  EXPECT_EQ(uploads[0]["status"], 403);
  // One empty reply: the report is empty once its line feeds are gone.
  EXPECT_TRUE(Reports().empty());
  ExpectOnlyArchivesLeft();
}

TEST_F(AnalyzeDumpTest, AnAdviceFileLeftBehindIsNeverRead) {
  // The advice fetch fails. An old DumpAdvice.txt already in the resource folder is not read, and
  // ExpectOnlyArchivesLeft then shows it removed.
  d_->Scenario(R"({"path":"/patch/clienti/DumpAdvice.txt","mode":"fail","status":404})");
  WriteFile(res_ + "DumpAdvice.txt", "[stale]S\nstale\n");
  Archive("QuorvRunnerNG_1_24-01-01-00-00.zip", {{"crashdump.dmp", "stale oom"}});
  EXPECT_EQ(Analyze(), "");
  EXPECT_EQ(Uploads().size(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  std::string line = nlohmann::json::parse(reports[0]["body"].get<std::string>())["log"];
  // The reply is still reported, with no count from the stale section.
  EXPECT_NE(line.find("info:analysis: stale oom"), std::string::npos) << line;
  EXPECT_EQ(line.find("S("), std::string::npos) << line;
  ExpectOnlyArchivesLeft();
}

TEST_F(AnalyzeDumpTest, NoArchivesStillFetchesTheAdviceAndPostsNothing) {
  // crash.zip does not match the archive name, so nothing is uploaded or reported, yet the advice
  // is still fetched once.
  Archive("crash.zip", {{"crashdump.dmp", "oom"}});
  EXPECT_EQ(Analyze(), "");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(d_->Requests("/patch/clienti/DumpAdvice.txt").size(), 1u);
  EXPECT_TRUE(Reports().empty());
  ExpectOnlyArchivesLeft();
  // Without the folder there is nowhere to put the advice file.
  fs::remove_all(home_ + "Artist");
  EXPECT_EQ(Analyze(), "");
  EXPECT_EQ(AnalyzeDump(nullptr), std::string());
  EXPECT_TRUE(Uploads().empty());
}

// A small archive that unpacks to a dump beyond the bound is skipped before
// anything is written; a dump file beyond it is never sent.
TEST_F(AnalyzeDumpTest, DumpsBeyondTheBoundAreNeitherUnpackedNorUploaded) {
  // One byte over kDumpLimit, all zeros, packs into well under 1 MiB. Only the unpacked size
  // reveals it.
  std::string huge(static_cast<size_t>(kDumpLimit) + 1, '\0');
  Archive("QuorvRunnerNG_2_24-01-01-00-00.zip", {{"crashdump.dmp", huge, true}});
  EXPECT_LT(fs::file_size(res_ + "QuorvRunnerNG_2_24-01-01-00-00.zip"), 1u << 20);
  // 2 MiB starting with 'oom' counts A once and is uploaded whole. As the older archive, it gets
  // index 1.
  std::string dump(2u << 20, 'o');  // a dump of a real size
  dump.replace(0, 3, "oom");
  Archive("QuorvRunnerNG_1_24-01-01-00-00.zip", {{"crashdump.dmp", dump, true}});

  EXPECT_EQ(Analyze(), "A(1)\n");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);  // the real-sized one (index 1) only
  EXPECT_EQ(uploads[0]["upload"]["filename"], "crashdump1.dmp");
  EXPECT_EQ(uploads[0]["upload"]["size"], dump.size());
  ExpectOnlyArchivesLeft();

  // Exactly at the bound a dump still unpacks whole.
  huge.pop_back();
  WriteFile(root_ / "at_bound.zip", BuildZip({{"crashdump.dmp", huge, true}}));
  // Frees the large buffer before the disk-based case.
  huge.clear();
  huge.shrink_to_fit();
  EXPECT_TRUE(ExtractCrashDump(U16(root_ / "at_bound.zip"), U16(root_ / "at_bound.dmp")));
  EXPECT_EQ(fs::file_size(root_ / "at_bound.dmp"), static_cast<uintmax_t>(kDumpLimit));

  // A dump file on disk beyond the bound (sparse: no 64 MiB written).
  const std::string big = res_ + "big.dmp";
  WriteFile(big, "oom");
  fs::resize_file(big, static_cast<uintmax_t>(kDumpLimit) + 1);
  std::u16string reply = u"unchanged";
  // UploadDump checks the size on disk: it returns -1, leaves reply untouched, and the double's
  // upload count stays at the one from above.
  EXPECT_EQ(UploadDump(U16(big), reply), -1);
  EXPECT_EQ(reply, u"unchanged");
  EXPECT_EQ(Uploads().size(), 1u);
  fs::remove(big);
}

TEST_F(AnalyzeDumpTest, UploadAnswers) {
  std::u16string reply = u"unchanged";
  // A missing file gives -1 and leaves reply untouched. Success gives 0 and sets reply to
  // 'analysis: ' plus the dump text. A 502 gives -3, and an unreachable server gives -1.
  EXPECT_EQ(UploadDump(U16(res_ + "missing.dmp"), reply), -1);
  EXPECT_EQ(reply, u"unchanged");
  WriteFile(res_ + "d.dmp", "内存 dump");
  EXPECT_EQ(UploadDump(U16(res_ + "d.dmp"), reply), 0);
  EXPECT_EQ(reply, u"analysis: 内存 dump");
  d_->Scenario(R"({"path":"/apiV1/dump/upload","mode":"fail","status":502})");
  reply = u"kept";
  EXPECT_EQ(UploadDump(U16(res_ + "d.dmp"), reply), -3);
  EXPECT_EQ(reply, u"kept");
  SetServiceRouting("127.0.0.1:1", d_->ca_file());  // nothing listens there
  EXPECT_EQ(UploadDump(U16(res_ + "d.dmp"), reply), -1);
  // Against the unreachable address the report post fails too.
  EXPECT_FALSE(PostReportLogLine("x", 3));
}

}  // namespace
