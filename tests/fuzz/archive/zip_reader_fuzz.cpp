// The zip reader kit over arbitrary bytes: every entry is described and
// extracted into a scratch folder; the names it hands out never lead out of
// a folder, and a failed extraction leaves no file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/zip_reader.h"
#include "unit/common/temp_folder.h"

namespace {

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string tmpl = qm::test::TempPath("qm-fuzz-zip-XXXXXX");
    if (!mkdtemp(tmpl.data())) abort();
    return std::string(tmpl);
  }();
  return dir;
}

bool HasParentStep(const std::u16string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = name.size();
    if (name.compare(start, end - start, u"..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::archive;
  // The length's parity picks a password or none.
  const char* password = (size & 1) ? "pw" : nullptr;
  ZipHandle h = OpenZipInMemory(data, size, password);
  if (!h) return 0;
  ZipEntry e{};
  if (GetZipEntry(h, -1, &e) != kZipOk) abort();
  int32_t count = e.index < 16 ? e.index : 16;
  const std::string target = Scratch() + "/out.bin";
  std::u16string wide(target.begin(), target.end());
  for (int32_t i = 0; i < count; ++i) {
    if (GetZipEntry(h, i, &e) == kZipOk) {
      std::u16string name(e.name);
      if (HasParentStep(name)) abort();
      if (!name.empty() && (name[0] == u'/' || name[0] == u'\\')) abort();
      if (name.size() > 1 && name[1] == u':') abort();
    }
    ZipResult rc = UnzipEntryToFile(h, i, wide.c_str());
    struct stat st {};
    if (rc != kZipOk && lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) abort();
    unlink(target.c_str());
    rmdir(target.c_str());
  }
  if (CloseZipReader(h) != kZipOk) abort();
  return 0;
}
