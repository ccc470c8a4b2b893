// Windows command-line texts split into argument vectors, and back.
//
// Program command lines reach us in the form a Windows program would receive
// them; the child gets the argv that its C runtime would have produced from
// that text. The texts handled here are UTF-8 (callers convert from GBK first:
// a GBK trail byte can be a backslash, UTF-8 never hides ASCII inside a
// multi-byte sequence).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::natives {

// Splits a whole command line: the first word is the program name (quotes
// toggle, backslashes are plain), the rest follow the argument rules below.
std::vector<std::string> SplitCommandLine(std::string_view text);

// Splits a parameter text (no program name in front), each word by the
// argument rules: blanks and tabs separate words outside quotes; 2n
// backslashes before a quote give n backslashes and the quote toggles quoting,
// 2n+1 give n backslashes and a literal quote; "" inside quotes is a literal
// quote; backslashes elsewhere are plain.
std::vector<std::string> SplitArguments(std::string_view text);

// Quotes one argument so that SplitArguments gives it back unchanged.
std::string QuoteArgument(std::string_view arg);

// Joins arguments with single blanks, each quoted when needed.
std::string JoinArguments(const std::vector<std::string>& args);

}  // namespace qm::natives
