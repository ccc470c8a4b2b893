// The UI archive reader: header and zip from untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "resources/ui_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t revision = 0;
  bool revision_read = false;
  // The revision and its read flag are ignored; the parse only has to run without fault.
  qm::resources::ParseUiArchiveHeader(data, size, &revision, &revision_read);
  qm::resources::UiArchive archive;
  archive.Load(data, size, qm::resources::kDefaultUiArchivePassword);
  std::vector<uint8_t> out;
  // Load's result is not checked, so the lookup also runs on archives Load refused.
  archive.Find("main.html", out);
  (void)qm::resources::FoldAsciiCase(std::string_view(reinterpret_cast<const char*>(data), size < 64 ? size : 64));
  return 0;
}
