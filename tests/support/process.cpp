/*
 * Starts child processes for the tests, feeds their output back through pipes and turns the way
 * they ended into one number. A child either runs a function of the test or is replaced by a
 * program through execv. The parent closes its copy of a pipe's write end right after the fork,
 * since end of file arrives only when no writer is left. In the two classes, reaped_ records that
 * waitpid has collected the child; from then on the pid may belong to another process and must not
 * be signalled.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace tolvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// A normal exit gives 0 to 255, so -1 stays free for "not ended". A child ended by SIGKILL (9)
// gives 137.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps `pid` within the time limit; false when it is still running.
bool Reap(pid_t pid, int timeLimitMs, int& status) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    // An error such as ECHILD means there is nothing left to wait for, so it counts as ended
    // instead of looping until the deadline.
    if (done < 0 && errno != EINTR) return true;
    // Checked after waitpid, so a limit of 0 still makes one attempt; BackgroundProgram::Wait
    // relies on that.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<char*> ArgumentVector(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program.string());
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into storage, which must outlive argv and must not grow any more; hence all
  // strings are in place before the first pointer is taken.
  for (std::string& text : storage) argv.push_back(text.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ChildProcess::ChildProcess(std::function<int(const Ready& ready)> body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int writeEnd = fds[1];
    Ready ready = [writeEnd] {
      char byte = 1;
      (void)!write(writeEnd, &byte, 1);
    };
    int code = body(ready);
    // The child must not return into the test that forked it.
    _exit(code);
  }
  close(fds[1]);
  readyPipe_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // A failed fork leaves pid_ at -1, and kill(-1) would reach every process the user may signal.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (readyPipe_ >= 0) close(readyPipe_);
}

bool ChildProcess::WaitReady(int timeLimitMs) {
  pollfd waiting{readyPipe_, POLLIN, 0};
  if (poll(&waiting, 1, timeLimitMs) <= 0) return false;
  char byte;
  // When the child ends without calling ready(), poll wakes for the hang-up and read returns 0, so
  // the answer is false without waiting out the limit.
  return read(readyPipe_, &byte, 1) == 1;
}

int ChildProcess::Wait(int timeLimitMs) {
  if (!reaped_) {
    // After a time-out reaped_ stays false, so Wait can be called again and the destructor still
    // kills the child.
    if (!Reap(pid_, timeLimitMs, status_)) return -1;
    reaped_ = true;
  }
  return ExitCode(status_);
}

void ChildProcess::Kill(int signalNumber) {
  if (!reaped_) kill(pid_, signalNumber);
}

ProgramResult RunProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, int timeLimitSeconds) {
  ProgramResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  std::vector<std::string> storage;
  std::vector<char*> argv = ArgumentVector(program, arguments, storage);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 do not inherit close-on-exec: descriptors 1 and 2 survive execv
    // while the pipe's own descriptors close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; the caller then sees exit code 127, as from a shell.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto deadline = Clock::now() + std::chrono::seconds(timeLimitSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  bool timedOut = false;
  // Both pipes are read in turn as data comes. Reading one to its end first could block a program
  // that has filled the other.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? result.output : result.errors).append(chunk, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  // Must come before the waitpid below, which has no time limit.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = timedOut ? -1 : ExitCode(status);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> storage;
  std::vector<char*> argv = ArgumentVector(program, arguments, storage);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  outputPipe_ = out[0];
}

BackgroundProgram::~BackgroundProgram() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  if (outputPipe_ >= 0) close(outputPipe_);
}

// Makes one read of at most 4096 bytes. False means either a time-out or the end of the output;
// outputPipe_ at -1 tells the second from the first.
bool BackgroundProgram::ReadAvailable(int timeLimitMs) {
  if (outputPipe_ < 0) return false;
  pollfd waiting{outputPipe_, POLLIN, 0};
  if (poll(&waiting, 1, timeLimitMs) <= 0) return false;
  char chunk[4096];
  ssize_t got = read(outputPipe_, chunk, sizeof chunk);
  if (got > 0) {
    output_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
  close(outputPipe_);
  outputPipe_ = -1;
  return false;
}

bool BackgroundProgram::WaitForOutput(const std::string& text, int timeLimitMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
  // Searches all output since the start, so text split over two reads is found, and text that came
  // before the call matches at once.
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || outputPipe_ < 0) return false;
    ReadAvailable(static_cast<int>(left.count()));
  }
  return true;
}

int BackgroundProgram::Stop(int signalNumber, int timeLimitMs) {
  if (!reaped_) kill(pid_, signalNumber);
  return Wait(timeLimitMs);
}

int BackgroundProgram::Wait(int timeLimitMs) {
  if (!reaped_) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    for (;;) {
      // Reading goes on between the checks, because a program blocked on a full pipe would not
      // end.
      ReadAvailable(5);
      if (Reap(pid_, 0, status_)) break;
      if (Clock::now() >= deadline) return -1;
    }
    reaped_ = true;
    // Collects what was still in the pipe at the end; stops at end of file or after 100 ms of
    // silence.
    while (ReadAvailable(100)) {
    }
  }
  return ExitCode(status_);
}

}  // namespace tolvane::test
