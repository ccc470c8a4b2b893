// Stand-alone forms of the runtime services, used until the runtime library
// is part of the build: log lines go to the standard error stream, the hooks
// are kept here, the message box only logs.
#include "scripthost/host_runtime.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qm::scripthost {

namespace {
std::atomic<int (*)()> g_index_provider{nullptr};
std::atomic<bool (*)(const char*)> g_gather_poster{nullptr};
std::atomic<void (*)(const char*)> g_log_tap{nullptr};
}  // namespace

void SetLogTapForTesting(void (*tap)(const char* line)) { g_log_tap.store(tap); }

void HostLogPlain(const char* text) {
  if (text == nullptr) return;
  if (auto tap = g_log_tap.load()) tap(text);
  auto provider = g_index_provider.load();
  std::fprintf(stderr, "[%d]:%s\n", provider ? provider() : -2, text);
}

void HostLogf(const char* fmt, ...) {
  if (fmt == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  HostLogPlain(buf);
}

std::u16string HostGbkToUtf16(std::string_view gbk) {
  std::u16string out;
  if (gbk.empty()) return out;
  iconv_t cd = iconv_open("UTF-16LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (unsigned char c : gbk) out.push_back(c < 0x80 ? c : u'\uFFFD');
    return out;
  }
  std::string in(gbk);
  char* src = in.data();
  size_t left = in.size();
  std::string buf(in.size() * 4 + 8, '\0');
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    size_t produced = buf.size() - room;
    for (size_t i = 0; i + 1 < produced; i += 2)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[i]) |
                                          (static_cast<unsigned char>(buf[i + 1]) << 8)));
    if (r == static_cast<size_t>(-1) && (errno == EILSEQ || errno == EINVAL)) {
      out.push_back(u'\uFFFD');
      ++src;
      --left;
    } else if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      break;
    }
  }
  iconv_close(cd);
  return out;
}

void HostInstallHooks(int (*index_provider)(), bool (*gather_poster)(const char* script)) {
  g_index_provider.store(index_provider);
  g_gather_poster.store(gather_poster);
}

void HostClearHooks() {
  g_index_provider.store(nullptr);
  g_gather_poster.store(nullptr);
}

void HostMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags) {
  HostLogf("message box [%s]: %s", title_gbk ? title_gbk : "", text_gbk ? text_gbk : "");
}

void HostSeedRandom() {}

}  // namespace qm::scripthost
