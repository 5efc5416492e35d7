// Logging one million lines: Tolvane's Log (headless, batches of 1000 lines
// appended to a file) against spdlog's basic file logger, in the same run
// and on the same disk. Prints lines per second of each and the ratio.
//
//   bench_log [lines] [folder]
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double RunTolvane(const std::filesystem::path& folder, long lines) {
  tolvane::RunningLog log;
  log.State().current.directory = folder.string();
  log.State().current.fileName = "tolvane.txt";
  const auto start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    log.Log("Sent file %s to \\\\%s\\%s  Serial=%ld", "obs_000123.fits", "archive", "incoming", i);
  }
  log.CloseLog("TOLVANE");
  return Seconds(start);
}

double RunSpdlog(const std::filesystem::path& folder, long lines) {
  auto logger = spdlog::basic_logger_st("bench", (folder / "spdlog.txt").string());
  const auto start = Clock::now();
  for (long i = 0; i < lines; ++i) {
    logger->info("Sent file {} to \\\\{}\\{}  Serial={}", "obs_000123.fits", "archive", "incoming",
                 i);
  }
  logger->flush();
  spdlog::drop("bench");
  logger.reset();
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string pattern =
      (argc > 2 ? std::string(argv[2]) : std::filesystem::temp_directory_path().string()) +
      "/bench_log.XXXXXX";
  if (lines <= 0 || mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "usage: bench_log [lines] [folder]\n");
    return 2;
  }
  const std::filesystem::path folder = pattern;

  // Best of three interleaved rounds: the machine is shared, and the best
  // round is the one least disturbed.
  double ours = 1e30;
  double theirs = 1e30;
  std::uintmax_t tolvaneBytes = 0;
  std::uintmax_t spdlogBytes = 0;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, RunTolvane(folder, lines));
    theirs = std::min(theirs, RunSpdlog(folder, lines));
    tolvaneBytes = std::filesystem::file_size(folder / "tolvane.txt");
    spdlogBytes = std::filesystem::file_size(folder / "spdlog.txt");
    std::filesystem::remove(folder / "tolvane.txt");
    std::filesystem::remove(folder / "spdlog.txt");
  }
  std::filesystem::remove_all(folder);

  const double ourRate = lines / ours;
  const double theirRate = lines / theirs;
  std::printf("lines:   %ld\n", lines);
  std::printf("Tolvane Log:           %12.0f lines/s  (%.3f s, %ju bytes)\n", ourRate, ours,
              tolvaneBytes);
  std::printf("spdlog basic_logger_st: %11.0f lines/s  (%.3f s, %ju bytes)\n", theirRate, theirs,
              spdlogBytes);
  std::printf("ratio Tolvane/spdlog:  %.2f\n", ourRate / theirRate);
  return 0;
}
