/*
 * Splits Windows-style command lines into words and joins words back into such text.
 * SplitCommandLine takes the program name by a simpler quote-only rule, then hands the rest to
 * ParseArguments, which SplitArguments also uses from offset 0. QuoteArgument produces text that
 * ParseArguments splits back into the same word.
 */
#include "natives/cmdline.h"

namespace qm::natives {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses arguments from text[pos...] into out, using the argument rules.
void ParseArguments(std::string_view text, size_t pos, std::vector<std::string>& out) {
  const size_t n = text.size();
  for (;;) {
    while (pos < n && IsBlank(text[pos])) ++pos;
    if (pos >= n) break;
    std::string arg;
    bool in_quotes = false;
    for (;;) {
      // The run of backslashes is counted before deciding. For example, three backslashes then a
      // quote give one backslash and a literal quote, while two give one backslash and a quoting
      // toggle.
      size_t slashes = 0;
      while (pos < n && text[pos] == '\\') {
        ++slashes;
        ++pos;
      }
      bool copy_char = true;
      if (pos < n && text[pos] == '"') {
        if (slashes % 2 == 0) {
          if (in_quotes && pos + 1 < n && text[pos + 1] == '"') {
            ++pos;  // "" inside quotes: one literal quote, quoting goes on
          } else {
            copy_char = false;
            in_quotes = !in_quotes;
          }
        }
        slashes /= 2;
      }
      arg.append(slashes, '\\');
      // A blank outside quotes ends the word without being copied.
      if (pos >= n || (!in_quotes && IsBlank(text[pos]))) break;
      if (copy_char) arg.push_back(text[pos]);
      ++pos;
    }
    // Empty words are kept, so the text "" yields one empty argument.
    out.push_back(std::move(arg));
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> out;
  const size_t n = text.size();
  size_t pos = 0;
  // The program name: quotes toggle, nothing else is special.
  std::string name;
  bool in_quotes = false;
  while (pos < n) {
    char c = text[pos];
    if (c == '"') {
      in_quotes = !in_quotes;
      ++pos;
      continue;
    }
    if (!in_quotes && IsBlank(c)) break;
    name.push_back(c);
    ++pos;
  }
  out.push_back(std::move(name));
  ParseArguments(text, pos, out);
  return out;
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  ParseArguments(text, 0, out);
  return out;
}

std::string QuoteArgument(std::string_view arg) {
  // An empty argument must still be quoted, otherwise it would vanish when split.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // For example, a\" becomes a\\\" here, and parsing gives back one backslash and a literal
      // quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  // For example, a trailing "a\" is written as "a\\", which parses back to a\.
  out.append(slashes * 2, '\\');  // the closing quote must stay a quote
  out.push_back('"');
  return out;
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += QuoteArgument(a);
  }
  return out;
}

}  // namespace qm::natives
