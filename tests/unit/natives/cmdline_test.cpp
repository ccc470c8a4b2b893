/*
 * Tests the command-line helpers against the Windows runtime's quoting rules. SplitCommandLine
 * treats the first word as a program name, SplitArguments takes parameter text only, and
 * JoinArguments must produce text that either of them splits back into the same list.
 */
#include "natives/cmdline.h"

#include <gtest/gtest.h>

using qm::natives::JoinArguments;
using qm::natives::SplitArguments;
using qm::natives::SplitCommandLine;

namespace {

// One input text and the words expected from splitting it.
struct SplitCase {
  const char* text;
  std::vector<std::string> want;
};

// Backslashes count only before a quote: 2n of them and a quote give n backslashes and toggle
// quoting, and 2n+1 give n and a literal quote. A doubled quote inside a quoted run is a literal
// quote. Shell characters stay plain words. Empty text, or text that starts with spaces, gives an
// empty program name.
TEST(CommandLine, SplitsLikeTheWindowsRuntime) {
  const SplitCase cases[] = {
      {R"("C:\Program Files\a.exe" -x "y z")", {R"(C:\Program Files\a.exe)", "-x", "y z"}},
      {R"(a.exe "a\"b")", {"a.exe", R"(a"b)"}},
      {R"(a.exe a\\\\"b c" d)", {"a.exe", R"(a\\b c)", "d"}},
      {R"(a.exe a\\\"b c)", {"a.exe", R"(a\"b)", "c"}},
      {R"(a.exe a\\b c\)", {"a.exe", R"(a\\b)", R"(c\)"}},
      {R"(a.exe "" x)", {"a.exe", "", "x"}},
      {R"(a.exe "a""b")", {"a.exe", R"(a"b)"}},
      {R"(a.exe """")", {"a.exe", R"(")"}},
      {R"(a.exe x"y z"w)", {"a.exe", "xy zw"}},
      {"a.exe   x\t y ", {"a.exe", "x", "y"}},
      {R"(a.exe "unterminated arg)", {"a.exe", "unterminated arg"}},
      {R"("a b.exe"c d)", {"a b.exec", "d"}},
      // The program name takes backslashes as plain characters.
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},
      {"", {""}},
      {"  a.exe b", {"", "a.exe", "b"}},
      {"\"\xe4\xb8\xad \xe6\x96\x87.exe\" \xe5\x8f\x82\xe6\x95\xb0",
       {"\xe4\xb8\xad \xe6\x96\x87.exe", "\xe5\x8f\x82\xe6\x95\xb0"}},
      {"a.exe ;rm -rf $HOME `id` | x > y", {"a.exe", ";rm", "-rf", "$HOME", "`id`", "|", "x", ">", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text), c.want) << "text: " << c.text;
  }
}

TEST(CommandLine, ParameterTextHasNoProgramName) {
  // Here the first word is a parameter, so the backslash before its quote escapes it, unlike in a
  // program name.
  EXPECT_EQ(SplitArguments(R"(-a "b c" d\"e)"), (std::vector<std::string>{"-a", "b c", R"(d"e)"}));
  EXPECT_TRUE(SplitArguments("   ").empty());
  EXPECT_TRUE(SplitArguments("").empty());
}

// The list covers empty and blank strings, trailing backslashes that must be doubled before a
// closing quote, tabs, and shell and environment characters.
TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
  const std::vector<std::string> args = {"",
                                         " ",
                                         "plain",
                                         "two words",
                                         R"(quote"inside)",
                                         R"(trailing\)",
                                         R"(trailing\\)",
                                         R"(dir\ with space\)",
                                         R"(\"")",
                                         "tab\there",
                                         "\xe4\xb8\xad\xe6\x96\x87",
                                         R"(%PATH% $x `y`)",
                                         R"(\\server\share)"};
  EXPECT_EQ(SplitArguments(JoinArguments(args)), args);
  std::vector<std::string> with_program = {"prog.exe"};
  with_program.insert(with_program.end(), args.begin(), args.end());
  // With a program name in front, SplitCommandLine must also return the whole list unchanged.
  EXPECT_EQ(SplitCommandLine(JoinArguments(with_program)), with_program);
}

}  // namespace
