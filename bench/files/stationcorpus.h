// The corpus the file benchmarks work on: real files of this machine laid
// out as a station's night of work. Most of the bytes are in three large
// members (120, 80 and 60 of every 320 MB, made of the shared libraries,
// the shared data and the headers, each concatenated in path order), the
// rest in many small files taken whole from /usr/share and /usr/include, in
// path order, so that the same machine always gives the same corpus. With
// it, what the file benchmarks time their runs with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tolvane::bench {

// Writes about `megabytes` million bytes of corpus into `dir` (created when
// missing); the bytes in `dir` afterwards.
std::uintmax_t MakeCorpus(const std::filesystem::path& dir, std::size_t megabytes);

// Empties `dir`, creating it when missing.
void Fresh(const std::filesystem::path& dir);

// Wall-clock and processor time of one run, the best of the rounds kept.
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  void Keep(double runWall, double runCpu);
};

// User and system time of the ended child processes waited for, in seconds.
double CpuOfChildren();

}  // namespace tolvane::bench
