/*
 * Checks the resource store: the compiled table of names and ids, the bytes packed into the
 * executable, and the order in which LoadResource looks for a resource. That order is a loose file
 * under the resource folder first, then the active UI archive, then the compiled-in blob.
 * LoadResource returns 0 when it copied bytes into the caller's buffer, and 1 when data points at
 * compiled-in bytes or is null; Bytes turns either answer into a string. Further tests cover the
 * qm_get_resource export, archive switching, the archive password setting and the archive reader's
 * entry names. The tests that change the password put the default back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "archive_builder.h"
#include "resources/exports_resources.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "test_support.h"

// These are the start and end symbols of the packed blob. They are used to prove that compiled-in
// bytes are read in place from it.
extern "C" const uint8_t qm_resource_blob[];
extern "C" const uint8_t qm_resource_blob_end[];

namespace qm::test {

namespace {

struct ListRow {
  int id;
  std::string path;
  std::string source;  // "-" when not compiled in
};

// Parses the resource list the way the packer does, so that each test row can be compared with
// what the store serves.
std::vector<ListRow> ReadList() {
  std::vector<ListRow> rows;
  std::istringstream in(ReadFile(SourceDir() / "ui/resources.list"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ListRow r;
    fields >> r.id >> r.path;
    // A row without a third field packs the file at its own path.
    if (!(fields >> r.source)) r.source = r.path;
    rows.push_back(r);
  }
  return rows;
}

// When result is 0 the bytes are in buffer. Otherwise data, if it is not null, points at size
// bytes elsewhere, and a null data gives an empty string.
std::string Bytes(int result, const uint8_t* data, int32_t size, const std::vector<uint8_t>& buffer) {
  if (result == 0) return std::string(buffer.begin(), buffer.end());
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// The table's 692 rows (1002..1693) and the rows added after it.
constexpr size_t kTableRows = 692;
// The pages' CJK font and HTML sanitiser; two backgrounds and a logo; the default avatar; the six files of the
// page object's blocks beside Utility.js; the util module's seven parts; the sibling games' skeleton; the main
// game module's eleven parts.
constexpr size_t kAddedRows = 31;

// Every path starts with ui/ and every id is distinct. With 723 rows, a lowest id of 1002 and a
// highest of 1724, the ids therefore fill the range with no gap.
TEST(ResourceTableTest, RowsAndIdsAreTheTable) {
  const auto& rows = resources::ResourceTable::Rows();
  ASSERT_EQ(rows.size(), kTableRows + kAddedRows);
  std::set<int> ids;
  for (const auto& [path, id] : rows) {
    EXPECT_EQ(path.rfind("ui/", 0), 0u) << path;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), kTableRows + kAddedRows);
  EXPECT_EQ(*ids.begin(), 1002);
  EXPECT_EQ(*ids.rbegin(), 1693 + static_cast<int>(kAddedRows));
  // The added rows follow 1693 in list order. The pinned ends 1700 to 1705, 1706 to 1712 and 1714
  // to 1724 are the blocks of six, seven and eleven parts.
  EXPECT_EQ(resources::FindResourceByName("ui/css/font/wqy-microhei.ttf"), 1694);
  EXPECT_EQ(resources::FindResourceByName("ui/js/lib/purify.min.js"), 1695);
  EXPECT_EQ(resources::FindResourceByName("ui/animation/bg0.png"), 1696);
  EXPECT_EQ(resources::FindResourceByName("ui/animation/bg2.png"), 1697);
  EXPECT_EQ(resources::FindResourceByName("ui/kuhtml/css/images/game-logo-ku.png"), 1698);
  EXPECT_EQ(resources::FindResourceByName("ui/css/images/default-avatar.png"), 1699);
  EXPECT_EQ(resources::FindResourceByName("ui/js/ui/RemoteContent.js"), 1700);
  EXPECT_EQ(resources::FindResourceByName("ui/js/ui/GameFolders.js"), 1705);
  EXPECT_EQ(resources::FindResourceByName("ui/lua/util_files.lua"), 1706);
  EXPECT_EQ(resources::FindResourceByName("ui/lua/util_update.lua"), 1712);
  EXPECT_EQ(resources::FindResourceByName("ui/lua/sibling.lua"), 1713);
  EXPECT_EQ(resources::FindResourceByName("ui/lua/ku_home.lua"), 1714);
  EXPECT_EQ(resources::FindResourceByName("ui/lua/ku_editor.lua"), 1724);

  // Each family's id range, and the rows the other parts of the launcher name.
  struct Family {
    std::string prefix;
    int first, last;
  };
  const Family families[] = {
      {"ui/animation/logo_new_chuxian/", 1002, 1006},
      {"ui/animation/logo_new_xunhuan/", 1007, 1036},
      {"ui/audio/", 1037, 1045},
      {"ui/bin/", 1046, 1046},
      {"ui/css/", 1047, 1227},
      {"ui/html/", 1228, 1257},
      {"ui/js/", 1258, 1298},
      {"ui/lua/", 1299, 1318},
      {"ui/skin/", 1319, 1323},
      {"ui/video/", 1324, 1324},
      {"ui/kutevhtml/", 1325, 1346},
      {"ui/kuhtml/", 1347, 1571},
      {"ui/kudnohtml/", 1572, 1616},
      {"ui/kuminihtml/", 1617, 1641},
      {"ui/kuphtml/", 1642, 1666},
      {"ui/kuobhtml/", 1667, 1693},
  };
  for (const auto& f : families) {
    int count = 0;
    for (const auto& [path, id] : rows) {
      // Ids above 1693 are skipped because the added rows reuse these prefixes. Each family must
      // fill its own range exactly, with no row outside it.
      if (path.rfind(f.prefix, 0) != 0 || id > 1693) continue;
      ++count;
      EXPECT_GE(id, f.first) << path;
      EXPECT_LE(id, f.last) << path;
    }
    EXPECT_EQ(count, f.last - f.first + 1) << f.prefix;
  }
  const std::pair<const char*, int> named[] = {
      {"ui/html/main.html", 1237}, {"ui/lua/init.lua", 1301},    {"ui/bin/R2UVadirod.exe", 1046},
      {"ui/kuphtml/faq", 1660},    {"ui/video/logo.webm", 1324}, {"ui/kuhtml/css/font/FZTEYASONG.ttf", -2},
  };
  for (const auto& [path, id] : named) {
    // -2 marks a row whose id is not pinned: it only has to be found.
    if (id == -2)
      EXPECT_NE(resources::FindResourceByName(path), -1) << path;
    else
      EXPECT_EQ(resources::FindResourceByName(path), id) << path;
  }
  // Name lookup is exact and case-sensitive, and an unknown or empty name gives -1.
  EXPECT_EQ(resources::FindResourceByName("ui/HTML/main.html"), -1);
  EXPECT_EQ(resources::FindResourceByName(""), -1);
}

class StoreTest : public ResourceFolders {};

TEST_F(StoreTest, EveryRowIsServedFromTheExecutable) {
  LogCapture log;
  auto rows = ReadList();
  ASSERT_EQ(rows.size(), kTableRows + kAddedRows);
  // Every list row must come from the executable with result 1. Rows packed as "-" give null data,
  // size 0 and a log line. All other rows point into the blob.
  for (const auto& row : rows) {
    ASSERT_EQ(resources::FindResourceByName(row.path), row.id) << row.path;
    const uint8_t* data = nullptr;
    int32_t size = -1;
    std::vector<uint8_t> buffer;
    int result = resources::LoadResource(row.path, &data, &size, buffer);
    EXPECT_EQ(result, 1) << row.path;
    if (row.source == "-") {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0);
      EXPECT_TRUE(log.Has("failed to ::FindResource on " + row.path));
      continue;
    }
    ASSERT_NE(data, nullptr) << row.path;
    // Read in place: the bytes lie in the packed blob, the same pointer each time.
    EXPECT_GE(data, qm_resource_blob);
    EXPECT_LE(data + size, qm_resource_blob_end);
    const uint8_t* again = nullptr;
    int32_t again_size = 0;
    resources::LoadResource(row.path, &again, &again_size, buffer);
    EXPECT_EQ(again, data);
    // "@target" rows carry a program the build makes (bin/ of the build tree).
    // "=name" rows carry a picture the build draws (src/resources/drawn/ of the build tree).
    std::string file = row.source[0] == '@'   ? ReadFile(std::filesystem::path(std::getenv("QM_BINARY_DIR")) / "bin" /
                                                         std::filesystem::path(row.path).filename())
                       : row.source[0] == '=' ? ReadFile(std::filesystem::path(std::getenv("QM_BINARY_DIR")) /
                                                         "src/resources/drawn" / row.source.substr(1))
                                              : ReadFile(SourceDir() / row.source);
    // A Lua source with any byte above 0x7F was converted to GBK by the packer, so its packed
    // bytes differ from the source. A pure ASCII source must match byte for byte.
    bool ascii = std::all_of(file.begin(), file.end(), [](char c) { return (c & 0x80) == 0; });
    auto ends = [](const std::string& s, const char* tail) {
      size_t n = std::strlen(tail);
      return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
    };
    if (ends(row.path, ".lua") && !ascii) {
      EXPECT_GT(size, 0) << row.path;  // converted to GBK; compared in LuaIsPackedAsGbk
    } else if (ends(row.path, ".ttf") && ends(row.source, ".ttc")) {
      // The collection's first font as a font file of its own: a TrueType
      // header, each table of the collection's first directory present.
      std::string font = Bytes(result, data, size, buffer);
      ASSERT_GE(font.size(), 12u) << row.path;
      EXPECT_EQ(font.substr(0, 4), std::string("\0\1\0\0", 4)) << row.path;
      EXPECT_EQ(file.substr(0, 4), "ttcf") << row.source;
      EXPECT_LT(font.size(), file.size()) << row.path;
      EXPECT_NE(font.find("glyf"), std::string::npos) << row.path;
    } else {
      EXPECT_EQ(Bytes(result, data, size, buffer), file) << row.path;
    }
  }
}

TEST_F(StoreTest, SourcesComeInOrderLooseArchiveCompiledIn) {
  // The compiled-in bytes of main.html are read before any loose file or archive exists. They are
  // the expected answer whenever the higher sources miss.
  const std::string compiled = [] {
    const uint8_t* d = nullptr;
    int32_t s = 0;
    std::vector<uint8_t> b;
    resources::LoadResource("ui/html/main.html", &d, &s, b);
    return std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(s));
  }();
  ASSERT_FALSE(compiled.empty());

  struct Case {
    const char* name;
    const char* path;      // asked for
    const char* loose;     // loose file content under the resource folder (nullptr: none)
    const char* loose_at;  // where the loose file lies (default: path)
    const char* entry;     // archive entry name (nullptr: no archive)
    int result;
    std::string bytes;
    std::string log_line;  // a line that must be logged ("" none)
  };
  const Case cases[] = {
      {"compiled-in only", "ui/html/main.html", nullptr, nullptr, nullptr, 1, compiled, ""},
      {"archive over compiled-in", "ui/html/main.html", nullptr, nullptr, "main.html", 0, "from archive", ""},
      {"archive name in capitals", "ui/html/main.html", nullptr, nullptr, "MAIN.HTML", 0, "from archive", ""},
      {"archive entry under the full path is never found", "ui/html/main.html", nullptr, nullptr, "ui/html/main.html",
       1, compiled, ""},
      {"loose over archive", "ui/html/main.html", "from disk", nullptr, "main.html", 0, "from disk", ""},
      {"empty loose file hides everything", "ui/css/main.css", "", nullptr, "main.css", 0, "", "empty file: "},
      {"upper-case path misses the table", "ui/HTML/MAIN.HTML", nullptr, nullptr, nullptr, 1, "",
       "failed to FindResourceByName on ui/HTML/MAIN.HTML"},
      {"upper-case path found in the archive", "ui/HTML/MAIN.HTML", nullptr, nullptr, "main.html", 0, "from archive",
       ""},
      {"missing module under ui/lua is quiet", "ui/lua/luapower/nothing.lua", nullptr, nullptr, nullptr, 1, "", ""},
      {"row without compiled-in bytes", "ui/kuphtml/faq", nullptr, nullptr, nullptr, 1, "",
       "failed to ::FindResource on ui/kuphtml/faq"},
      {"file/// names an absolute file", "@file///", "absolute bytes", "elsewhere/abs.txt", nullptr, 0,
       "absolute bytes", ""},
      {"empty path", "", nullptr, nullptr, nullptr, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::error_code ec;
    // Each case first clears the loose folders and the active archive, so nothing from the
    // previous case can answer.
    fs::remove_all(resources_ / "ui", ec);
    fs::remove_all(resources_ / "elsewhere", ec);
    qm::resources::SetActiveUiArchive(nullptr);
    std::string path = c.path;
    if (c.loose) WriteFile(resources_ / (c.loose_at ? c.loose_at : c.path), c.loose);
    // Here the part after file/// is the absolute path of a loose file lying outside the ui tree.
    if (path == "@file///") path = "ui/x/file///" + (resources_ / c.loose_at).string();
    if (c.entry) {
      auto archive = std::make_shared<qm::resources::UiArchive>();
      // The archive has header revision 7 and one entry, and Load returns the entry count, 1.
      // Entries are looked up by their short name without regard to case, so an entry stored under
      // the full path is never matched.
      std::string bytes = BuildUiArchive(7, {{c.entry, "from archive"}});
      ASSERT_EQ(archive->Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "Kettlebrume5836"), 1u);
      qm::resources::SetActiveUiArchive(archive);
    }
    const uint8_t* data = nullptr;
    int32_t size = 0;
    std::vector<uint8_t> buffer;
    int result = resources::LoadResource(path, &data, &size, buffer);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Bytes(result, data, size, buffer), c.bytes);
    if (result == 0 && c.entry && !c.loose) {
      EXPECT_EQ(data, buffer.data());  // archive bytes: data and size describe the buffer
      EXPECT_EQ(size, static_cast<int32_t>(buffer.size()));
    }
    // A miss reported as result 1 must leave data null and size 0.
    if (result == 1 && c.bytes.empty()) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0);
    }
    if (!c.log_line.empty()) {
      std::string expect = c.log_line;
      // The empty-file line carries the full loose path, built here from the resource folder.
      // Cases that name no line must log nothing at all.
      if (expect == "empty file: ") expect += resources_.string() + "/" + c.path;
      EXPECT_TRUE(log.Has(expect)) << expect;
    } else {
      EXPECT_EQ(log.Count(), 0u);
    }
  }
}

// Loose files are looked up on every call rather than remembered. Writing one takes over at once,
// and removing it falls back to the compiled-in bytes.
TEST_F(StoreTest, LooseFilesTakeEffectWithoutRestart) {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  std::vector<uint8_t> buffer;
  WriteFile(resources_ / "ui/js/main.js", "new");
  EXPECT_EQ(resources::LoadResource("ui/js/main.js", &data, &size, buffer), 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "new");
  fs::remove(resources_ / "ui/js/main.js");
  EXPECT_EQ(resources::LoadResource("ui/js/main.js", &data, &size, buffer), 1);
  EXPECT_NE(data, nullptr);
}

// A FIFO, or a folder, under a loose name never blocks a reader: a FIFO
// gives no bytes, a folder is as if there were no loose file.
TEST_F(StoreTest, LooseNamesThatAreNotRegularFilesNeverBlock) {
  fs::create_directories(resources_ / "ui/js");
  ASSERT_EQ(mkfifo((resources_ / "ui/js/main.js").c_str(), 0600), 0);
  fs::create_directories(resources_ / "ui/html/main.html");
  int fd = -1;
  uint64_t size = 0;
  using qm::resources::LooseFile;
  using qm::resources::OpenLooseResource;
  // The FIFO is reported as unusable and the folder as absent, and neither call leaves an open
  // descriptor.
  EXPECT_EQ(OpenLooseResource("ui/js/main.js", &fd, &size), LooseFile::kUnusable);
  EXPECT_EQ(OpenLooseResource("ui/html/main.html", &fd, &size), LooseFile::kAbsent);
  EXPECT_EQ(fd, -1);
  const uint8_t* data = nullptr;
  int32_t got = 0;
  std::vector<uint8_t> buffer;
  // The FIFO yields result 0 with an empty buffer rather than waiting for a writer. The export
  // therefore copies nothing and returns 0.
  EXPECT_EQ(resources::LoadResource("ui/js/main.js", &data, &got, buffer), 0);
  EXPECT_TRUE(buffer.empty());
  char one[1];
  EXPECT_EQ(qm_get_resource("ui/js/main.js", one, 1), 0);
}

TEST_F(StoreTest, GetResourceExport) {
  const char* path = "ui/lua/util.lua";
  // With a null buffer and length 0, the export returns the full size. With a buffer, it copies at
  // most the length given and returns the count copied, so asking for 4 bytes gives the first
  // four.
  int32_t size = qm_get_resource(path, nullptr, 0);
  ASSERT_GT(size, 0);
  std::string full(static_cast<size_t>(size), '\0');
  EXPECT_EQ(qm_get_resource(path, full.data(), size), size);
  const uint8_t* data = nullptr;
  int32_t s = 0;
  std::vector<uint8_t> b;
  resources::LoadResource(path, &data, &s, b);
  EXPECT_EQ(full, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(s)));
  std::string part(4, '\0');
  EXPECT_EQ(qm_get_resource(path, part.data(), 4), 4);
  EXPECT_EQ(part, full.substr(0, 4));
  {
    // Bytes asked for without a buffer: refused, no count of bytes never copied.
    LogCapture refused;
    EXPECT_EQ(qm_get_resource(path, nullptr, 4), 0);
    EXPECT_TRUE(refused.Has("qm_get_resource parameter is invalid"));
  }

  // Loose file under the resource folder.
  WriteFile(resources_ / "ui/lua/util.lua", "loose module");
  // The loose file takes over from the compiled-in bytes, so its 12 bytes become the reported
  // size.
  EXPECT_EQ(qm_get_resource(path, nullptr, 0), 12);
  std::string loose(12, '\0');
  EXPECT_EQ(qm_get_resource(path, loose.data(), 12), 12);
  EXPECT_EQ(loose, "loose module");

  LogCapture log;
  EXPECT_EQ(qm_get_resource(nullptr, nullptr, 0), 0);
  EXPECT_TRUE(log.Has("qm_get_resource parameter is invalid"));
  // An unknown name gives 0, both when sizing and when copying, and the copy attempt logs its
  // refusal.
  EXPECT_EQ(qm_get_resource("ui/lua/none.lua", nullptr, 0), 0);
  char one[1];
  EXPECT_EQ(qm_get_resource("ui/lua/none.lua", one, 1), 0);
  EXPECT_TRUE(log.Has("try to mempcy invalid data = 0, len = 1"));
}

// qm_load_resource_file: a failed switch keeps the previous archive and path.
TEST_F(StoreTest, ArchiveSwitch) {
  auto write_archive = [&](const std::string& name, const std::string& bytes) {
    WriteFile(root_ / name, bytes);
    return (root_ / name).string();
  };
  std::string first = write_archive("first.resource", BuildUiArchive(41, {{"main.html", "first"}, {"a.js", "A"}}));
  std::string second = write_archive("second.resource", BuildUiArchive(42, {{"Main.Html", "second"}}));
  // The three failing files are: a header the reader refuses, a zip made with another password,
  // and a header with no zip after it.
  std::string bad_header = write_archive(
      "bad.resource", "Mind if I roll need!    00000043" + BuildZip({{"main.html", "bad"}}, "Kettlebrume5836"));
  std::string wrong_password =
      write_archive("pw.resource", BuildUiArchive(44, {{"main.html", "pw"}}, "NotThePassword1"));
  std::string header_only = write_archive("short.resource", ArchiveHeader(45));

  // Returns the archive or loose bytes, or "<compiled>" when LoadResource fell back to the blob.
  auto serve = [](const char* path) {
    const uint8_t* d = nullptr;
    int32_t s = 0;
    std::vector<uint8_t> b;
    int r = resources::LoadResource(path, &d, &s, b);
    return r == 0 ? std::string(b.begin(), b.end()) : std::string("<compiled>");
  };

  EXPECT_FALSE(qm_load_resource_file(nullptr));
  EXPECT_TRUE(qm_load_resource_file(first.c_str()));
  EXPECT_EQ(runtime::GetRevision(), 41);
  EXPECT_EQ(runtime::GetUiResourcePath(), first);
  EXPECT_EQ(serve("ui/html/main.html"), "first");

  struct Failing {
    const std::string* file;
    int revision_after;  // the header's revision stays even when the zip fails
  };
  // bad_header keeps revision 41 because its header is refused. The other two headers parse, so
  // their revisions 44 and 45 become current although the switch fails.
  for (const Failing& f : {Failing{&bad_header, 41}, Failing{&wrong_password, 44}, Failing{&header_only, 45}}) {
    SCOPED_TRACE(*f.file);
    EXPECT_FALSE(qm_load_resource_file(f.file->c_str()));
    EXPECT_EQ(runtime::GetRevision(), f.revision_after);
    EXPECT_EQ(runtime::GetUiResourcePath(), first);
    EXPECT_EQ(serve("ui/html/main.html"), "first");
  }
  // A file that does not exist fails the switch in the same way.
  EXPECT_FALSE(qm_load_resource_file((root_ / "missing.resource").c_str()));

  EXPECT_TRUE(qm_load_resource_file(second.c_str()));
  EXPECT_EQ(runtime::GetRevision(), 42);
  EXPECT_EQ(serve("ui/html/main.html"), "second");
  EXPECT_EQ(serve("ui/js/a.js"), "<compiled>");  // the first archive's entries are gone

  // Start-up: a missing archive leaves none active.
  runtime::SetUiResourcePath((root_ / "missing.resource").string());
  // When the archive named by the launch state is missing, LoadUiArchive leaves no archive active
  // rather than keeping the earlier one.
  EXPECT_FALSE(resources::LoadUiArchive());
  EXPECT_EQ(qm::resources::ActiveUiArchive(), nullptr);
  runtime::SetUiResourcePath(first);
  EXPECT_TRUE(resources::LoadUiArchive());
  EXPECT_EQ(serve("ui/html/main.html"), "first");
}

// The password comes from the setting; the default opens archives made with
// the builder's password.
TEST_F(StoreTest, ArchivePasswordIsASetting) {
  // With the default password, an archive made with another password fails until the setting names
  // that password. The default is put back at the end for the tests that follow.
  EXPECT_EQ(qm::resources::UiArchivePassword(), "Kettlebrume5836");
  WriteFile(root_ / "other.resource", BuildUiArchive(9, {{"main.html", "other"}}, "OtherSecret77"));
  std::string path = (root_ / "other.resource").string();
  EXPECT_FALSE(qm_load_resource_file(path.c_str()));
  qm::resources::SetUiArchivePassword("OtherSecret77");
  EXPECT_TRUE(qm_load_resource_file(path.c_str()));
  qm::resources::SetUiArchivePassword(qm::resources::kDefaultUiArchivePassword);
}

TEST(UiArchiveTest, EntriesAndNames) {
  std::string bytes = BuildUiArchive(
      3, {{"main.html", "one"}, {"css/", ""}, {"empty.css", ""}, {"MAIN.html", "two"}, {"\xB0\x41.png", "gbk"}});
  qm::resources::UiArchive archive;
  // Of the five entries, the folder, the empty file and the earlier of the two main.html names are
  // dropped, which leaves 2.
  EXPECT_EQ(archive.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "Kettlebrume5836"), 2u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(archive.Find("Main.HTML", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "two");  // a later entry of the same name replaces
  EXPECT_FALSE(archive.Find("empty.css", out));
  EXPECT_FALSE(archive.Find("css/", out));
  EXPECT_TRUE(archive.Find("\xB0\x41.png", out));
  // Case folding applies to the ASCII letters of the suffix, so .PNG finds .png.
  EXPECT_TRUE(archive.Find("\xB0\x41.PNG", out));
  // A GBK trail byte is not a letter: 0x41 and 0x61 after a lead byte differ.
  EXPECT_FALSE(archive.Find("\xB0\x61.png", out));

  // ArchiveEntryName maps a resource path to the short name looked up in the archive, so
  // ui/html/main.html becomes main.html. A path ending in a folder gives an empty name.
  EXPECT_EQ(qm::resources::ArchiveEntryName("ui/html/main.html"), "main.html");
  EXPECT_EQ(qm::resources::ArchiveEntryName("ui/js/init.js"), "it.js");
  EXPECT_EQ(qm::resources::ArchiveEntryName("ui/html/"), "");

  // Unencrypted entries still load; a wrong password loads nothing.
  std::string plain = ArchiveHeader(1) + BuildZip({{"a.js", "plain"}}, "", false);
  // An entry stored without encryption still loads when a password is given.
  qm::resources::UiArchive p;
  EXPECT_EQ(p.Load(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), "Kettlebrume5836"), 1u);
  // Deflated and stored entries are both covered. Either one, locked with one password, loads
  // nothing under another.
  for (bool deflate : {true, false}) {
    std::string locked = ArchiveHeader(1) + BuildZip({{"a.js", std::string(5000, 'x')}}, "Kettlebrume5836", deflate);
    qm::resources::UiArchive w;
    EXPECT_EQ(w.Load(reinterpret_cast<const uint8_t*>(locked.data()), locked.size(), "Kettlebrume5837"), 0u);
  }

  int32_t revision = -1;
  bool read = false;
  std::string header = ArchiveHeader(123);
  // The header written by ArchiveHeader parses back to its revision and sets read. Other bytes are
  // refused.
  EXPECT_TRUE(qm::resources::ParseUiArchiveHeader(reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                                                  &revision, &read));
  EXPECT_TRUE(read);
  EXPECT_EQ(revision, 123);
  EXPECT_FALSE(
      qm::resources::ParseUiArchiveHeader(reinterpret_cast<const uint8_t*>("Mind if I roll"), 14, &revision, &read));
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// An archive made by Info-ZIP's zip (the usual builder of such files) reads
// the same way; skipped where the tool is missing.
TEST_F(StoreTest, ReadsArchivesMadeByTheZipTool) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  WriteFile(root_ / "src/Main.HTML", std::string(3000, 'm'));
  WriteFile(root_ / "src/css/a.css", "body{}");
  // zip -r also stores css/ as a directory entry, which is why a count of 2 proves the reader
  // drops it.
  std::string cmd = "cd '" + (root_ / "src").string() + "' && zip -q -r -P Kettlebrume5836 ../z.zip Main.HTML css";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WriteFile(root_ / "z.resource", ArchiveHeader(77) + ReadFile(root_ / "z.zip"));
  ASSERT_TRUE(qm_load_resource_file((root_ / "z.resource").c_str()));
  EXPECT_EQ(runtime::GetRevision(), 77);
  auto archive = qm::resources::ActiveUiArchive();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->Count(), 2u);  // the directory entry is left out
  std::vector<uint8_t> out;
  ASSERT_TRUE(archive->Find("main.html", out));
  EXPECT_EQ(out.size(), 3000u);
  // Lookup of a path under a folder ignores case too.
  ASSERT_TRUE(archive->Find("CSS/A.CSS", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "body{}");
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// Start-up: the table is built, the password comes from "setting.ini" (its
// default when the key is missing) and the archive named by the launch
// state is loaded, or none is active.
TEST_F(StoreTest, ConstructionReadsThePasswordSettingAndTheArchive) {
  fs::create_directories(root_ / "install/out/Release");
  std::string exe = (root_ / "install/out/Release/Quillmarsh.exe").string();
  // The settings file is found from QM_SETTINGS_EXE_PATH. With the executable under
  // install/out/Release, the setting.ini that is read lies in install/.
  setenv("QM_SETTINGS_EXE_PATH", exe.c_str(), 1);
  WriteFile(root_ / "ui.resource", BuildUiArchive(8, {{"main.html", "custom"}}, "Custom0Password"));
  std::string archive = (root_ / "ui.resource").string();

  runtime::SetUiResourcePath(archive);
  resources::ResourceTable::Construct();  // no settings file: the default password fails here
  EXPECT_EQ(qm::resources::UiArchivePassword(), qm::resources::kDefaultUiArchivePassword);
  EXPECT_EQ(qm::resources::ActiveUiArchive(), nullptr);

  // UIResourcePassword in the Global section sets the password. Construct then opens the archive
  // with it, and the header's revision 8 becomes current.
  WriteFile(root_ / "install/setting.ini", "[Global]\r\nUIResourcePassword=Custom0Password\r\n");
  resources::ResourceTable::Construct();
  EXPECT_EQ(qm::resources::UiArchivePassword(), "Custom0Password");
  ASSERT_NE(qm::resources::ActiveUiArchive(), nullptr);
  EXPECT_EQ(runtime::GetRevision(), 8);
  // Constructing a second time rebuilds the table with the same row count rather than adding rows.
  EXPECT_EQ(resources::ResourceTable::Rows().size(), kTableRows + kAddedRows);

  // The environment variable and the password are put back so that later tests see the defaults.
  unsetenv("QM_SETTINGS_EXE_PATH");
  qm::resources::SetUiArchivePassword(qm::resources::kDefaultUiArchivePassword);
}

}  // namespace
}  // namespace qm::test
