/*
 * Maps absolute paths onto a replaceable root folder and reads files, first lines and folder
 * listings beneath it. Every reader goes through RootPath, so SetHardwareRoot redirects all of
 * them at once. The root is a plain static string with no lock.
 */
#include "hardware/hw_base.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace qm::hardware {
namespace {

std::string& RootStore() {
  static std::string root = "/";
  return root;
}

}  // namespace

void SetHardwareRoot(const std::string& root) {
  std::string r = root.empty() ? "/" : root;
  // One trailing slash is dropped so that RootPath gives "/fx/proc" rather than "/fx//proc". "/"
  // itself is kept, and an empty root becomes "/".
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  RootStore() = r;
}

const std::string& HardwareRoot() { return RootStore(); }
bool HardwareRootIsSystem() { return RootStore() == "/"; }

std::string RootPath(const std::string& path) {
  if (HardwareRootIsSystem()) return path;
  return RootStore() + path;
}

bool ReadRootFile(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  FILE* f = std::fopen(RootPath(path).c_str(), "rb");
  if (!f) return false;
  char buf[8192];
  size_t n;
  // Stops at `limit` bytes and still returns true, so a longer file comes back cut short. An empty
  // file gives true with empty text.
  while (out.size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - out.size()), f)) > 0) {
    out.append(buf, n);
  }
  std::fclose(f);
  return true;
}

std::string ReadRootLine(const std::string& path) {
  std::string text;
  if (!ReadRootFile(path, text, 65536)) return {};
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  // Removes what sysfs-style values carry after the text, e.g. "1024 \r" becomes "1024".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t' || text.back() == 0)) {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> ListRootDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(RootPath(path).c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // Sorted so callers see the same order whatever order readdir gives.
  std::sort(names.begin(), names.end());
  return names;
}

bool RootPathExists(const std::string& path) {
  struct stat st;
  // Uses lstat, so a dangling symbolic link counts as present; RootIsDir uses stat and follows
  // links.
  return lstat(RootPath(path).c_str(), &st) == 0;
}

bool RootIsDir(const std::string& path) {
  struct stat st;
  return stat(RootPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line, but "a\n\nb" yields "a", "" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace qm::hardware
