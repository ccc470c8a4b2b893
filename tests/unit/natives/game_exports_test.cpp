// Starting the game's programs with entries of their own environment, and
// copies of programs that stay programs. The game program double records
// what it got.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "natives/exports_game.h"
#include "unit/natives/test_util.h"

namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;

// Reads the JSON lines the double appends to <program>.calls, one object per start; with no such
// file the stream fails, the loop adds nothing and the result is empty.
std::vector<nlohmann::json> Calls(const std::string& program) {
  std::vector<nlohmann::json> out;
  std::ifstream f(program + ".calls");
  std::string line;
  while (std::getline(f, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(GameExports, EnvironmentEntriesReachOnlyTheChildAndReplaceTheirNames) {
  TempDir dir;
  // The space in the folder name checks that the program path reaches the child whole.
  std::string tool = dir / "a b/ClientSlim.exe";
  fs::create_directories(fs::path(tool).parent_path());
  fs::copy_file(QM_GAME_DOUBLE, tool);
  // The .exit file beside the double sets the code it ends with, so 3 comes back as the call's
  // result.
  std::ofstream(tool + ".exit") << "3";
  int32_t code = qm_shell_execute_env(tool.c_str(), "-target-dir \"D:\\x y\" -glp \"\"", dir.path().c_str(),
                                      "QM_GAME_GLP=secret value\nPATH=/only\n", 1, 1);
  EXPECT_EQ(code, 3);
  auto calls = Calls(tool);
  ASSERT_EQ(calls.size(), 1u);
  // The quoted D:\x y stays one argument with its backslash and space, and the quoted empty text
  // becomes an empty argument.
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({tool, "-target-dir", "D:\\x y", "-glp", ""}));
  EXPECT_EQ(calls[0]["env"]["QM_GAME_GLP"], "secret value");
  EXPECT_EQ(calls[0]["env"]["PATH"], "/only");
  EXPECT_EQ(calls[0]["cwd"], dir.path());
  // The launcher's own environment still lacks the entry, so it reached only the child.
  EXPECT_EQ(getenv("QM_GAME_GLP"), nullptr);

  // Entries that are not NAME=value lines, a folder and a missing file start nothing.
  for (const char* bad : {"lower=1", "NO EQUALS", "A B=1", "=1"})
    EXPECT_EQ(qm_shell_execute_env(tool.c_str(), "", nullptr, bad, 1, 0), 87) << bad;
  EXPECT_EQ(qm_shell_execute_env(dir.path().c_str(), "", nullptr, nullptr, 1, 0), 5);
  EXPECT_EQ(qm_shell_execute_env((dir / "none.exe").c_str(), "", nullptr, nullptr, 1, 0), 2);
  EXPECT_EQ(qm_shell_execute_env(nullptr, "", nullptr, nullptr, 1, 0), -1);
  // Still one recorded start, so none of the refused calls ran the double.
  EXPECT_EQ(Calls(tool).size(), 1u);
}

TEST(GameExports, ProgramCopiesKeepTheirBitsAndStart) {
  TempDir dir;
  std::string from = dir / "ClientRepair.exe", to = dir / "EditorRepair.exe";
  fs::copy_file(QM_GAME_DOUBLE, from);
  chmod(from.c_str(), 0750);
  ASSERT_TRUE(qm_copy_program(from.c_str(), to.c_str()));
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  // The 0750 mode set on the source must survive the copy.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(fs::file_size(to), fs::file_size(from));
  // The copy has no .exit file beside it, so it ends with 0.
  EXPECT_EQ(qm_shell_execute_env(to.c_str(), "x", nullptr, nullptr, 1, 1), 0);
  EXPECT_EQ(Calls(to).size(), 1u);
  // Each failing copy returns false: a missing source, a folder as source, and a destination whose
  // folder does not exist.
  EXPECT_FALSE(qm_copy_program((dir / "none").c_str(), to.c_str()));
  EXPECT_FALSE(qm_copy_program(dir.path().c_str(), to.c_str()));
  EXPECT_FALSE(qm_copy_program(from.c_str(), (dir / "no/such/folder/x").c_str()));
  // A FIFO on either side is refused at once rather than waited on.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(qm_copy_program(fifo.c_str(), (dir / "copy").c_str()));
  EXPECT_FALSE(qm_copy_program(from.c_str(), fifo.c_str()));
}

}  // namespace
