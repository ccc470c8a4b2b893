// The build step that packs the resource list: Lua files become GBK, other
// files keep their bytes, a missing file or a bad row fails the step.
#include <sys/wait.h>

#include "test_support.h"

namespace qm::test {

namespace {

// Each case writes its list into a temporary tree under root_ and runs the packing script on it,
// so the list, the sources and the outputs all lie under one folder that the fixture owns.
class PackerTest : public ResourceFolders {
 protected:
  // Writes the list where the script reads it, then runs the script with the source folder, the
  // list and the output folder. Standard error goes to err.txt so that a failing case can print
  // the reason.
  int Pack(const std::string& list) {
    WriteFile(root_ / "src/ui/resources.list", list);
    std::string cmd = "python3 '" + (SourceDir() / "src/resources/pack_resources.py").string() + "' '" +
                      (root_ / "src").string() + "' '" + (root_ / "src/ui/resources.list").string() + "' '" +
                      (root_ / "out").string() + "' 2>'" + (root_ / "err.txt").string() + "'";
    int rc = std::system(cmd.c_str());
    // The step's exit code is returned, or -1 when the script did not exit normally, for example
    // when a signal ended it.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
};

TEST_F(PackerTest, LuaBecomesGbkAndOtherBytesStay) {
  WriteFile(root_ / "src/ui/lua/a.lua", "print(\"\xE4\xB8\xAD\xE6\x96\x87\")\n");  // UTF-8
  std::string png("\x89PNG\r\n\x1a\n\xE4\xB8\xAD", 11);
  WriteFile(root_ / "src/ui/css/x.png", png);
  WriteFile(root_ / "src/lib/real.js", "lib();");
  // A row is an id, a resource path and an optional source. With no source the file at the path is
  // packed, "-" packs nothing, and another path packs that file under the resource name. Lines
  // starting with # are skipped.
  ASSERT_EQ(Pack("# comment\n1002 ui/lua/a.lua\n1003 ui/css/x.png\n1004 ui/nothing -\n1005 ui/js/lib.js lib/real.js\n"),
            0)
      << ReadFile(root_ / "err.txt");
  std::string blob = ReadFile(root_ / "out/resources.bin");
  EXPECT_NE(blob.find("print(\"\xD6\xD0\xCE\xC4\")\n"), std::string::npos);  // GBK
  EXPECT_EQ(blob.find("\xE4\xB8\xAD\xE6\x96\x87"), std::string::npos);
  EXPECT_NE(blob.find(png), std::string::npos);
  EXPECT_NE(blob.find("lib();"), std::string::npos);
  std::string rows = ReadFile(root_ / "out/resource_rows.inc");
  // The converted a.lua row starts the blob at offset 0 and is 14 bytes long (seven bytes before
  // the quoted text, four GBK bytes, then the closing quote, the parenthesis and the newline). The
  // row packed as "-" gets -1 and 0.
  EXPECT_NE(rows.find("{\"ui/lua/a.lua\", 1002, 0, 14},"), std::string::npos) << rows;
  EXPECT_NE(rows.find("{\"ui/nothing\", 1004, -1, 0},"), std::string::npos) << rows;
  // Only the name and id are checked here, since this row's offset depends on the bytes packed
  // before it.
  EXPECT_NE(rows.find("\"ui/js/lib.js\", 1005,"), std::string::npos) << rows;
  EXPECT_NE(ReadFile(root_ / "out/resource_blob.S").find(".incbin"), std::string::npos);
}

TEST_F(PackerTest, FailsOnMissingFilesAndBadRows) {
  WriteFile(root_ / "src/ui/a.css", "a{}");
  const std::pair<const char*, const char*> cases[] = {
      {"1002 ui/a.css\n1003 ui/missing.css\n", "ui/missing.css"},
      {"1002 ui/a.css\n1002 ui/b.css -\n", "duplicate"},
      {"1002 ui/a.css\n1003 ui/a.css -\n", "duplicate"},
      {"x ui/a.css\n", "bad row"},
      {"1002 other/a.css\n", "bad row"},
  };
  // Each list must fail the step and name its reason on standard error: a listed file that is
  // absent, an id or a path used twice, an id that is not a number, or a path that does not start
  // with ui/.
  for (const auto& [list, message] : cases) {
    EXPECT_NE(Pack(list), 0) << list;
    EXPECT_NE(ReadFile(root_ / "err.txt").find(message), std::string::npos) << list;
  }
  // A .lua file whose bytes are not valid UTF-8 cannot be converted, and that conversion failure
  // fails the step.
  WriteFile(root_ / "src/ui/bad.lua", "\xFF\xFE not UTF-8");
  EXPECT_NE(Pack("1002 ui/bad.lua\n"), 0);
  EXPECT_NE(ReadFile(root_ / "err.txt").find("iconv failed"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
