/*
 * Gives the file tests exact checks on logged lines, shell commands with captured output, file
 * times and repeatable content. Paths must be quoted before they are joined into a command line,
 * since a shell reads it. A file or pipe that cannot be reached throws.
 */
#include "filestestsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace tolvane::test {

// Compares whole lines; a part of a line does not count.
bool RecordingLog::Has(const std::string& text) const {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

std::string RecordingLog::All() const {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

std::string RequestText(std::initializer_list<std::string> strings) {
  std::string text;
  for (const std::string& s : strings) {
    text += s;
    text.push_back('\0');
  }
  return text;
}

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult result;
  // The redirection is appended to the text, so in a line of several commands it applies to the
  // last one.
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + commandLine);
  std::array<char, 4096> chunk;
  std::size_t got;
  while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.output.append(chunk.data(), got);
  int status = pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

void SetTimes(const std::filesystem::path& path, timespec access, timespec write) {
  timespec both[2] = {access, write};
  if (utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) {
    throw std::runtime_error("cannot set the times of " + path.string());
  }
}

struct stat StatOf(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return info;
}

std::string TextContent(std::size_t size, unsigned seed) {
  static const char* words[] = {"station ", "detector ", "filter ", "shutter ", "12.5 ",
                                "-3.75 ",   "dome ",     "laser\n", "camera ",  "2013-12-16 "};
  // The standard fixes this generator's sequence, so a seed gives the same text everywhere.
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += words[random() % 10];
  // Cuts the last word to meet the size exactly.
  text.resize(size);
  return text;
}

std::string RandomContent(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random() >> 56);
  return bytes;
}

}  // namespace tolvane::test
