/*
 * Quotes words for the shell, runs command lines with their output collected, and with both turns
 * plain text into an encrypted control file through a Python script.
 */
#include "controltestsupport.h"

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "testsupport.h"

namespace tolvane::test {

// A quote inside the text closes the quoted part, adds an escaped quote and opens it again: a'b
// becomes 'a'\''b', still one shell word.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  int raw = pclose(pipe);
  // A command ended by a signal has no exit code and gives -1.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

std::filesystem::path MakeForeignControlFile(const std::filesystem::path& folder,
                                             const std::string& plainText,
                                             const std::string& options, const std::string& name) {
  std::filesystem::path plain = folder / (name + ".plain");
  std::filesystem::path out = folder / name;
  WriteWholeFile(plain, plainText);
  std::string script = std::string(TOLVANE_SOURCE_DIR) + "/tests/control/make_control_file.py";
  int status = 0;
  // The options stay unquoted so that "--hex-width 30" reaches the script as two arguments.
  RunCommand("python3 " + ShellQuote(script) + " " + options + " " + ShellQuote(plain.string()) +
                 " " + ShellQuote(out.string()),
             &status);
  if (status != 0) throw std::runtime_error("make_control_file.py failed");
  return out;
}

}  // namespace tolvane::test
