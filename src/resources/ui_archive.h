// The external UI archive: a 32-byte text header ("Mind if I roll need?",
// four spaces, an eight-digit revision) followed by an ordinary zip whose
// entries are encrypted with the zip format's traditional password scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::resources {

inline constexpr char kUiArchiveMagic[] = "Mind if I roll need?";
inline constexpr size_t kUiArchiveMagicLen = 20;
inline constexpr size_t kUiArchiveHeaderLen = 32;
// The password the archive builder encrypts entries with. The launcher reads
// it from the "UIResourcePassword" setting; this is that setting's default.
inline constexpr char kDefaultUiArchivePassword[] = "Kettlebrume5836";

// The archive's file name of a UI path: the path without its first eight
// characters ("ui/html/main.html" -> "main.html"); empty when too short.
std::string ArchiveEntryName(std::string_view ui_path);

// ASCII-only case fold that leaves both bytes of a GBK double-byte character
// alone (a trail byte may fall in 'A'..'Z').
std::string FoldAsciiCase(std::string_view name);

// Checks the header text; on success stores the revision (when the digits
// read) and returns true. `revision_read` tells whether a revision was found.
bool ParseUiArchiveHeader(const uint8_t* data, size_t size, int32_t* revision, bool* revision_read);

// An opened archive: every non-empty file entry, held in memory, found by
// name regardless of ASCII case. Immutable once loaded, so lookups from
// several threads need no lock.
class UiArchive {
 public:
  // Reads the zip inside data (anything before the zip, such as the header,
  // is skipped like a self-extractor's stub). Entries that fail to open,
  // decrypt or check are left out; a later entry of the same name replaces
  // an earlier one. Returns the number of entries held.
  size_t Load(const uint8_t* data, size_t size, const std::string& password);

  // Copies the entry's bytes into out; false when there is no such entry.
  bool Find(std::string_view name, std::vector<uint8_t>& out) const;
  const std::vector<uint8_t>* Get(std::string_view name) const;
  size_t Count() const { return entries_.size(); }

  // Largest entry and total size accepted, so a hostile archive cannot
  // exhaust memory.
  static constexpr size_t kMaxEntryBytes = size_t{256} << 20;
  static constexpr size_t kMaxTotalBytes = size_t{1} << 30;

 private:
  std::map<std::string, std::vector<uint8_t>> entries_;
};

}  // namespace qm::resources
