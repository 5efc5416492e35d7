// Real processes for the tests: a forked child running a function, and a
// built program run to its end or kept running in the background.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::test {

// Runs `body` in a forked child; its return value becomes the exit code.
// The child tells the parent it has got somewhere with `ready()`. A child
// still running when the object goes is killed and reaped.
class ChildProcess {
 public:
  using Ready = std::function<void()>;
  explicit ChildProcess(std::function<int(const Ready& ready)> body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the child has called ready() (waits at most `timeLimitMs`).
  bool WaitReady(int timeLimitMs = 10000);
  // The exit code, 128 + signal number for a child ended by a signal, -1
  // when it did not end within `timeLimitMs` (then it is left running).
  int Wait(int timeLimitMs = 60000);
  void Kill(int signalNumber);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int readyPipe_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct ProgramResult {
  int exitCode = -1;  // 128 + signal when ended by a signal, -1 on time-out
  std::string output;
  std::string errors;
};

// Runs a program with arguments to its end (killed after `timeLimitSeconds`).
ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, int timeLimitSeconds = 60);

// A program left running while the test goes on, its standard output read
// as it comes.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::filesystem::path& program,
                    const std::vector<std::string>& arguments);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Reads output until it contains `text` (true) or the time runs out.
  bool WaitForOutput(const std::string& text, int timeLimitMs = 10000);
  const std::string& output() const { return output_; }
  // Sends `signalNumber` and waits for the end; returns the exit code
  // (128 + signal when the signal ended it).
  int Stop(int signalNumber, int timeLimitMs = 10000);
  // Waits for the program to end by itself.
  int Wait(int timeLimitMs = 60000);

 private:
  bool ReadAvailable(int timeLimitMs);
  pid_t pid_ = -1;
  int outputPipe_ = -1;
  std::string output_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tolvane::test
