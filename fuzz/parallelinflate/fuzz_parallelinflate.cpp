// Differential: arbitrary bytes taken as an archive; each deflated member
// is inflated by ParallelInflate, cut into small pieces, and by zlib
// streaming, as the plain reading does. Whenever the pieces give a member
// as whole, zlib must give the same bytes and accept the member too: the
// pieces may fall back to the plain reading, never read differently.
//
// A member's declared CRC-32 is rarely right in a fuzzed archive, so each
// member is also tried a second time declaring the size and CRC-32 of
// whatever the pieces wrote the first time: a misreading cannot hide
// behind a CRC the fuzzer could not forge.
#include <sys/mman.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/archivecursor.h"
#include "files/parallelinflate.h"

namespace {

// Pieces this small cut the members a fuzzer makes.
constexpr tolvane::InflateLimits SmallPieces{256, 4096, 16};
constexpr int MaxMembers = 8;
constexpr std::uint64_t MaxDeclared = 1 << 20;

// A descriptor holding bytes in memory.
struct MemoryFile {
  int fd = memfd_create("fuzz", 0);
  ~MemoryFile() {
    if (fd >= 0) close(fd);
  }
  void Fill(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd, 0) != 0) __builtin_trap();
    for (std::size_t at = 0; at < size;) {
      ssize_t n = pwrite(fd, data + at, size - at, static_cast<off_t>(at));
      if (n <= 0) __builtin_trap();
      at += static_cast<std::size_t>(n);
    }
  }
  std::string Contents() const {
    std::string out;
    char buffer[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd, buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
};

// The plain reading, written here apart from the unpacking code: zlib
// inflating the member's data as one stream, not a byte past the declared
// size; the bytes when the stream ends with the declared size and CRC-32.
std::optional<std::string> ZlibReading(int fd, const tolvane::InflateMember& member) {
  std::vector<std::uint8_t> in(member.compressedSize);
  if (pread(fd, in.data(), in.size(), static_cast<off_t>(member.offset)) !=
      static_cast<ssize_t>(in.size()))
    return std::nullopt;
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<char> buffer(16384);
  stream.next_in = in.data();
  stream.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (out.size() > member.uncompressedSize) status = Z_DATA_ERROR;
    if (status == Z_BUF_ERROR) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END || out.size() != member.uncompressedSize) return std::nullopt;
  if (crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) !=
      member.crc)
    return std::nullopt;
  return out;
}

// Inflates the member in pieces into `out`; true when they give it whole.
// One inflater serves every run (each takes every member it adds), so
// that its workers are not made again for each.
bool PiecesReading(int fd, const tolvane::InflateMember& member, MemoryFile& out) {
  static tolvane::ParallelInflate inflater(2, fd, SmallPieces);
  if (ftruncate(out.fd, 0) != 0) __builtin_trap();
  inflater.Add(member);
  return inflater.Take(out.fd);
}

void Compare(int fd, const tolvane::InflateMember& member, MemoryFile& out) {
  if (!PiecesReading(fd, member, out)) return;
  std::optional<std::string> plain = ZlibReading(fd, member);
  if (!plain || *plain != out.Contents()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile archive;
  static MemoryFile out;
  archive.Fill(data, size);
  unzFile zip = tolvane::OpenArchiveOnDescriptor(archive.fd);
  if (zip == nullptr) return 0;
  int members = 0;
  for (int step = unzGoToFirstFile(zip); step == UNZ_OK && members < MaxMembers;
       step = unzGoToNextFile(zip), ++members) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    int method = 0;
    int level = 0;
    if ((info.flag & 1) != 0 || unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) continue;
    tolvane::InflateMember member{unzGetCurrentFileZStreamPos64(zip), info.compressed_size,
                                  info.uncompressed_size, static_cast<std::uint32_t>(info.crc)};
    unzCloseCurrentFile(zip);
    if (method != Z_DEFLATED || member.compressedSize == 0 ||
        member.offset + member.compressedSize > size || member.uncompressedSize > MaxDeclared)
      continue;
    Compare(archive.fd, member, out);
    // Again, declaring what the pieces wrote.
    std::string written = out.Contents();
    member.uncompressedSize = written.size();
    member.crc = static_cast<std::uint32_t>(crc32(
        0L, reinterpret_cast<const Bytef*>(written.data()), static_cast<uInt>(written.size())));
    Compare(archive.fd, member, out);
  }
  unzClose(zip);
  return 0;
}
