// The engine's command line: the program, its switches ("--name=value",
// "--name", also with a single '-') and the other arguments, as the engine
// keeps it. Switch names are matched without regard to case; a "--" ends the
// switches.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qm::engine {

class EngineCommandLine {
 public:
  EngineCommandLine() = default;
  EngineCommandLine(int argc, const char* const* argv);
  explicit EngineCommandLine(const std::vector<std::string>& argv);

  bool HasSwitch(const std::string& name) const;
  // The value of a switch; empty when absent or given without a value.
  std::string GetSwitchValue(const std::string& name) const;
  // Adds "--name" or "--name=value" at the end of the switches.
  void AppendSwitch(const std::string& name, const std::string& value = std::string());

  const std::vector<std::string>& argv() const { return argv_; }
  const std::string& program() const { return program_; }
  // The whole command line as one text (UTF-8): the program and every
  // argument, separated by blanks, those holding blanks or quotes quoted.
  std::string GetCommandLineString() const;

 private:
  void Parse();
  std::string program_;
  std::vector<std::string> argv_;  // without the program
  std::map<std::string, std::string> switches_;
};

// Whether a command line carries "--type=" (an engine sub-process).
bool IsEngineSubprocess(int argc, const char* const* argv);

// The engine's global command line (valid from EngineInitialize on; before
// that, the process's own).
const EngineCommandLine& EngineGlobalCommandLine();
// Sets it (EngineInitialize, which then lets the application object change
// it in place).
EngineCommandLine& EngineSetGlobalCommandLine(EngineCommandLine command_line);

}  // namespace qm::engine
