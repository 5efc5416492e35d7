// The file services against the tools a user would use, side by side on
// one generated corpus of about 300 MB (a few large files, many small ones,
// text-like, random and mixed content):
//   packing    CompressFilesText     against  zip -q -6 -j
//   unpacking  UncompressFilesText   against  unzip -q -o -j (the same archive)
//   copying    FileOperationText 'C' against  cp --preserve=mode,timestamps
// and, as the floor that zlib itself sets, a bare minizip loop for packing
// and unpacking (whole files through the same buffers, nothing else).
// Each pair runs several rounds in turn; the best time of each is shown,
// with the ratio ours / theirs. Arguments: [rounds] [corpus MB] [folder].
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files/compressfiles.h"
#include "files/fileoperation.h"
#include "files/uncompressfiles.h"

namespace fs = std::filesystem;

namespace {

// The newest line of the log, to say why a run failed.
std::string LastLine(const tolvane::RunningLog& log) {
  return log.LineCount() == 0 ? std::string() : log.Line(log.LineCount() - 1).text;
}

std::string Text(const std::vector<std::string>& strings) {
  std::string text;
  for (const std::string& s : strings) text += s + '\0';
  return text;
}

void WriteFile(const fs::path& path, std::size_t size, int kind, std::mt19937_64& random) {
  static const char* words[] = {"station ", "detector ", "filter ", "shutter ", "12.5 ",
                                "-3.75 ",   "dome ",     "laser\n", "camera ",  "2013-12-16 "};
  std::string data;
  data.reserve(size + 16);
  while (data.size() < size) {
    // kind 0 text-like, 1 random, 2 mixed blocks of 64 KiB
    bool randomBlock = kind == 1 || (kind == 2 && (data.size() / 65536) % 2 == 1);
    std::size_t end = std::min(size, (data.size() / 65536 + 1) * 65536);
    if (randomBlock) {
      while (data.size() + 8 <= end) {
        std::uint64_t value = random();
        data.append(reinterpret_cast<const char*>(&value), 8);
      }
      while (data.size() < end) data.push_back(static_cast<char>(random()));
    } else {
      while (data.size() < end) data += words[random() % 10];
      data.resize(end);
    }
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

std::uintmax_t MakeCorpus(const fs::path& dir, std::size_t megabytes) {
  std::mt19937_64 random(20131216);
  fs::create_directories(dir);
  const std::size_t mb = 1 << 20;
  const std::size_t large = megabytes * mb * 6 / 10;  // 60 % in three large files
  WriteFile(dir / "large_text.dat", large / 2, 0, random);
  WriteFile(dir / "large_random.dat", large / 3, 1, random);
  WriteFile(dir / "large_mixed.dat", large - large / 2 - large / 3, 2, random);
  std::size_t smallTotal = megabytes * mb - large;
  std::size_t written = 0;
  for (int i = 0; written < smallTotal; ++i) {
    std::size_t size = std::min<std::size_t>(1024 + random() % (80 * 1024), smallTotal - written);
    char name[32];
    std::snprintf(name, sizeof name, "small_%05d.dat", i);
    WriteFile(dir / name, size, i % 3, random);
    written += size;
  }
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) total += entry.file_size();
  return total;
}

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

void Fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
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
  const char* name;
  double ours = 1e30;
  double theirs = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 300;
  fs::path root =
      argc > 3 ? fs::path(argv[3])
               : fs::temp_directory_path() / ("tolvane_bench_files_" + std::to_string(getpid()));
  fs::path corpus = root / "corpus";
  fs::path work = root / "work";
  std::uintmax_t bytes = MakeCorpus(corpus, megabytes);
  std::size_t files = static_cast<std::size_t>(
      std::distance(fs::directory_iterator(corpus), fs::directory_iterator()));
  std::printf("corpus: %zu files, %.1f MB in %s\n", files, bytes / 1e6, corpus.c_str());
  Shell("cat " + corpus.string() + "/* > /dev/null");  // both sides start from the page cache

  tolvane::RunningLog log;
  Pair pack{"pack    CompressFiles / zip -6 -j"};
  Pair unpack{"unpack  UncompressFiles / unzip"};
  Pair copy{"copy    CopyFile / cp"};
  Pair packFloor{"pack    bare minizip / zip -6 -j"};
  Pair unpackFloor{"unpack  bare minizip / unzip"};
  fs::path ours = work / "ours";
  fs::path theirs = work / "theirs";
  for (int round = 0; round < rounds; ++round) {
    Fresh(work);
    fs::create_directories(ours);
    fs::create_directories(theirs);
    pack.ours = std::min(pack.ours, Seconds([&] {
                           int n = tolvane::CompressFilesText(
                               Text({corpus.string(), "*", work.string(), "ours.zip"}), 0, 1, log);
                           if (n != static_cast<int>(files))
                             std::fprintf(stderr, "packed %d: %s\n", n, LastLine(log).c_str());
                         }));
    pack.theirs = std::min(
        pack.theirs, Seconds([&] {
          Shell("zip -q -6 -j " + (work / "theirs.zip").string() + " " + corpus.string() + "/*");
        }));
    unpack.ours = std::min(unpack.ours, Seconds([&] {
                             int n = tolvane::UncompressFilesText(
                                 Text({work.string(), "ours.zip", ours.string()}), 0, 1, log);
                             if (n != static_cast<int>(files))
                               std::fprintf(stderr, "unpacked %d: %s\n", n, LastLine(log).c_str());
                           }));
    unpack.theirs = std::min(
        unpack.theirs, Seconds([&] {
          Shell("unzip -q -o -j " + (work / "ours.zip").string() + " -d " + theirs.string());
        }));
    Fresh(ours);
    packFloor.ours =
        std::min(packFloor.ours, Seconds([&] { BareMinizipPack(corpus, work / "bare.zip"); }));
    unpackFloor.ours =
        std::min(unpackFloor.ours, Seconds([&] { BareMinizipUnpack(work / "ours.zip", ours); }));
    Fresh(ours);
    Fresh(theirs);
    Shell("sync");
    copy.ours = std::min(copy.ours, Seconds([&] {
                           int n = tolvane::FileOperationText(
                               'C', Text({corpus.string(), "*", ours.string()}), 0, 1, log);
                           if (n != static_cast<int>(files))
                             std::fprintf(stderr, "copied %d: %s\n", n, LastLine(log).c_str());
                         }));
    copy.theirs = std::min(
        copy.theirs, Seconds([&] {
          Shell("cp --preserve=mode,timestamps " + corpus.string() + "/* " + theirs.string() + "/");
        }));
    std::printf("round %d done\n", round + 1);
    std::fflush(stdout);
  }
  std::printf("archive: ours %.1f MB, zip's %.1f MB\n", fs::file_size(work / "ours.zip") / 1e6,
              fs::file_size(work / "theirs.zip") / 1e6);
  std::printf("%-36s %9s %9s %7s   (best of %d rounds)\n", "operation", "ours s", "theirs s",
              "ratio", rounds);
  packFloor.theirs = pack.theirs;
  unpackFloor.theirs = unpack.theirs;
  for (const Pair& pair : {pack, packFloor, unpack, unpackFloor, copy}) {
    std::printf("%-36s %9.3f %9.3f %7.2f\n", pair.name, pair.ours, pair.theirs,
                pair.ours / pair.theirs);
  }
  fs::remove_all(root);
  return 0;
}
