/*
 * Keeps three per-vendor graphics-card tables, which start as copies of the built-in arrays, and
 * reads or writes them in the "cardinfo.inf" text format. Each table is a shared pointer to a
 * vector that is never changed. Get copies that pointer under the mutex, so a reader keeps its
 * snapshot while LoadCardConfig or ResetCardTables swaps in new vectors. The file holds a row
 * count, then five words per row: the vendor word, the decimal device id, the level name, the name
 * with blanks written as '_', and a number packing the four feature flags.
 */
#include "hardware/card_tables.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qm::hardware {
namespace {

#include "hardware/card_tables_data.inc"

using Rows = std::vector<CardEntry>;
using RowsPtr = std::shared_ptr<const Rows>;

template <size_t N>
RowsPtr MakeRows(const CardEntry (&a)[N]) {
  // Copies the N built-in rows into a new const vector; the built-in arrays themselves are never
  // handed out.
  return std::make_shared<const Rows>(a, a + N);
}

struct Tables {
  std::mutex lock;
  RowsPtr intel = MakeRows(kBuiltinIntel);
  RowsPtr ati = MakeRows(kBuiltinAti);
  RowsPtr nvidia = MakeRows(kBuiltinNvidia);
};

Tables& T() {
  // Built on first use, with all three pointers holding the built-in rows.
  static Tables t;
  return t;
}

RowsPtr Get(CardVendor v) {
  Tables& t = T();
  // The lock only covers copying the pointer; the rows it points to are never written after
  // creation.
  std::lock_guard<std::mutex> g(t.lock);
  switch (v) {
    case CardVendor::Intel:
      return t.intel;
    case CardVendor::Ati:
      return t.ati;
    case CardVendor::Nvidia:
      return t.nvidia;
  }
  // Reached only for a value outside the three enumerators; a view over a null pointer counts zero
  // rows.
  return nullptr;
}

// Blanks and '_' swap places between the names in memory and in the file.
std::string SwapNameSpaces(const char* name, bool reading) {
  // strnlen caps the copy at 255 bytes, the most a CardEntry name holds before its terminator;
  // blanks become '_' so that a name stays one word for WordReader.
  std::string out(name, strnlen(name, 255));
  for (char& c : out) {
    if (reading && c == '_')
      c = ' ';
    else if (!reading && c == ' ')
      c = '_';
  }
  return out;
}

void DumpRows(FILE* f, const char* word, const Rows& rows) {
  for (const CardEntry& e : rows) {
    // Bit 0 is ray tracing, bit 1 mesh shader, bit 2 path tracing and bits 3-4 the tier: ray 1,
    // mesh 0, path 1 and tier 2 give 1 + 4 + 16 = 21, which LoadCardConfig unpacks back into the
    // same four values.
    unsigned long long flags = e.rayTracing + 2ull * e.meshShader + 4ull * e.pathTracing + 8ull * (e.tier & 3u);
    std::fprintf(f, "%s %d %s %s %llu\n", word, static_cast<int>(e.deviceId), LevelName(e.level),
                 SwapNameSpaces(e.name, false).c_str(), flags);
  }
}

// Whitespace-separated words of a file, read at most 16 MB.
class WordReader {
 public:
  // Reads 64 KB chunks until end of file or until the text has reached 16 MB; the size test runs
  // before each append, so the text can pass 16 MB by less than one chunk.
  explicit WordReader(FILE* f) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text_.size() < (16u << 20)) text_.append(buf, n);
  }
  bool Next(std::string& word, size_t max_len) {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return false;
    size_t start = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) ++pos_;
    // A word longer than max_len is cut to max_len, but the cursor has already passed the whole
    // word, so its rest never becomes the next word.
    word.assign(text_, start, std::min(pos_ - start, max_len));
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  std::string text_;
  size_t pos_ = 0;
};

bool ParseInt(const std::string& w, long long& v) {
  if (w.empty()) return false;
  char* end = nullptr;
  v = std::strtoll(w.c_str(), &end, 10);
  // strtoll takes the leading digits and stops there, so "12x" gives 12 and true; only a word with
  // no number at its start fails.
  return end != w.c_str();
}

bool ParseU64(const std::string& w, unsigned long long& v) {
  // A leading '-' is refused because strtoull would turn it into a huge wrapped value.
  if (w.empty() || w[0] == '-') return false;
  char* end = nullptr;
  v = std::strtoull(w.c_str(), &end, 10);
  return end != w.c_str();
}

}  // namespace

CardTableView CardTableOf(CardVendor vendor) { return CardTableView{Get(vendor)}; }

CardTableView CardTableFor(uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x8086:
      return CardTableOf(CardVendor::Intel);
    case 0x1002:
      return CardTableOf(CardVendor::Ati);
    case 0x10DE:
      return CardTableOf(CardVendor::Nvidia);
    default:
      return CardTableView{};
  }
}

int32_t FindCardRow(const CardTableView& table, uint32_t device_id) {
  // Searching from the end means that, among rows with the same device id, the later row wins.
  for (int32_t i = table.count() - 1; i >= 0; --i) {
    if (table[i].deviceId == device_id) return i;
  }
  return -1;
}

const char* LevelName(int32_t level) {
  switch (level) {
    case 0:
      return "low";
    case 1:
      return "middle";
    case 2:
      return "high";
    case 3:
      return "higher";
    case 4:
      return "highest";
    default:
      return "";
  }
}

int32_t LevelFromName(const char* word) {
  // Only the first letter and the length are checked: "middle" gives 1, "high" 2, "higher" 3,
  // "highest" 4; "low", an empty word and anything else give 0.
  if (!word || !*word) return 0;
  size_t n = std::strlen(word);
  if (word[0] == 'm') return 1;
  if (word[0] == 'h') {
    if (n == 4) return 2;
    if (n == 6) return 3;
    if (n == 7) return 4;
  }
  return 0;
}

void DumpCardConfig(FILE* file) {
  if (!file) return;
  RowsPtr nv = Get(CardVendor::Nvidia), ati = Get(CardVendor::Ati), intel = Get(CardVendor::Intel);
  // The first line is the total row count that LoadCardConfig reads first; the rows follow in
  // NVIDIA, ATI, Intel order, and since the vendor word picks the table on load, that order does
  // not matter when reading.
  std::fprintf(file, "%d\n", static_cast<int>(nv->size() + ati->size() + intel->size()));
  DumpRows(file, "NVIDIA", *nv);
  DumpRows(file, "ATI", *ati);
  DumpRows(file, "Intel", *intel);
}

void LoadCardConfig(FILE* file) {
  if (!file) {
    // With no input file the current tables are written out instead of loaded; if fopen fails,
    // nothing is written.
    if (FILE* out = std::fopen("cardinfo.inf", "w")) {
      DumpCardConfig(out);
      std::fclose(out);
    }
    return;
  }
  auto intel = std::make_shared<Rows>(), ati = std::make_shared<Rows>(), nv = std::make_shared<Rows>();
  WordReader reader(file);
  std::string w;
  long long count = 0;
  // A missing or non-numeric count leaves count at 0, so no rows are read and all three tables are
  // replaced by empty ones.
  if (!reader.Next(w, 64) || !ParseInt(w, count)) count = 0;
  for (long long i = 0; i < count; ++i) {
    // A file that ends early keeps the rows read so far.
    std::string vendor, id, level, name, flags_word;
    long long device = 0;
    unsigned long long flags = 0;
    // The words are capped at 23 bytes for the vendor and level, 64 for the numbers and 255 for
    // the name; any missing word or non-number ends the loop.
    if (!reader.Next(vendor, 23) || !reader.Next(id, 64) || !ParseInt(id, device) || !reader.Next(level, 23) ||
        !reader.Next(name, 255) || !reader.Next(flags_word, 64) || !ParseU64(flags_word, flags)) {
      break;
    }
    CardEntry e;
    e.deviceId = static_cast<uint32_t>(device);
    e.level = LevelFromName(level.c_str());
    std::string n = SwapNameSpaces(name.c_str(), true);
    std::memcpy(e.name, n.data(), std::min<size_t>(n.size(), 255));
    e.rayTracing = flags & 1;
    e.meshShader = (flags >> 1) & 1;
    e.pathTracing = (flags >> 2) & 1;
    e.tier = (flags >> 3) & 3;
    // A row with any other vendor word is dropped, but it still uses up one of the count.
    if (vendor == "Intel")
      intel->push_back(e);
    else if (vendor == "ATI")
      ati->push_back(e);
    else if (vendor == "NVIDIA")
      nv->push_back(e);
  }
  Tables& t = T();
  // All three tables are swapped together under the lock; views taken earlier keep their old
  // vectors.
  std::lock_guard<std::mutex> g(t.lock);
  t.intel = std::move(intel);
  t.ati = std::move(ati);
  t.nvidia = std::move(nv);
}

void ResetCardTables() {
  Tables& t = T();
  std::lock_guard<std::mutex> g(t.lock);
  t.intel = MakeRows(kBuiltinIntel);
  t.ati = MakeRows(kBuiltinAti);
  t.nvidia = MakeRows(kBuiltinNvidia);
}

}  // namespace qm::hardware
