// Reader and writer of "ini" files in the private-profile format: sections in
// square brackets, "key=value" lines, names matched ignoring ASCII case,
// blanks around names and values dropped, a value in matching quotes taken
// without them. Paths are system paths (UTF-8, '/'). Writes keep every other
// line as it was; a new file gets CR LF line ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qm::runtime {

// The leading integer of the value (decimal, or hex after "0x"), 0 for a
// value that has none, `default_value` when the key or the file is missing.
int32_t ProfileGetInt(const std::string& section, const std::string& key, int32_t default_value,
                      const std::string& path);

// The value cut to buffer_size - 1 bytes (the size of the caller's buffer with
// its terminator), or `default_value` likewise cut when the key is missing.
std::string ProfileGetString(const std::string& section, const std::string& key, const std::string& default_value,
                             const std::string& path, size_t buffer_size);

// Every key=value of the section, in file order (a key may come more than
// once; the first is the one ProfileGetString finds). Empty when the file or
// the section is missing. One read of the file for a whole section.
std::vector<std::pair<std::string, std::string>> ProfileGetSection(const std::string& section, const std::string& path);

// Writes key=value, creating the file and the section when missing. A null
// value removes the key. On failure returns false with errno set: a file
// with the read-only attribute is refused (EACCES).
bool ProfileWriteString(const std::string& section, const std::string& key, const char* value, const std::string& path);

}  // namespace qm::runtime
