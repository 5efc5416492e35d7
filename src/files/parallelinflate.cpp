#include "files/parallelinflate.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <utility>

#include "platform/fileops.h"
#include "platform/regularfile.h"
#include "platform/stoprequest.h"

namespace tolvane {

namespace {

// The final stored block that ends a piece cut at a join, so that it is a
// complete deflate stream of its own: its header and EndDataSize bytes
// drawn once for the process, which the piece's output must end with.
constexpr std::size_t EndDataSize = 32;
constexpr std::size_t EndHeaderSize = 5;
constexpr std::size_t EndBlockSize = EndHeaderSize + EndDataSize;
using EndBlock = std::array<std::uint8_t, EndBlockSize>;

const EndBlock& PieceEndBlock() {
  static const EndBlock block = [] {
    EndBlock made{0x01, EndDataSize, 0x00, static_cast<std::uint8_t>(~EndDataSize & 0xFF), 0xFF};
    std::uint8_t* data = made.data() + EndHeaderSize;
    if (getrandom(data, EndDataSize, 0) != static_cast<ssize_t>(EndDataSize)) {
      std::random_device device;
      for (std::size_t i = 0; i < EndDataSize; ++i) data[i] = static_cast<std::uint8_t>(device());
    }
    return made;
  }();
  return block;
}

struct InflateWorkspace {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  InflateWorkspace() = default;
  ~InflateWorkspace() {
    if (decompressor != nullptr) libdeflate_free_decompressor(decompressor);
  }
  InflateWorkspace(const InflateWorkspace&) = delete;
  InflateWorkspace& operator=(const InflateWorkspace&) = delete;
};

// Where the first join marker in `size` bytes ends, or null. Deflate data
// hold the marker's FF rarely enough that looking for it with memchr is
// many times faster than a search for the whole marker.
const std::uint8_t* FindJoinEnd(const std::uint8_t* data, std::size_t size) {
  static_assert(JoinMarker[2] == 0xFF);
  if (size < sizeof JoinMarker) return nullptr;
  const std::uint8_t* last = data + size - sizeof JoinMarker;  // where the last marker could start
  for (const std::uint8_t* at = data; at <= last; ++at) {
    // The marker's first FF, two bytes into it.
    const void* ff = std::memchr(at + 2, 0xFF, static_cast<std::size_t>(last - at) + 1);
    if (ff == nullptr) return nullptr;
    at = static_cast<const std::uint8_t*>(ff) - 2;
    if (std::memcmp(at, JoinMarker, sizeof JoinMarker) == 0) return at + sizeof JoinMarker;
  }
  return nullptr;
}

// Inflates one piece: `input` holds `size` bytes and room for the final
// block added after a piece cut at a join, `output` room for `outputCap`
// bytes and that block's data. The last piece may be followed by bytes the
// stream does not use. A cut piece must end exactly where the added block
// does, its output must end with the block's data, which are then not
// counted, and not with the whole block: a stored block of the archive open
// across the cut copies the added one as data, header and all (a real piece
// whose own data end that way only goes the plain way).
bool InflatePiece(libdeflate_decompressor* decompressor, std::uint8_t* input, std::size_t size,
                  bool last, std::uint8_t* output, std::size_t outputCap, std::size_t& produced) {
  if (decompressor == nullptr) return false;
  const EndBlock& end = PieceEndBlock();
  std::size_t total = size;
  if (!last) {
    std::memcpy(input + size, end.data(), EndBlockSize);
    total += EndBlockSize;
    outputCap += EndDataSize;
  }
  std::size_t used = 0;
  libdeflate_result result = libdeflate_deflate_decompress_ex(decompressor, input, total, output,
                                                              outputCap, &used, &produced);
  if (result != LIBDEFLATE_SUCCESS) return false;
  if (last) return used <= total;
  if (used != total || produced < EndDataSize ||
      std::memcmp(output + produced - EndDataSize, end.data() + EndHeaderSize, EndDataSize) != 0) {
    return false;
  }
  if (produced >= EndBlockSize &&
      std::memcmp(output + produced - EndBlockSize, end.data(), EndHeaderSize) == 0) {
    return false;
  }
  produced -= EndDataSize;
  return true;
}

}  // namespace

// How much more of a member's data is read at a time while looking for
// the next join.
constexpr std::size_t ReadStep = std::size_t{512} << 10;
// A piece that failed is put together again with at most this many of the
// pieces after it (a cut where there was no join is rare: four bytes in
// stored data, or by chance in coded data); beyond that the member is read
// the plain way.
constexpr int MaxMerged = 4;
// The most pieces of one member whose writing has been handed on and not
// yet seen done.
constexpr std::size_t MaxPendingWrites = 4;

struct ParallelInflate::Piece {
  Buffer input;                // room for a piece's input and a final block
  std::size_t inputStart = 0;  // where in it the piece's data begin
  std::size_t inputSize = 0;
  std::uint8_t* Input() const { return input.get() + inputStart; }
  int readFd = -1;  // when the worker is to read the input from here
  std::uint64_t readOffset = 0;
  Sink sink;  // where the worker writes the output, if anywhere
  Buffer output;  // room for a piece's output and the final block's data
  std::size_t outputCap = 0;
  bool last = false;
  // Filled by the worker.
  bool ok = false;
  std::size_t produced = 0;
  std::uint32_t crc = 0;
};

ParallelInflate::ParallelInflate(unsigned threads, int archiveFd, InflateLimits limits)
    : archiveFd_(archiveFd),
      limits_(limits),
      mergeDecompressor_(libdeflate_alloc_decompressor(), libdeflate_free_decompressor),
      window_(
          std::clamp<std::size_t>(2 * std::size_t{threads} + 2, 2,
                                  InflateWindowBytes / (limits.pieceInput + limits.pieceOutput))),
      pool_(threads) {}

void UnmapBuffer::operator()(std::uint8_t* bytes) const {
  if (bytes != nullptr) munmap(bytes, size);
}

ParallelInflate::Buffer ParallelInflate::MapBuffer(std::size_t size) {
  void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes == MAP_FAILED) throw std::bad_alloc();
  // Only advice: without huge pages the buffer works the same.
  (void)madvise(bytes, size, MADV_HUGEPAGE);
  return Buffer(static_cast<std::uint8_t*>(bytes), UnmapBuffer{size});
}

ParallelInflate::Buffer ParallelInflate::InputBuffer() {
  if (spareInputs_.empty()) return MapBuffer(limits_.pieceInput + EndBlockSize);
  Buffer buffer = std::move(spareInputs_.back());
  spareInputs_.pop_back();
  return buffer;
}

ParallelInflate::Buffer ParallelInflate::OutputBuffer() {
  if (spareOutputs_.empty()) return MapBuffer(limits_.pieceOutput + EndDataSize);
  Buffer buffer = std::move(spareOutputs_.back());
  spareOutputs_.pop_back();
  return buffer;
}

bool ParallelInflate::InflatesWhole(const InflateMember& member) const {
  return member.compressedSize <= limits_.pieceInput &&
         member.uncompressedSize <= limits_.pieceOutput;
}

void ParallelInflate::Add(const InflateMember& member, Sink sink) {
  Member added;
  added.id = nextId_++;
  added.data = member;
  if (sink != nullptr && InflatesWhole(member)) {
    added.sink = std::move(sink);
    added.sinks = true;
  }
  members_.push_back(std::move(added));
  Pump();
}

bool ParallelInflate::WantsMore() const {
  if (jobs_.size() >= window_ || members_.size() >= 4 * window_) return false;
  return std::all_of(members_.begin(), members_.end(),
                     [](const Member& member) { return member.planDone; });
}

void ParallelInflate::Pump() {
  while (jobs_.size() < window_) {
    auto member = std::find_if(members_.begin(), members_.end(),
                               [](const Member& m) { return !m.planDone; });
    if (member == members_.end()) return;
    PlanPiece(*member);
  }
}

void ParallelInflate::PlanPiece(Member& member) {
  const InflateMember& data = member.data;
  // Taken as done, with no piece more: Take then leaves it to the plain way.
  auto givePlain = [&member] {
    member.planDone = true;
    member.carry = nullptr;
  };
  // Small enough to be inflated whole: one piece, which must come to the
  // member's size exactly.
  if (member.planned == 0 && member.carry == nullptr && InflatesWhole(data)) {
    // The worker reads the data itself.
    member.planned = data.compressedSize;
    member.planDone = true;
    Submit(member, InputBuffer(), 0, static_cast<std::size_t>(data.compressedSize), true,
           static_cast<std::size_t>(data.uncompressedSize), data.offset);
    return;
  }

  if (member.carry == nullptr) member.carry = InputBuffer();
  for (;;) {
    std::uint8_t* const carried = member.carry.get() + member.carryStart;
    const std::uint64_t read = member.planned + member.carried;
    const bool atEnd = read == data.compressedSize;
    // The first join after what was searched (its last three bytes may
    // begin one) that gives a piece of the least size at least.
    std::size_t from = member.searched < 3 ? 0 : member.searched - 3;
    from =
        std::max(from, limits_.minPieceInput - std::min(limits_.minPieceInput, sizeof JoinMarker));
    const std::uint8_t* found =
        from < member.carried ? FindJoinEnd(carried + from, member.carried - from) : nullptr;
    member.searched = member.carried;
    if (found != nullptr) {
      const std::size_t cut = static_cast<std::size_t>(found - carried);
      if (!(atEnd && cut == member.carried)) {
        // The smaller side is copied, the piece or what follows it, so
        // that a member with a join every few bytes costs no more than
        // one with a few joins.
        Buffer fresh = InputBuffer();
        Buffer input;
        std::size_t inputStart = 0;
        if (member.carried - cut <= cut) {
          std::memcpy(fresh.get(), carried + cut, member.carried - cut);
          input = std::exchange(member.carry, std::move(fresh));
          inputStart = member.carryStart;
          member.carryStart = 0;
        } else {
          std::memcpy(fresh.get(), carried, cut);
          input = std::move(fresh);
          member.carryStart += cut;
        }
        member.carried -= cut;
        member.searched = 0;
        member.planned += cut;
        Submit(member, std::move(input), inputStart, cut, false, limits_.pieceOutput);
        return;
      }
    }
    if (atEnd) {
      const std::size_t size = member.carried;
      const std::size_t inputStart = member.carryStart;
      member.planned = data.compressedSize;
      member.planDone = true;
      member.carried = 0;
      member.carryStart = 0;
      Submit(member, std::move(member.carry), inputStart, size, true, limits_.pieceOutput);
      return;
    }
    // No join within the most a piece may take: not data this way can cut.
    if (member.carried == limits_.pieceInput) {
      givePlain();
      return;
    }
    // Room to read at the buffer's end; what was carried over moves to its
    // start only when it is full, and all of it then goes into the next
    // piece, so nothing moves twice.
    if (member.carryStart + member.carried == limits_.pieceInput) {
      std::memmove(member.carry.get(), carried, member.carried);
      member.carryStart = 0;
    }
    std::uint8_t* const end = member.carry.get() + member.carryStart + member.carried;
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({ReadStep, limits_.pieceInput - member.carryStart - member.carried,
                                 data.compressedSize - read}));
    if (!ReadFullyAt(archiveFd_, end, want, data.offset + read)) {
      givePlain();
      return;
    }
    member.carried += want;
  }
}

void ParallelInflate::Submit(Member& member, Buffer input, std::size_t inputStart, std::size_t size,
                             bool last, std::size_t outputCap,
                             std::optional<std::uint64_t> readOffset) {
  auto piece = std::make_shared<Piece>();
  piece->input = std::move(input);
  piece->inputStart = inputStart;
  piece->inputSize = size;
  piece->output = OutputBuffer();
  piece->outputCap = outputCap;
  piece->last = last;
  if (readOffset) {
    piece->readFd = archiveFd_;
    piece->readOffset = *readOffset;
  }
  if (last) piece->sink = std::move(member.sink);
  auto ticket = pool_.Submit([piece] {
    thread_local InflateWorkspace workspace;
    if (piece->readFd >= 0 &&
        !ReadFullyAt(piece->readFd, piece->input.get(), piece->inputSize, piece->readOffset)) {
      return;
    }
    piece->ok = InflatePiece(workspace.decompressor, piece->Input(), piece->inputSize, piece->last,
                             piece->output.get(), piece->outputCap, piece->produced);
    if (piece->ok) {
      piece->crc =
          static_cast<std::uint32_t>(libdeflate_crc32(0, piece->output.get(), piece->produced));
      if (piece->sink) piece->ok = piece->sink(piece->output.get(), piece->produced);
    }
    piece->sink = nullptr;
  });
  jobs_.push_back(Job{member.id, last, std::move(ticket), std::move(piece)});
}

bool ParallelInflate::Take(int outFd) {
  const std::uint64_t id = members_.front().id;
  const InflateMember data = members_.front().data;
  // A member with a sink is inflated whole: its one piece wrote its data.
  const bool sunk = members_.front().sinks;
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  // The next piece of this member, waited for; false when there is none
  // (the member turned to the plain way).
  auto nextPiece = [&](Job& job) {
    Pump();
    if (jobs_.empty() || jobs_.front().member != id) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    job.ticket->Wait();
    return true;
  };
  // The pieces' data are written by the workers, each at its offset, ahead
  // of the work waiting; this thread goes on taking the next pieces.
  struct PieceWrite {
    std::shared_ptr<WorkTicket> ticket;
    std::shared_ptr<Piece> piece;
    std::shared_ptr<bool> done;
  };
  std::deque<PieceWrite> writes;
  bool ok = true;
  auto finishOldestWrite = [&] {
    PieceWrite& oldest = writes.front();
    oldest.ticket->Wait();
    ok = ok && *oldest.done;
    spareOutputs_.push_back(std::move(oldest.piece->output));
    writes.pop_front();
  };
  // Whole only once its last piece is in: a member turned to the plain way
  // before it has none.
  bool complete = false;
  Job job;
  // A stop leaves the pieces to come unwaited for (the workers no longer
  // run them); the member is then not whole.
  while (ok && !StopRequested() && nextPiece(job)) {
    Piece& piece = *job.piece;
    bool last = job.last;
    if (!piece.ok && !last) {
      // Perhaps a cut that was no join: the piece together with the next
      // ones, up to a cut that holds.
      std::vector<std::uint8_t> merged(piece.Input(), piece.Input() + piece.inputSize);
      Job more;
      for (int merges = 0; !piece.ok && !last && merges < MaxMerged && nextPiece(more); ++merges) {
        merged.insert(merged.end(), more.piece->Input(),
                      more.piece->Input() + more.piece->inputSize);
        last = more.last;
        spareInputs_.push_back(std::move(more.piece->input));
        spareOutputs_.push_back(std::move(more.piece->output));
        std::size_t size = merged.size();
        merged.resize(size + EndBlockSize);
        piece.ok = InflatePiece(mergeDecompressor_.get(), merged.data(), size, last,
                                piece.output.get(), limits_.pieceOutput, piece.produced);
        merged.resize(size);
      }
      if (piece.ok) {
        piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, piece.output.get(), piece.produced));
      }
    }
    spareInputs_.push_back(std::move(piece.input));
    ok = piece.ok && piece.produced <= data.uncompressedSize - written;
    if (ok && !sunk && piece.produced > 0) {
      // A few writes at a time, so that the buffers they hold stay few.
      if (writes.size() >= MaxPendingWrites) finishOldestWrite();
      auto done = std::make_shared<bool>(false);
      auto ticket = pool_.SubmitFirst([piece = job.piece, done, outFd, offset = written] {
        *done = WriteAllAt(outFd, piece->output.get(), piece->produced, offset) == 0;
      });
      writes.push_back(PieceWrite{std::move(ticket), std::move(job.piece), std::move(done)});
    } else {
      spareOutputs_.push_back(std::move(piece.output));
    }
    if (ok) {
      crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.produced));
      written += piece.produced;
    }
    if (last) {
      complete = true;
      break;
    }
  }
  while (!writes.empty()) finishOldestWrite();
  // The pieces of this member still at work are not waited for; their
  // buffers go with them.
  while (!jobs_.empty() && jobs_.front().member == id) jobs_.pop_front();
  members_.pop_front();
  Pump();
  return ok && complete && written == data.uncompressedSize && crc == data.crc;
}

}  // namespace tolvane
