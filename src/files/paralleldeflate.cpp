#include "files/paralleldeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/regularfile.h"

namespace tolvane {

namespace {

// Where the blocks of one deflated chunk are scanned; the inflated bytes
// themselves are not needed.
constexpr std::size_t ScanOutputSize = std::size_t{256} << 10;

// What each worker keeps between chunks.
struct DeflateWorkspace {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(DeflateLevel);
  z_stream scan{};
  bool scanReady = false;
  std::unique_ptr<std::uint8_t[]> scanOutput;
  std::unique_ptr<std::uint8_t[]> input;

  DeflateWorkspace() { scanReady = inflateInit2(&scan, -MAX_WBITS) == Z_OK; }
  ~DeflateWorkspace() {
    if (compressor != nullptr) libdeflate_free_compressor(compressor);
    if (scanReady) inflateEnd(&scan);
  }
  DeflateWorkspace(const DeflateWorkspace&) = delete;
  DeflateWorkspace& operator=(const DeflateWorkspace&) = delete;
};

DeflateWorkspace& ThisThreadsWorkspace() {
  thread_local DeflateWorkspace workspace;
  return workspace;
}

// Turns a complete deflate stream into one that continues: its final
// block loses the final bit, and an empty stored block after it ends the
// data at a byte boundary. zlib's inflate, stopping at each block
// boundary, tells where the final block starts and ends (in bits).
bool EndWithoutFinalBlock(DeflateWorkspace& workspace, std::vector<std::uint8_t>& out) {
  if (!workspace.scanReady || inflateReset(&workspace.scan) != Z_OK) return false;
  if (workspace.scanOutput == nullptr) workspace.scanOutput.reset(new std::uint8_t[ScanOutputSize]);
  z_stream& scan = workspace.scan;
  scan.next_in = out.data();
  scan.avail_in = static_cast<uInt>(out.size());
  scan.avail_out = 0;
  std::uint64_t previousEnd = 0;
  std::uint64_t finalStart = 0;
  std::uint64_t finalEnd = 0;
  for (;;) {
    if (scan.avail_out == 0) {
      scan.next_out = workspace.scanOutput.get();
      scan.avail_out = static_cast<uInt>(ScanOutputSize);
    }
    if (inflate(&scan, Z_BLOCK) != Z_OK) return false;
    // Bit 128: just after a block's end; bit 64: that block was the final
    // one; the low bits: the bits of the last byte read not yet used.
    if ((scan.data_type & 128) != 0) {
      std::uint64_t at = 8 * static_cast<std::uint64_t>(scan.total_in) - (scan.data_type & 7);
      if ((scan.data_type & 64) != 0) {
        finalStart = previousEnd;
        finalEnd = at;
        break;
      }
      previousEnd = at;
    }
  }
  if ((finalEnd + 7) / 8 != out.size()) return false;
  if (((out[finalStart / 8] >> (finalStart % 8)) & 1) == 0) return false;
  out[finalStart / 8] = static_cast<std::uint8_t>(out[finalStart / 8] & ~(1u << (finalStart % 8)));
  // Three zero bits (not final, stored), zeros to the byte's end, then
  // the stored block's length 0 and its complement.
  if (finalEnd % 8 != 0) {
    out[finalEnd / 8] = static_cast<std::uint8_t>(out[finalEnd / 8] & ((1u << (finalEnd % 8)) - 1));
  }
  out.resize((finalEnd + 3 + 7) / 8, 0);
  out.insert(out.end(), std::begin(JoinMarker), std::end(JoinMarker));
  return true;
}

// zlib's classes of bytes for its text test: any byte of the first block
// from the first class makes the data binary; else any of the second
// makes them text.
bool IsNonText(std::uint8_t byte) {
  return byte <= 6 || (byte >= 14 && byte <= 25) || (byte >= 28 && byte <= 31);
}
bool IsText(std::uint8_t byte) {
  return byte == 9 || byte == 10 || byte == 13 || byte >= 32;
}

// zlib's first block holds at least this many symbols' worth of input
// (its symbol buffer at the default memory level, less one), at most this
// many times the longest match.
constexpr std::size_t FirstBlockSymbols = 16383;
constexpr std::size_t LongestMatch = 258;

// Deflates the file's first bytes with zlib as the plain packer did,
// until zlib has judged its first block.
int ZlibTextFlag(int fd, std::uint64_t fileSize) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return 0;
  }
  constexpr std::size_t piece = std::size_t{64} << 10;
  std::vector<std::uint8_t> in(piece);
  std::vector<std::uint8_t> out(piece);
  std::uint64_t offset = 0;
  int flag = 0;
  while (stream.data_type == Z_UNKNOWN) {
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, fileSize - offset));
    if (!ReadFullyAt(fd, in.data(), length, offset)) break;
    offset += length;
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(length);
    int flush = offset == fileSize ? Z_FINISH : Z_NO_FLUSH;
    int status;
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, flush);
    } while (status == Z_OK && stream.avail_out == 0 && stream.data_type == Z_UNKNOWN);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    if (flush == Z_FINISH) break;
  }
  flag = stream.data_type == Z_TEXT ? 1 : 0;
  deflateEnd(&stream);
  return flag;
}

}  // namespace

int DeflateTextFlag(const std::uint8_t* head, std::size_t headSize, std::uint64_t fileSize,
                    int fd) {
  std::size_t sure = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, FirstBlockSymbols));
  sure = std::min(sure, headSize);
  bool text = false;
  for (std::size_t i = 0; i < sure; ++i) {
    if (IsNonText(head[i])) return 0;
    text = text || IsText(head[i]);
  }
  // A file this short is one block.
  if (fileSize <= FirstBlockSymbols && sure == fileSize) return text ? 1 : 0;
  // Text so far: it stays text when no binary byte follows anywhere the
  // first block may reach.
  std::uint64_t reach = std::min<std::uint64_t>(fileSize, FirstBlockSymbols * LongestMatch);
  if (text && headSize >= reach) {
    bool clean = true;
    for (std::size_t i = sure; i < reach && clean; ++i) clean = !IsNonText(head[i]);
    if (clean) return 1;
  }
  return ZlibTextFlag(fd, fileSize);
}

bool DeflateChunk(const std::uint8_t* data, std::size_t size, bool last,
                  std::vector<std::uint8_t>& out) {
  DeflateWorkspace& workspace = ThisThreadsWorkspace();
  if (workspace.compressor == nullptr) return false;
  std::size_t bound = libdeflate_deflate_compress_bound(workspace.compressor, size);
  out.resize(bound);
  std::size_t made = libdeflate_deflate_compress(workspace.compressor, data, size, out.data(), bound);
  if (made == 0) return false;
  out.resize(made);
  return last || EndWithoutFinalBlock(workspace, out);
}

ParallelDeflate::ParallelDeflate(unsigned threads)
    : window_(std::clamp<std::size_t>(2 * std::size_t{threads} + 2, 2,
                                      DeflateWindowBytes / (2 * DeflateChunkSize))),
      pool_(threads) {}

std::uint64_t ParallelDeflate::ChunkCount(std::uint64_t size) {
  return size == 0 ? 1 : (size + DeflateChunkSize - 1) / DeflateChunkSize;
}

void ParallelDeflate::Add(std::shared_ptr<OpenFile> input, std::uint64_t size) {
  members_.push_back(Member{std::move(input), size, 0});
  Pump();
}

bool ParallelDeflate::WantsMore() const {
  return members_.empty() && jobs_.size() < window_;
}

DeflatedChunk ParallelDeflate::Next() {
  Pump();
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  job.ticket->Wait();
  Pump();
  return std::move(*job.result);
}

void ParallelDeflate::Pump() {
  while (jobs_.size() < window_ && !members_.empty()) {
    Member& member = members_.front();
    std::uint64_t count = ChunkCount(member.size);
    std::uint64_t offset = member.chunksQueued * DeflateChunkSize;
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(
        DeflateChunkSize, member.size - std::min(member.size, offset)));
    bool last = ++member.chunksQueued == count;
    auto result = std::make_shared<DeflatedChunk>();
    std::shared_ptr<OpenFile> input = member.input;
    const std::uint64_t size = member.size;
    if (last) members_.pop_front();  // `member` is gone from here on
    auto ticket = pool_.Submit([input, offset, length, last, size, result] {
      DeflateWorkspace& workspace = ThisThreadsWorkspace();
      if (workspace.input == nullptr) workspace.input.reset(new std::uint8_t[DeflateChunkSize]);
      result->size = length;
      if (!ReadFullyAt(input->fd(), workspace.input.get(), length, offset)) {
        result->readFailed = true;
        return;
      }
      result->crc = static_cast<std::uint32_t>(libdeflate_crc32(0, workspace.input.get(), length));
      if (offset == 0) {
        result->textFlag = DeflateTextFlag(workspace.input.get(), length, size, input->fd());
      }
      result->deflateFailed = !DeflateChunk(workspace.input.get(), length, last, result->data);
    });
    jobs_.push_back(Job{std::move(ticket), std::move(result)});
  }
}

}  // namespace tolvane
