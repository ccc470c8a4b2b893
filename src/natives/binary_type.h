// Kinds of executables, answered as the system's binary-type query answers
// them, with ELF executables added (the programs kept under ".exe" names are
// Linux executables here).
#pragma once

#include <cstdint>
#include <string>

namespace qm::natives {

enum BinaryKind : int32_t {
  kBinary32BitWindows = 0,
  kBinaryDos = 1,
  kBinary16BitWindows = 2,
  kBinaryPif = 3,
  kBinaryPosix = 4,
  kBinaryOs2 = 5,
  kBinary64BitWindows = 6,
};

// Classifies the file at a system (UTF-8) path. False when it is not an
// executable of any known kind; kind is then 0.
bool ClassifyBinary(const std::string& system_path, int32_t& kind);

// The same over bytes already read (the first bytes of the file and, for
// MZ files, the bytes at the new-header offset), for tests and fuzzing.
// exec_bit: whether the file carries an execute permission (ELF needs it).
bool ClassifyBinaryBytes(const unsigned char* data, size_t size, bool exec_bit, const std::string& name, int32_t& kind);

}  // namespace qm::natives
