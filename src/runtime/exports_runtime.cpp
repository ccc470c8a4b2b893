// The exports declared in exports_runtime.h: each one call of the export barrier
// around the subsystem's own functions.
#include <cstring>

#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/json_parser.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/text.h"

// A null name is logged and answers false; an exception also answers false through the barrier.
bool qm_file_exists(const char* file) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file) {
      qm::runtime::LogInvalidParameter("qm_file_exists");
      return false;
    }
    return qm::runtime::FileExists(file);
  });
}

// A null name and an exception both answer -1; otherwise RemoveFile's answer is passed through.
int32_t qm_rmfile(const char* file) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!file) {
      qm::runtime::LogInvalidParameter("qm_rmfile");
      return -1;
    }
    return qm::runtime::RemoveFile(file);
  });
}

bool qm_dir_exists(const char* dir) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!dir) {
      qm::runtime::LogInvalidParameter("qm_dir_exists");
      return false;
    }
    return qm::runtime::DirExists(dir);
  });
}

// Answers 0 when the folder path was made and 1 when it was not; a null name answers -1.
int32_t qm_mkdir(const char* dir) {
  return qm::runtime::ExportBarrier<int32_t>(1, [&]() -> int32_t {
    if (!dir) {
      qm::runtime::LogInvalidParameter("qm_mkdir");
      return -1;
    }
    return qm::runtime::MakeFolderPath(dir) ? 0 : 1;
  });
}

// The text is passed on without a null check; an exception answers 0.
int32_t qm_gather_plain(const char* info) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t { return qm::runtime::AppendGatherLine(info); });
}

void qm_gather_pause() {
  qm::runtime::ExportBarrier([&] { qm::runtime::PauseGather(); });
}

void qm_gather_resume() {
  qm::runtime::ExportBarrier([&] { qm::runtime::ResumeGather(); });
}

// A null buffer or a length of 0 is logged; a negative length returns quietly, leaving the buffer
// untouched.
void qm_gather_name(char* path, int32_t len) {
  qm::runtime::ExportBarrier([&] {
    if (!path || len == 0) {
      qm::runtime::LogInvalidParameter("qm_gather_name");
      return;
    }
    if (len < 0) return;
    // A buffer too small for the whole path is left empty.
    if (!qm::runtime::CopyWhole(path, len, qm::runtime::GatherFilePath())) path[0] = '\0';
  });
}

void qm_gather_sending(bool sending) {
  qm::runtime::ExportBarrier([&] { qm::runtime::SetGatherSending(sending); });
}

bool qm_gather_is_sending() {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::runtime::GatherIsSending(); });
}

void qm_gatherf_plain(const char* info) {
  qm::runtime::ExportBarrier([&] { qm::runtime::GatherLine(info); });
}

// The input must start, after whitespace, with an object. Empty or all-blank input is incomplete.
// On success an Eof token is appended and the answer is the number of bytes consumed through the
// object's closing brace. Negative results from the parser pass through unchanged.
int32_t parse_json(const char* json_string, int32_t json_string_length, JsonToken* tokens_array,
                   int32_t size_of_tokens_array) {
  return qm::runtime::ExportBarrier<int32_t>(qm::runtime::kJsonInvalid, [&]() -> int32_t {
    if (!json_string || json_string_length < 0) return qm::runtime::kJsonInvalid;
    if (json_string_length == 0) return qm::runtime::kJsonIncomplete;
    qm::runtime::JsonParser p{json_string + json_string_length, json_string, tokens_array, size_of_tokens_array, 0, 0};
    qm::runtime::SkipSpace(p);
    if (p.cur >= p.end) return qm::runtime::kJsonIncomplete;
    if (*p.cur != '{') return qm::runtime::kJsonInvalid;
    int32_t r = qm::runtime::ParseContainer(p, qm::runtime::JsonType::Object);
    if (r < 0) return r;
    int32_t index;
    if ((r = qm::runtime::AddToken(p, qm::runtime::JsonType::Eof, p.cur, 0, index)) < 0) return r;
    return static_cast<int32_t>(p.cur - json_string);
  });
}

// Follows a path such as "a.b[2]" through the flat token array, in which every token is followed
// by its num_desc descendants. A missing key, an index out of range, a type mismatch or a
// malformed index answers null.
const JsonToken* find_json_token(const JsonToken* toks, const char* path) {
  return qm::runtime::ExportBarrier<const JsonToken*>(nullptr, [&]() -> const JsonToken* {
    if (!toks || !path || !*path) return nullptr;
    const JsonToken* t = toks;
    const char* s = path;
    while (*s) {
      if (*s == '[') {
        if (t->type != qm::runtime::JsonType::Array) return nullptr;
        ++s;
        if (!qm::runtime::IsDigit(*s)) return nullptr;
        long long n = 0;
        while (qm::runtime::IsDigit(*s)) {
          n = n * 10 + (*s++ - '0');
          if (n > 0x7fffffff) return nullptr;
        }
        if (*s != ']') return nullptr;
        ++s;
        // Steps over whole elements; in [10,[1,2],30], index 2 goes 10 → the inner array (i=1) →
        // skips 1+2 tokens → 30.
        const JsonToken* e = t + 1;
        const JsonToken* end = t + 1 + t->num_desc;
        const JsonToken* found = nullptr;
        for (long long i = 0; e < end; ++i) {
          if (i == n) {
            found = e;
            break;
          }
          e += 1 + e->num_desc;
        }
        if (!found) return nullptr;
        t = found;
      } else {
        const char* name = s;
        while (*s && *s != '.' && *s != '[') ++s;
        size_t name_len = static_cast<size_t>(s - name);
        if (t->type != qm::runtime::JsonType::Object) return nullptr;
        const JsonToken* k = t + 1;
        const JsonToken* end = t + 1 + t->num_desc;
        const JsonToken* found = nullptr;
        while (k < end) {
          // Inside an object, tokens alternate key and value, and each key must be a String token.
          // A key is compared by its raw bytes and length, with no unescaping.
          if (k->type != qm::runtime::JsonType::String) return nullptr;
          const JsonToken* v = k + 1;
          if (static_cast<size_t>(k->len) == name_len && std::memcmp(k->ptr, name, name_len) == 0) {
            found = v;
            break;
          }
          // The next key follows the value and all of its descendants.
          k = v + 1 + v->num_desc;
        }
        if (!found) return nullptr;
        t = found;
      }
      if (*s == '.') ++s;
    }
    return t;
  });
}

int32_t json_emit_int(char* buf, int32_t buf_len, int32_t value) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    char tmp[32];
    // Converts to long before formatting so that it matches %ld.
    std::snprintf(tmp, sizeof tmp, "%ld", static_cast<long>(value));
    return qm::runtime::EmitBounded(buf, buf_len, tmp);
  });
}

int32_t json_emit_double(char* buf, int32_t buf_len, double value) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    char tmp[64];
    // %g gives at most six significant digits, so 1234567.0 comes out as "1.23457e+06".
    std::snprintf(tmp, sizeof tmp, "%g", value);
    return qm::runtime::EmitBounded(buf, buf_len, tmp);
  });
}

int32_t json_emit_raw_str(char* buf, int32_t buf_len, const char* str) {
  return qm::runtime::ExportBarrier<int32_t>(
      0, [&]() -> int32_t { return qm::runtime::EmitBounded(buf, buf_len, str ? str : ""); });
}

int32_t json_emit_quoted_str(char* buf, int32_t buf_len, const char* str) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // Output is cut off at buf_len: the quotes, the runs of plain bytes and each escaped character
    // are written only as far as the buffer allows.
    if (!buf || buf_len <= 0) return 0;
    int32_t i = 0;
    auto put = [&](const char* bytes, size_t n) {
      for (size_t k = 0; k < n && i < buf_len; ++k) buf[i++] = bytes[k];
    };
    put("\"", 1);
    const char* s = str ? str : "";
    size_t left = std::strlen(s);
    while (left > 0 && i < buf_len) {
      // Copies the longest stretch that needs no escaping, limited to the space left.
      size_t run = std::min(qm::runtime::JsonGbkPlainRun(reinterpret_cast<const unsigned char*>(s), left),
                            static_cast<size_t>(buf_len - i));
      if (run > 0) {
        std::memcpy(buf + i, s, run);
        i += static_cast<int32_t>(run);
        s += run;
        left -= run;
        continue;
      }
      char piece[6];
      size_t piece_len;
      // Otherwise one character becomes an escaped piece of at most 6 bytes, which may be cut
      // short if space runs out.
      size_t took = qm::runtime::JsonGbkCharacter(reinterpret_cast<const unsigned char*>(s), left, piece, &piece_len);
      put(piece, piece_len);
      s += took;
      left -= took;
    }
    put("\"", 1);
    // A terminating NUL, not counted in the answer; for example, "abc" in a buffer of 8 writes 6
    // bytes and answers 5.
    put("", 1);
    return i > 0 ? i - 1 : 0;
  });
}

void qm_log_plain(const char* msg) {
  qm::runtime::ExportBarrier([&] { qm::runtime::LogLine(msg); });
}

void qm_log_wplain(const char16_t* text) {
  qm::runtime::ExportBarrier([&] { qm::runtime::LogWideLine(text); });
}

void qm_log_pause() {
  qm::runtime::ExportBarrier([&] { qm::runtime::PauseLog(); });
}

void qm_log_resume() {
  qm::runtime::ExportBarrier([&] { qm::runtime::ResumeLog(); });
}

void qm_srand() {
  // Only seeds the random generator of the calling thread, through SeedThreadRandom.
  qm::runtime::ExportBarrier([&] { qm::runtime::SeedThreadRandom(); });
}

// The system's UTF-16-to-multibyte call, for the scripts. Code pages 0 to 3
// (the system's own) and 936 are GBK, 65001 is UTF-8; any other fails with 0.
// A length of -1 converts through the terminating zero, which is then part of
// the result. A size of 0 asks for the length only; a buffer too small gives 0.
int32_t WideCharToMultiByteFake(uint32_t code_page, uint32_t flags, const char16_t* wide, int32_t wide_len, char* out,
                                int32_t out_size, const char* default_char, int32_t* used_default) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (!wide || wide_len == 0 || wide_len < -1 || out_size < 0 || (out_size > 0 && !out)) return 0;
    size_t n;
    bool with_zero = false;
    if (wide_len == -1) {
      n = 0;
      while (wide[n]) ++n;
      with_zero = true;
    } else {
      n = static_cast<size_t>(wide_len);
    }
    std::u16string_view in(wide, n);
    std::string result;
    if (code_page == 65001) {
      if (default_char || used_default) return 0;  // not allowed for UTF-8
      result = qm::platform::cp::Utf16ToUtf8(in);
    } else if (code_page <= 3 || code_page == 936) {
      bool used = false;
      // Characters that cannot be converted become default_char, or '?' when none is given, and
      // are reported through used_default.
      result = qm::platform::cp::Utf16ToGbk(in, default_char ? *default_char : '?', &used);
      if (used_default) *used_default = used ? 1 : 0;
    } else {
      return 0;
    }
    if (with_zero) result.push_back('\0');
    // The size query counts the appended zero too: u"ab" with a length of -1 answers 3.
    if (out_size == 0) return static_cast<int32_t>(result.size());
    // A buffer that is too small receives nothing and the answer is 0.
    if (result.size() > static_cast<size_t>(out_size)) return 0;
    std::memcpy(out, result.data(), result.size());
    return static_cast<int32_t>(result.size());
  });
}
