// The file services against the tools a user would use, side by side on
// one corpus of real files laid out as a station's night of work
// (stationcorpus.h, shared with bench_tolvane_files): most of the bytes in
// three large members (120, 80 and 60 MB, made of the shared libraries, the
// shared data and the headers of this machine, each concatenated in path
// order), the rest in many small files taken whole from /usr/share and
// /usr/include, in path order, so that the same machine always gives the
// same corpus:
//   packing    CompressFiles         against  zip -q -6 -j
//   unpacking  UncompressFiles       against  unzip -q -o -j (the same archive)
//   copying    FileOperation 'C'     against  cp --preserve=mode,timestamps
// and the floors of the libraries alone, on one thread: a bare minizip and
// zlib loop (the way packing worked before it had workers), and bare
// libdeflate (whole chunks of 4 MiB deflated, whole members inflated) with
// no archive around it.
// Each of ours runs in a child process, so that its peak resident memory
// is its own (a child starts with the pages of the benchmark itself, whose
// own peak is shown beside it). Every timed step starts after a `sync`.
// Each pair runs several rounds in turn; the best time of each is shown,
// with the ratio ours / theirs.
// Arguments: [rounds] [corpus MB] [folder]; TOLVANE_FILE_THREADS sets the
// workers.
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/paralleldeflate.h"
#include "files/uncompressfiles.h"
#include "files/workerpool.h"
#include "stationcorpus.h"

namespace fs = std::filesystem;
using tolvane::bench::CpuOfChildren;
using tolvane::bench::Fresh;
using tolvane::bench::Timing;

namespace {

// The newest line of the log, to say why a run failed.
std::string LastLine(const tolvane::RunningLog& log) {
  return log.LineCount() == 0 ? std::string() : log.Line(log.LineCount() - 1).text;
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Runs `work` in a child process, so that its peak resident memory (kept
// in `peakKb` when higher) and its processor time are its own. The
// processor time tells the work done whatever else the machine runs; the
// wall-clock time is what counts on a quiet machine.
void Measure(const std::function<bool()>& work, Timing& timing, long* peakKb = nullptr) {
  std::fflush(stdout);
  // Neither side pays for the writeback of what the one before wrote.
  sync();
  double cpuBefore = CpuOfChildren();
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
  }
  timing.Keep(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              CpuOfChildren() - cpuBefore);
  if (peakKb != nullptr) *peakKb = std::max(*peakKb, static_cast<long>(usage.ru_maxrss));
}

// Deflating with nothing but libdeflate on one thread: every file read in
// chunks of the size packing cuts, each deflated and its CRC taken, nothing
// written.
void BareLibdeflatePack(const fs::path& dir) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(tolvane::DeflateLevel);
  std::vector<char> in(tolvane::DeflateChunkSize);
  std::vector<char> out(libdeflate_deflate_compress_bound(compressor, in.size()));
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::size_t got;
    std::uint32_t crc = 0;
    while ((got = std::fread(in.data(), 1, in.size(), file)) > 0) {
      crc = libdeflate_crc32(crc, in.data(), got);
      libdeflate_deflate_compress(compressor, in.data(), got, out.data(), out.size());
    }
    std::fclose(file);
  }
  libdeflate_free_compressor(compressor);
}

// Inflating with nothing but libdeflate on one thread: each member read
// whole and inflated whole, its CRC taken, its file written.
void BareLibdeflateUnpack(const fs::path& archive, const fs::path& dir) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  unzFile zip = unzOpen64(archive.c_str());
  FILE* raw = std::fopen(archive.c_str(), "rb");
  std::vector<char> in;
  std::vector<char> out;
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK; step = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    int method = 0;
    int level = 0;
    unzOpenCurrentFile2(zip, &method, &level, 1);
    auto offset = unzGetCurrentFileZStreamPos64(zip);
    unzCloseCurrentFile(zip);
    in.resize(info.compressed_size);
    out.resize(info.uncompressed_size);
    fseeko(raw, static_cast<off_t>(offset), SEEK_SET);
    if (std::fread(in.data(), 1, in.size(), raw) != in.size()) break;
    libdeflate_deflate_decompress(decompressor, in.data(), in.size(), out.data(), out.size(),
                                  nullptr);
    libdeflate_crc32(0, out.data(), out.size());
    std::string path = (dir / fs::path(name).filename()).string();
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
  }
  std::fclose(raw);
  unzClose(zip);
  libdeflate_free_decompressor(decompressor);
}

// Packing with nothing but minizip: every file of `dir`, deflated at the
// default level into `archive`.
void BareMinizipPack(const fs::path& dir, const fs::path& archive) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<char> buffer(tolvane::CompressBufferSize);
  zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  for (const fs::path& path : paths) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, path.filename().c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0);
    FILE* in = std::fopen(path.c_str(), "rb");
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(got));
    }
    std::fclose(in);
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
}

// Unpacking with nothing but minizip: every member into `dir`.
void BareMinizipUnpack(const fs::path& archive, const fs::path& dir) {
  std::vector<char> buffer(tolvane::UncompressBufferSize);
  unzFile zip = unzOpen64(archive.c_str());
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK; step = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    unzOpenCurrentFile(zip);
    std::string path = (dir / fs::path(name).filename()).string();
    FILE* out = std::fopen(path.c_str(), "wb");
    int got;
    while ((got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) >
           0) {
      std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), out);
    }
    std::fclose(out);
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
}

struct Pair {
  explicit Pair(const char* title) : name(title) {}
  const char* name;
  Timing ours;
  Timing theirs;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 320;
  fs::path root =
      argc > 3 ? fs::path(argv[3])
               : fs::temp_directory_path() / ("tolvane_bench_files_" + std::to_string(getpid()));
  fs::path corpus = root / "corpus";
  fs::path work = root / "work";
  std::uintmax_t bytes = tolvane::bench::MakeCorpus(corpus, megabytes);
  std::size_t files = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(corpus), fs::directory_iterator()));
  std::uintmax_t largest = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().filename().string().rfind("frames_", 0) == 0) largest += entry.file_size();
  }
  std::printf("corpus: %zu files, %.1f MB (%.1f MB in the three large ones) in %s\n", files,
              bytes / 1e6, largest / 1e6, corpus.c_str());
  std::printf("workers: %u (file_threads; TOLVANE_FILE_THREADS), %ld cores online\n",
              tolvane::FileThreadCount(), sysconf(_SC_NPROCESSORS_ONLN));
  Shell("cat " + corpus.string() + "/* > /dev/null");  // both sides start from the page cache

  tolvane::RunningLog log;
  Pair pack{"pack    CompressFiles / zip -6 -j"};
  Pair unpack{"unpack  UncompressFiles / unzip"};
  Pair copy{"copy    CopyFile / cp"};
  Pair packZlib{"pack    minizip+zlib 1 thread / zip"};
  Pair packLibdeflate{"pack    libdeflate 1 thread / zip"};
  Pair unpackZlib{"unpack  minizip+zlib 1 thread / unzip"};
  Pair unpackLibdeflate{"unpack  libdeflate 1 thread / unzip"};
  long packPeakKb = 0;
  long unpackPeakKb = 0;
  fs::path ours = work / "ours";
  fs::path theirs = work / "theirs";
  auto shell = [](const std::string& command) {
    return [command] {
      Shell(command);
      return true;
    };
  };
  for (int round = 0; round < rounds; ++round) {
    Fresh(work);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    Measure(
        [&] {
          int n = tolvane::CompressFiles(corpus.string(), "*", work.string(), "ours.zip", log);
          if (n != static_cast<int>(files))
            std::fprintf(stderr, "packed %d: %s\n", n, LastLine(log).c_str());
          return n == static_cast<int>(files);
        },
        pack.ours, &packPeakKb);
    Measure(shell("zip -q -6 -j " + (work / "theirs.zip").string() + " " + corpus.string() + "/*"),
            pack.theirs);
    Measure(
        [&] {
          int n = tolvane::UncompressFiles(work.string(), "ours.zip", ours.string(), log);
          if (n != static_cast<int>(files))
            std::fprintf(stderr, "unpacked %d: %s\n", n, LastLine(log).c_str());
          return n == static_cast<int>(files);
        },
        unpack.ours, &unpackPeakKb);
    Measure(shell("unzip -q -o -j " + (work / "ours.zip").string() + " -d " + theirs.string()),
            unpack.theirs);
    Fresh(ours);
    Measure(
        [&] {
          BareMinizipPack(corpus, work / "bare.zip");
          return true;
        },
        packZlib.ours);
    Measure(
        [&] {
          BareLibdeflatePack(corpus);
          return true;
        },
        packLibdeflate.ours);
    Measure(
        [&] {
          BareMinizipUnpack(work / "ours.zip", ours);
          return true;
        },
        unpackZlib.ours);
    Fresh(ours);
    Measure(
        [&] {
          BareLibdeflateUnpack(work / "ours.zip", ours);
          return true;
        },
        unpackLibdeflate.ours);
    Fresh(ours);
    Fresh(theirs);
    // Whichever copies first pays for the files just removed: the two take
    // turns at going first.
    auto copyOurs = [&] {
      Measure(
          [&] {
            int n = tolvane::FileOperation('C', corpus.string(), "*", ours.string(), log);
            if (n != static_cast<int>(files))
              std::fprintf(stderr, "copied %d: %s\n", n, LastLine(log).c_str());
            return n == static_cast<int>(files);
          },
          copy.ours);
    };
    auto copyTheirs = [&] {
      Measure(shell("cp --preserve=mode,timestamps " + corpus.string() + "/* " + theirs.string() +
                    "/"),
              copy.theirs);
    };
    if (round % 2 == 0) {
      copyOurs();
      copyTheirs();
    } else {
      copyTheirs();
      copyOurs();
    }
    std::printf("round %d done\n", round + 1);
    std::fflush(stdout);
  }
  std::printf("archive: ours %.1f MB, zip's %.1f MB (%.4f)\n",
              fs::file_size(work / "ours.zip") / 1e6, fs::file_size(work / "theirs.zip") / 1e6,
              static_cast<double>(fs::file_size(work / "ours.zip")) /
                  static_cast<double>(fs::file_size(work / "theirs.zip")));
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  std::printf("peak resident memory: packing %.1f MiB, unpacking %.1f MiB (the benchmark's own: "
              "%.1f MiB)\n",
              packPeakKb / 1024.0, unpackPeakKb / 1024.0, self.ru_maxrss / 1024.0);
  std::printf("%-40s %8s %8s %6s | %8s %8s %6s   (best of %d rounds)\n", "operation", "ours s",
              "theirs s", "ratio", "ours cpu", "theirs", "ratio", rounds);
  packZlib.theirs = packLibdeflate.theirs = pack.theirs;
  unpackZlib.theirs = unpackLibdeflate.theirs = unpack.theirs;
  for (const Pair& pair :
       {pack, packZlib, packLibdeflate, unpack, unpackZlib, unpackLibdeflate, copy}) {
    std::printf("%-40s %8.3f %8.3f %6.2f | %8.3f %8.3f %6.2f\n", pair.name, pair.ours.wall,
                pair.theirs.wall, pair.ours.wall / pair.theirs.wall, pair.ours.cpu,
                pair.theirs.cpu, pair.ours.cpu / pair.theirs.cpu);
  }
  std::printf("(the workers run at nice 10 below the benchmark: on a busy machine the\n"
              " wall-clock figures of ours give way to the other processes by design)\n");
  fs::remove_all(root);
  return 0;
}
