// Unpacking members whose block structure is made to cost: the join's four
// bytes everywhere. Each archive holds one member; UncompressFiles and
// `unzip -q -o` unpack it side by side, several rounds each, the best time
// of each shown with the ratio ours / theirs.
//   empty blocks   1.2 million empty stored blocks in a 10 MB member
//   full flushes   32 MB of text deflated with a full flush every 64 bytes
//   own archive    32 MB of text deflated as packing does (for comparison)
// Arguments: [rounds] [folder]; TOLVANE_FILE_THREADS sets the workers.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "files/compressfiles.h"
#include "files/uncompressfiles.h"
#include "log/log.h"
#include "stationcorpus.h"

namespace fs = std::filesystem;
using tolvane::bench::Fresh;
using tolvane::bench::Timing;

namespace {

void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A zip archive of one deflated member whose data are `raw`.
void WriteArchive(const fs::path& path, const std::string& name, const std::string& raw,
                  const std::string& content) {
  const auto crc =
      crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
  auto common = [&](std::string& out) {
    Put(out, 20, 2);
    Put(out, 0, 2);
    Put(out, 8, 2);
    Put(out, 0, 2);
    Put(out, 0x5A21, 2);
    Put(out, crc, 4);
    Put(out, raw.size(), 4);
    Put(out, content.size(), 4);
    Put(out, name.size(), 2);
    Put(out, 0, 2);
  };
  std::string archive;
  Put(archive, 0x04034b50, 4);
  common(archive);
  archive += name + raw;
  std::string central;
  Put(central, 0x02014b50, 4);
  Put(central, (3 << 8) | 20, 2);
  common(central);
  Put(central, 0, 6);  // comment length, disk, internal attributes
  Put(central, 0100644u << 16, 4);
  Put(central, 0, 4);
  central += name;
  const std::size_t centralOffset = archive.size();
  archive += central;
  Put(archive, 0x06054b50, 4);
  Put(archive, 0, 4);
  Put(archive, 1, 2);
  Put(archive, 1, 2);
  Put(archive, central.size(), 4);
  Put(archive, centralOffset, 4);
  Put(archive, 0, 2);
  std::ofstream(path, std::ios::binary) << archive;
}

std::string Text(std::size_t size) {
  std::string text;
  for (unsigned line = 0; text.size() < size; ++line) {
    text += "frame " + std::to_string(line) + " filter " + std::to_string(line % 7) + " exposure " +
            std::to_string((line * 37) % 1000) + " ms\n";
  }
  text.resize(size);
  return text;
}

// Each byte in a stored block of its own, followed by two empty ones.
void EmptyBlocks(const fs::path& path) {
  std::string raw;
  std::string content;
  const char empty[] = {0x00, 0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};
  for (unsigned i = 0; raw.size() < 10'000'000; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    raw += std::string{0x00, 0x01, 0x00, static_cast<char>(0xFE), static_cast<char>(0xFF), byte};
    raw.append(empty, sizeof empty);
    raw.append(empty, sizeof empty);
    content.push_back(byte);
  }
  raw += std::string{0x03, 0x00};  // an empty final block
  WriteArchive(path, "blocks.txt", raw, content);
}

void FullFlushes(const fs::path& path) {
  const std::string content = Text(32'000'000);
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string raw(deflateBound(&stream, content.size()) + content.size() / 64 * 8, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(raw.data());
  stream.avail_out = static_cast<uInt>(raw.size());
  for (std::size_t at = 0; at < content.size(); at += 64) {
    const std::size_t size = std::min<std::size_t>(64, content.size() - at);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + at));
    stream.avail_in = static_cast<uInt>(size);
    deflate(&stream, at + size == content.size() ? Z_FINISH : Z_FULL_FLUSH);
  }
  raw.resize(stream.total_out);
  deflateEnd(&stream);
  WriteArchive(path, "flushed.txt", raw, content);
}

double Seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "bench_blocks";
  Fresh(folder);
  const fs::path archives = folder / "archives";
  fs::create_directories(archives);
  EmptyBlocks(archives / "empty-blocks.zip");
  FullFlushes(archives / "full-flushes.zip");
  {
    Fresh(folder / "own");
    std::ofstream(folder / "own" / "own.txt", std::ios::binary) << Text(32'000'000);
    tolvane::RunningLog log;
    if (tolvane::CompressFiles((folder / "own").string(), "own.txt", archives.string(), "own.zip",
                               log) != 1) {
      std::fprintf(stderr, "packing failed\n");
      return 1;
    }
  }
  std::printf("%-14s %10s %10s %7s\n", "member", "ours s", "unzip s", "ratio");
  for (const char* name : {"empty-blocks", "full-flushes", "own"}) {
    const std::string archive = std::string(name) + ".zip";
    Timing ours;
    Timing theirs;
    for (int round = 0; round < rounds; ++round) {
      Fresh(folder / "ours");
      ours.Keep(Seconds([&] {
                  tolvane::RunningLog log;
                  int n = tolvane::UncompressFiles(archives.string(), archive,
                                                   (folder / "ours").string(), log);
                  if (n != 1 && log.LineCount() > 0)
                    std::fprintf(stderr, "%s\n", log.Line(log.LineCount() - 1).text.c_str());
                  return n == 1;
                }),
                0);
      Fresh(folder / "theirs");
      const std::string unzip =
          "unzip -q -o " + (archives / archive).string() + " -d " + (folder / "theirs").string();
      theirs.Keep(Seconds([&] { return std::system(unzip.c_str()) == 0; }), 0);
    }
    std::printf("%-14s %10.3f %10.3f %7.2f\n", name, ours.wall, theirs.wall,
                ours.wall / theirs.wall);
  }
  fs::remove_all(folder);
  return 0;
}
