/*
 * Turns shortcuts into freedesktop desktop-entry text and back. Exec is written in two layers:
 * each argument is quoted by the Exec rules (QuoteExecArgument), then the whole value is escaped
 * by the key-file rules (EscapeValue). Parsing undoes these in reverse order: UnescapeValue, then
 * SplitExec. WriteDesktopFile writes through a temporary file and a rename, and ReadDesktopFile
 * reads at most about 1 MiB before parsing. LinkTarget maps a GBK ".lnk" path to the ".desktop"
 * file it reads.
 */
#include "natives/desktop_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/text.h"

namespace qm::natives {
namespace {

// Value escaping of the key-file format: \\ \n \t \r, and \s for a leading
// blank.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a leading blank needs \s, because the parser strips blanks right after "="; for
        // example, " a b" is written as "\sa b".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string UnescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // A lone trailing backslash is kept as it is.
    if (c != '\\' || i + 1 >= v.size()) {
      out.push_back(c);
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // Unknown escapes keep both characters, so "\x" stays "\x".
        out.push_back('\\');
        out.push_back(n);
    }
  }
  return out;
}

// Splits an (already value-unescaped) Exec text into its words.
std::vector<std::string> SplitExec(std::string_view exec) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = exec.size();
  while (i < n) {
    while (i < n && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted_any = false;
    while (i < n && exec[i] != ' ' && exec[i] != '\t') {
      if (exec[i] == '"') {
        quoted_any = true;
        ++i;
        while (i < n && exec[i] != '"') {
          if (exec[i] == '\\' && i + 1 < n) {
            char e = exec[i + 1];
            if (e == '"' || e == '`' || e == '$' || e == '\\') {
              word.push_back(e);
              i += 2;
              continue;
            }
          }
          word.push_back(exec[i++]);
        }
        if (i < n) ++i;  // closing quote
      } else {
        // Outside quotes every character, backslashes included, is taken as it is.
        word.push_back(exec[i++]);
      }
    }
    // Field codes stand alone and unquoted; the launcher has nothing to put
    // in their place, so they are dropped.
    if (!quoted_any && word.size() == 2 && word[0] == '%' && word[1] != '%') continue;
    // A doubled "%%" collapses to one "%" in every word, quoted or not.
    std::string plain;
    for (size_t k = 0; k < word.size(); ++k) {
      plain.push_back(word[k]);
      if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
    }
    words.push_back(std::move(plain));
  }
  return words;
}

}  // namespace

std::string DesktopPathForLink(std::string_view link) {
  std::string out(link);
  // Names shorter than four characters are returned unchanged.
  if (out.size() >= 4) {
    std::string ext = out.substr(out.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the extension is replaced, so "A.LNK" becomes "A.desktop".
    if (ext == ".lnk") out.replace(out.size() - 4, 4, ".desktop");
  }
  return out;
}

std::string QuoteExecArgument(std::string_view arg) {
  // Every argument is quoted, so an empty one is written as "" and SplitExec gives back an empty
  // word.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    // The '%' is doubled because SplitExec always collapses "%%"; for example, 100% is written as
    // "100%%" and read back as 100%.
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string BuildDesktopEntry(const Shortcut& s) {
  // A backslash is escaped twice in the file: the argument a\b becomes "a\\b" here and "a\\\\b"
  // after EscapeValue.
  std::string exec = QuoteExecArgument(s.target);
  for (const auto& a : s.args) {
    exec.push_back(' ');
    exec += QuoteExecArgument(a);
  }
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  // With no name, the target stands in as Name.
  out += "Name=" + EscapeValue(s.name.empty() ? s.target : s.name) + "\n";
  out += "Exec=" + EscapeValue(exec) + "\n";
  if (!s.working_dir.empty()) out += "Path=" + EscapeValue(s.working_dir) + "\n";
  if (!s.icon.empty()) out += "Icon=" + EscapeValue(s.icon) + "\n";
  if (!s.comment.empty()) out += "Comment=" + EscapeValue(s.comment) + "\n";
  out += "Terminal=false\n";
  return out;
}

bool ParseDesktopEntry(std::string_view text, Shortcut* out) {
  Shortcut s;
  bool in_group = false, seen_group = false, have_exec = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line with no newline is still handled, and the loop then ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::string t = runtime::Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Any other group header leaves the section, and a later [Desktop Entry] enters it again.
      in_group = t == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = runtime::Trim(std::string_view(t).substr(0, eq));
    // Blanks after the "=" are not part of the value (a leading blank is "\s").
    std::string_view raw = line.substr(line.find('=') + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    // This drops the CR left by CRLF line endings.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string value = UnescapeValue(raw);
    if (key == "Name") {
      s.name = value;
    } else if (key == "Exec") {
      auto words = SplitExec(value);
      // An Exec with no words left does not count. For duplicate keys the last one wins.
      if (!words.empty()) {
        s.target = words[0];
        s.args.assign(words.begin() + 1, words.end());
        have_exec = true;
      }
    } else if (key == "Path") {
      s.working_dir = value;
    } else if (key == "Icon") {
      s.icon = value;
    } else if (key == "Comment") {
      s.comment = value;
    }
  }
  // On failure *out is left untouched.
  if (!seen_group || !have_exec) return false;
  if (out) *out = std::move(s);
  return true;
}

int WriteDesktopFile(const std::string& path, const Shortcut& s) {
  const std::string text = BuildDesktopEntry(s);
  // The temporary file sits beside the target so that rename can replace it in one step, and the
  // pid keeps two processes from sharing a name.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC clears bytes left by an
  // earlier run with the same pid.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return errno;
  ssize_t n = write(fd, text.data(), text.size());
  // One write call is made, and a short write is reported as EIO.
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  // fchmod sets 0755 even where the umask stripped bits at creation.
  fchmod(fd, 0755);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the target is left untouched.
  if (err != 0) unlink(tmp.c_str());
  return err;
}

int ReadDesktopFile(const std::string& path, Shortcut* out) {
  int fd = platform::OpenRegularFileForRead(path.c_str());
  if (fd < 0) return errno;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // EINTR is retried; any other read error ends the loop like end of file, and the parse then
    // decides the result.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The text can exceed 1 MiB by up to one buffer, and a longer file is parsed truncated.
    if (text.size() > (1 << 20)) break;  // no shortcut is this large
  }
  close(fd);
  return ParseDesktopEntry(text, out) ? 0 : EINVAL;
}

bool LinkTarget(const std::string& link, std::string& target) {
  Shortcut s;
  // A readable entry with an empty target also fails; paths are converted to the system form and
  // back to GBK.
  if (ReadDesktopFile(DesktopPathForLink(platform::ToSystemPath(link)), &s) != 0 || s.target.empty()) return false;
  target = platform::FromSystemPath(s.target);
  return true;
}

}  // namespace qm::natives
