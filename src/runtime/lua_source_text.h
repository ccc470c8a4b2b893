// Lua source written in UTF-16 (the page queries) made into the GBK source the
// workers run. A plain conversion is not enough: 235 CJK characters have a
// GBK trail byte of 0x5C ('\') or 0x5D (']'), so a character that was string
// content in UTF-16 can end a long bracket or eat an escape once converted,
// and the rest of the text runs as code.
//
// LuaSourceToGbk lexes the UTF-16 text as LuaJIT lexes source (every Lua
// special character is ASCII, a non-ASCII character is one unit or one
// surrogate pair) and converts it piece by piece so that the GBK text lexes
// to the same tokens:
//   - ASCII passes unchanged, so an ASCII text comes out byte for byte.
//   - Inside a quoted string a non-ASCII character keeps its GBK bytes, unless
//     its trail byte is 0x5C ('\'): such a character becomes decimal escapes
//     of its bytes, always three digits ("\129\092"), so no byte of it starts
//     an escape or joins a neighbouring one. (A trail byte is 0x40 or above:
//     never a quote or a newline.)
//   - A long-bracket string holding non-ASCII becomes a quoted string of the
//     same value (first newline dropped, CR, LF, CR LF and LF CR made LF, as
//     the lexer does); one of plain ASCII stays as it is.
//   - In code and in comments a non-ASCII character keeps its GBK bytes when
//     they are all 0x80 or above (an identifier character for LuaJIT, never a
//     bracket or a newline); otherwise it becomes '?', which in code is a
//     syntax error and in a comment is nothing.
//   - A character GBK cannot hold becomes '?' (in a string, that character).
// Text that LuaJIT would refuse stays text that it refuses.
#pragma once

#include <string>
#include <string_view>

namespace qm::runtime {

std::string LuaSourceToGbk(std::u16string_view source);

}  // namespace qm::runtime
