/*
 * Builds a benchmark corpus out of the system's own files and keeps the timings taken on it.
 * MakeCorpus lists the source trees through FilesUnder, has Concatenate fill three large members,
 * then spends the bytes still missing on small files. Sorted listings and fixed strides replace
 * any random choice, so the result depends only on the machine's files and the size asked for.
 * Timing and CpuOfChildren work apart from the corpus and share no state with it.
 */
#include "stationcorpus.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tolvane::bench {

namespace {

// The regular files below `roots`, in path order.
std::vector<fs::path> FilesUnder(const std::vector<fs::path>& roots) {
  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    // A root that cannot be opened yields the end iterator, so it adds no files instead of
    // throwing.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      // is_regular_file follows links, so the symlink test is what keeps a library from being
      // listed again under each of its link names.
      if (it->is_regular_file(error) && !it->is_symlink(error)) files.push_back(it->path());
    }
  }
  // Directory iteration has no defined order; the sort makes the corpus repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Appends whole files (the last one cut) to `out` until it holds `size`
// bytes; the files are taken in turn, from the start again if they run
// short and `cycle` is set.
std::size_t Concatenate(const std::vector<fs::path>& files, std::size_t size, std::ofstream& out,
                        bool cycle = true) {
  std::vector<char> buffer(1 << 20);
  std::size_t written = 0;
  for (std::size_t i = 0; written < size && !files.empty(); i = (i + 1) % files.size()) {
    std::ifstream in(files[i], std::ios::binary);
    while (written < size && in) {
      // Capping the read at what is still missing cuts the last file at exactly `size` bytes.
      in.read(buffer.data(), static_cast<std::streamsize>(std::min(buffer.size(), size - written)));
      out.write(buffer.data(), in.gcount());
      written += static_cast<std::size_t>(in.gcount());
    }
    // A full pass that wrote nothing (all files empty or unreadable) would otherwise repeat
    // forever.
    if (i + 1 == files.size() && (written == 0 || !cycle)) break;
  }
  return written;
}

}  // namespace

std::uintmax_t MakeCorpus(const fs::path& dir, std::size_t megabytes) {
  fs::create_directories(dir);
  const std::size_t mb = 1000 * 1000;
  std::vector<fs::path> libraries;
  for (const fs::path& file : FilesUnder({"/usr/lib/x86_64-linux-gnu"})) {
    if (file.filename().string().find(".so") != std::string::npos) libraries.push_back(file);
  }
  const std::vector<fs::path> shared = FilesUnder({"/usr/share"});
  const std::vector<fs::path> headers = FilesUnder({"/usr/include"});
  // 120 + 80 + 60 of every 320 MB in three members, the rest in small files.
  struct Large {
    const char* name;
    const std::vector<fs::path>* files;
    std::size_t share;
  } larges[] = {{"frames_1.dat", &libraries, 120}, {"frames_2.dat", &shared, 80},
                {"frames_3.dat", &headers, 60}};
  // Counts bytes really written: if a source tree is empty, the small files take over its share.
  std::size_t largeTotal = 0;
  for (const Large& large : larges) {
    std::ofstream out(dir / large.name, std::ios::binary);
    // Multiplied before dividing to keep precision: 32 MB gives 12, 8 and 6 MB, leaving 6 MB for
    // small files.
    largeTotal += Concatenate(*large.files, megabytes * mb * large.share / 320, out);
  }
  std::vector<fs::path> smallSources;
  for (const auto* list : {&shared, &headers}) {
    for (const fs::path& file : *list) {
      std::error_code error;
      auto size = fs::file_size(file, error);
      if (!error && size > 0 && size <= 256 * 1024) smallSources.push_back(file);
    }
  }
  // Every fifth one, so that the small files come from all over.
  const std::size_t smallTotal = megabytes * mb - std::min(megabytes * mb, largeTotal);
  std::size_t written = 0;
  // May end below `smallTotal` when the sources run out.
  for (std::size_t i = 0, n = 0; written < smallTotal && i < smallSources.size(); i += 5, ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "small_%05zu.dat", n);
    std::ofstream out(dir / name, std::ios::binary);
    // Without `cycle` off, a single short file would be repeated until it filled the remainder.
    written += Concatenate({smallSources[i]}, smallTotal - written, out, false);
  }
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

void Fresh(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// The two minima are independent and may come from different rounds.
void Timing::Keep(double runWall, double runCpu) {
  wall = std::min(wall, runWall);
  cpu = std::min(cpu, runCpu);
}

// The total only grows, so one run's cost is the difference between calls before and after it.
double CpuOfChildren() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace tolvane::bench
