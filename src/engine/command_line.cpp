/*
 * Parses and rebuilds the engine's command line and keeps one process-wide copy of it. Parse fills
 * the switch map from argv_, and every change to argv_ runs it again so the map always matches.
 * EngineGlobalCommandLine serves the process's own command line until EngineSetGlobalCommandLine
 * stores one.
 */
#include "engine/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qm::engine {

namespace {

EngineCommandLine g_global;
bool g_global_set = false;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Quotes by the backslash rules: backslashes before a quote are doubled plus one, and trailing
// ones doubled before the closing quote, so `a b\` becomes `"a b\\"`. An empty argument becomes
// `""` so it stays an argument.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

EngineCommandLine::EngineCommandLine(int argc, const char* const* argv) {
  if (argc > 0 && argv[0]) program_ = argv[0];
  for (int i = 1; i < argc; ++i) argv_.emplace_back(argv[i] ? argv[i] : "");
  Parse();
}

EngineCommandLine::EngineCommandLine(const std::vector<std::string>& argv) {
  if (!argv.empty()) program_ = argv[0];
  argv_.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  Parse();
}

void EngineCommandLine::Parse() {
  switches_.clear();
  for (const std::string& arg : argv_) {
    if (arg == "--") break;
    // "--x" skips 2 and "-x" skips 1; a lone "-" or any other text is not a switch.
    size_t skip = arg.rfind("--", 0) == 0 ? 2 : (arg.size() > 1 && arg[0] == '-' ? 1 : 0);
    if (skip == 0) continue;
    std::string body = arg.substr(skip);
    size_t eq = body.find('=');
    std::string name = Lower(body.substr(0, eq));
    if (name.empty()) continue;
    // A repeated switch keeps its last value; "--name" and "--name=" both give an empty value.
    switches_[name] = eq == std::string::npos ? std::string() : body.substr(eq + 1);
  }
}

bool EngineCommandLine::HasSwitch(const std::string& name) const { return switches_.count(Lower(name)) > 0; }

std::string EngineCommandLine::GetSwitchValue(const std::string& name) const {
  auto it = switches_.find(Lower(name));
  return it == switches_.end() ? std::string() : it->second;
}

void EngineCommandLine::AppendSwitch(const std::string& name, const std::string& value) {
  std::string arg = "--" + name;
  if (!value.empty()) arg += "=" + value;
  // Inserting before the first "--" keeps the new switch among the switches that Parse reads.
  auto end = std::find(argv_.begin(), argv_.end(), std::string("--"));
  argv_.insert(end, arg);
  Parse();
}

std::string EngineCommandLine::GetCommandLineString() const {
  std::string out = Quote(program_);
  for (const std::string& a : argv_) {
    out += ' ';
    out += Quote(a);
  }
  return out;
}

bool IsEngineSubprocess(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // "--type=" counts anywhere inside an argument, not only at its start.
    if (argv[i] && std::strstr(argv[i], "--type=")) return true;
  }
  return false;
}

const EngineCommandLine& EngineGlobalCommandLine() {
  if (!g_global_set) {
    // Before the engine starts: the process's own command line.
    static EngineCommandLine own = [] {
      std::vector<std::string> args;
      FILE* f = std::fopen("/proc/self/cmdline", "rb");
      if (f) {
        std::string cur;
        int c;
        while ((c = std::fgetc(f)) != EOF) {
          // Each argument ends with a NUL; trailing bytes without one are dropped, and an
          // unreadable file gives no arguments.
          if (c == 0) {
            args.push_back(cur);
            cur.clear();
          } else {
            cur += static_cast<char>(c);
          }
        }
        std::fclose(f);
      }
      return EngineCommandLine(args);
    }();
    return own;
  }
  return g_global;
}

EngineCommandLine& EngineSetGlobalCommandLine(EngineCommandLine command_line) {
  g_global = std::move(command_line);
  g_global_set = true;
  return g_global;
}

}  // namespace qm::engine
