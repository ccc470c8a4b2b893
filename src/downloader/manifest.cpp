/*
 * Parses and checks the line-based download manifest into a Manifest. SplitLine breaks each line
 * into a keyword and its quoted attributes. ParseManifest then requires the version header first.
 * It accepts List, TotalSize and Seed once each, WebSeed and Tracker up to 16 each, and File lines
 * up to kManifestMaxFiles, and at the end checks that the File sizes add up to TotalSize.
 * IsSafeRelativePath and IsSafeRef keep paths and references inside the manifest's folder, and
 * ResolveAgainst turns a reference into a URL.
 */
#include "downloader/manifest.h"

#include <cctype>
#include <charconv>
#include <map>
#include <set>

namespace qm::downloader {
namespace {

// Accepts exactly 32 characters from 0-9 and a-f; upper-case hex is rejected, so MD5s must be
// written in lower case.
bool IsHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ParseSize(std::string_view s, int64_t* v) {
  // At most 18 digits keeps the value below 10^18, under the int64_t maximum, so from_chars cannot
  // overflow; signs, blanks and an empty string fail.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsHttpUrl(std::string_view s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// A reference to something on the server: a safe relative path or an
// http(s) URL, without blanks or control characters.
bool IsSafeRef(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  if (IsHttpUrl(s)) return s.size() > 8;
  std::string_view p = s;
  // One trailing '/' is allowed, so a folder reference such as "seeds/" passes; "seeds//" still
  // fails on its empty component.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return IsSafeRelativePath(p);
}

// Splits `keyword attr="value" attr="value"` into the keyword and the
// attributes. Values run to the next '"'; there are no escapes.
bool SplitLine(std::string_view line, std::string_view* keyword,
               std::map<std::string, std::string, std::less<>>* attrs) {
  // The keyword runs to the first blank; the caller has trimmed leading blanks, so it is never
  // empty.
  size_t i = 0;
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  *keyword = line.substr(0, i);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return true;
    size_t eq = line.find('=', i);
    // eq == i means an empty attribute name; a name that spans a blank, as in `a b="c"`, is caught
    // by the alphanumeric test below.
    if (eq == std::string_view::npos || eq == i) return false;
    std::string_view name = line.substr(i, eq - i);
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    // Values may hold blanks but no '"', since a value ends at the next one.
    size_t end = line.find('"', eq + 2);
    if (end == std::string_view::npos) return false;
    // A repeated attribute name on one line makes the whole line malformed.
    if (!attrs->emplace(std::string(name), std::string(line.substr(eq + 2, end - eq - 2))).second) return false;
    i = end + 1;
    // After the closing quote only a blank or the line's end may follow, so `a="1"b="2"` fails.
    if (i < line.size() && line[i] != ' ' && line[i] != '\t') return false;
  }
}

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
  // Checks each '/'-separated component: a leading '/', "a//b" and a trailing '/' all produce an
  // empty component and fail, as do "." and ".."; blanks pass, since only bytes below 0x20 fail.
  if (path.empty() || path.size() > 4096) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view comp =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    for (unsigned char c : comp)
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string ResolveAgainst(const std::string& folder_url, const std::string& ref) {
  if (IsHttpUrl(ref)) return ref;
  return folder_url + ref;
}

bool ParseManifest(std::string_view text, Manifest* out, std::string* error) {
  *out = Manifest{};
  if (text.size() > kManifestMaxBytes) {
    *error = "manifest too large";
    return false;
  }
  bool have_version = false, have_total = false, have_seed = false, have_list = false;
  std::set<std::string, std::less<>> paths;
  int64_t sum = 0;
  size_t line_no = 0;
  size_t pos = 0;
  // Builds the message with the current line number and returns false, so each check can end
  // parsing with `return fail(...)`.
  auto fail = [&](const char* what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (pos < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The position moves past the newline before any `continue`, so blank and comment lines cannot
    // stall the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view kw;
    std::map<std::string, std::string, std::less<>> a;
    if (!SplitLine(line, &kw, &a)) return fail("malformed line");
    auto get = [&](const char* k) -> const std::string* {
      auto it = a.find(k);
      return it == a.end() ? nullptr : &it->second;
    };
    // The first line that is neither blank nor a comment must be the version 1 header; no other
    // keyword is looked at before it.
    if (!have_version) {
      const std::string* v = get("version");
      if (kw != "QuillMarshManifest" || !v || *v != "1") return fail("not a version 1 manifest");
      have_version = true;
      continue;
    }
    if (kw == "List") {
      const std::string* n = get("name");
      if (have_list || !n || n->empty() || n->size() > 1024) return fail("bad List");
      out->list_name = *n;
      have_list = true;
    } else if (kw == "TotalSize") {
      const std::string* s = get("size");
      if (have_total || !s || !ParseSize(*s, &out->total_size)) return fail("bad TotalSize");
      have_total = true;
    } else if (kw == "Seed") {
      // The Seed name must also not end in '/', which IsSafeRef alone would allow.
      const std::string *n = get("name"), *s = get("size"), *m = get("md5");
      if (have_seed || !n || !s || !m || !IsSafeRef(*n) || n->back() == '/' || !ParseSize(*s, &out->seed_size) ||
          !IsHex32(*m))
        return fail("bad Seed");
      out->seed_name = *n;
      out->seed_md5 = *m;
      have_seed = true;
    } else if (kw == "WebSeed") {
      const std::string* u = get("url");
      if (!u || !IsSafeRef(*u) || out->web_seeds.size() >= 16) return fail("bad WebSeed");
      out->web_seeds.push_back(*u);
    } else if (kw == "Tracker") {
      const std::string* u = get("url");
      // Trackers must be absolute http(s) URLs, and IsSafeRef adds the blank and control-character
      // test.
      if (!u || !IsHttpUrl(*u) || !IsSafeRef(*u) || out->trackers.size() >= 16) return fail("bad Tracker");
      out->trackers.push_back(*u);
    } else if (kw == "File") {
      const std::string *p = get("path"), *s = get("size"), *m = get("md5");
      ManifestFile f;
      if (!p || !s || !m || !IsSafeRelativePath(*p) || !ParseSize(*s, &f.size) || !IsHex32(*m)) return fail("bad File");
      if (out->files.size() >= kManifestMaxFiles) return fail("too many files");
      // Duplicates are found by exact string, so "a/b" and "a/B" count as two files.
      if (!paths.insert(*p).second) return fail("duplicate File path");
      f.path = *p;
      f.md5 = *m;
      sum += f.size;
      // The running sum is capped at 2^50 after every file; since each size is below 10^18, the
      // addition cannot overflow int64_t before the test.
      if (sum > (int64_t{1} << 50)) return fail("sizes too large");
      out->files.push_back(std::move(f));
    }
    // Other keywords are left for later versions and ignored.
  }
  // Failures found after the loop name the line after the last one.
  ++line_no;
  if (!have_version) return fail("empty manifest");
  if (!have_list || !have_total || !have_seed) return fail("List, TotalSize or Seed missing");
  if (out->files.empty()) return fail("no File");
  // Example: File sizes 100 and 28 need TotalSize 128.
  if (sum != out->total_size) return fail("TotalSize is not the sum of the File sizes");
  return true;
}

}  // namespace qm::downloader
