// Archives of any bytes: extraction either refuses them or writes only below
// its target folder. Names accepted by the check never climb out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "natives/unzip.h"
#include "unit/common/temp_folder.h"

namespace {

// Depth of the name's final component below the target; negative when the
// name climbs out.
int Depth(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..")
      --depth;
    else if (!part.empty() && part != ".")
      ++depth;
    if (depth < 0) return -1;
    start = end + 1;
  }
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (qm::natives::IsSafeEntryName(name)) {
    if (Depth(name) < 0) abort();
    if (name[0] == '/' || name[0] == '\\') abort();
  }
  if (size >= 4 && data[0] == 'P' && data[1] == 'K') {
    static const std::string base = [] {
      std::string tmpl = qm::test::TempPath("qmfuzz-XXXXXX");
      char* p = mkdtemp(tmpl.data());
      return p ? tmpl : qm::test::TempPath("qmfuzz");
    }();
    const std::string target = base + "/t/out";
    std::vector<char> bytes(data, data + size);
    qm::natives::UnzipToFolder(bytes, target, nullptr);
    std::error_code ec;
    // Nothing may appear beside the target folder.
    for (const auto& e : std::filesystem::directory_iterator(base + "/t", ec)) {
      if (e.path().filename() != "out") abort();
    }
    std::filesystem::remove_all(base + "/t", ec);
  }
  return 0;
}
