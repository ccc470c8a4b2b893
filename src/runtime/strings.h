// Small text helpers of the native layer: splitting, bounded copies into a
// caller's buffer, and addresses that no cache answers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Splits at every delimiter; a final delimiter gives no empty last part, an
// empty text no parts.
std::vector<std::string> SplitString(const std::string& text, char delimiter);

// The address + "?" + ten random lower-case letters.
std::string AppendRandomQuery(const std::string& address);

// Copies at most size - 1 bytes and terminates; size must be at least 1.
void CopyBounded(char* buffer, size_t size, const char* text);
void CopyBounded(char* buffer, size_t size, const std::string& text);
