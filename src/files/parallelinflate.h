// Inflating the members of an archive on the worker threads. A member
// small enough is inflated whole in one piece of work. A larger one is cut
// where its deflate data reach a byte boundary after an empty stored block
// (the bytes 00 00 FF FF, which this program's packing writes between its
// chunks), and the pieces are inflated side by side, each on its own.
//
// Such a cut is only a guess: those four bytes may also occur inside the
// data, and a piece of another program's stream may need the data before
// it. The pieces are therefore checked in order: a piece counts only when
// it starts where the one before it ended, needed nothing before it, and
// ended at its cut - which the final block added after it proves: it
// carries bytes random to this process, and the piece's output must end
// with them, after the piece's own data. A block of the archive that runs
// across the cut would read the added block as its own data (a stored
// block copies its header too) or decode its bits as codes, and cannot
// bring forth 32 bytes it has never seen. A piece that fails is tried again together
// with the pieces after it, as when it was cut where there was no join.
// When that does not help either, or the member's size or CRC-32 do not
// come out, the member is left to the plain streaming inflate, which has
// the last word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "files/paralleldeflate.h"
#include "files/workerpool.h"

struct libdeflate_decompressor;

namespace tolvane {

// The most deflate data one piece may take, and the most it may inflate to.
inline constexpr std::size_t InflatePieceInput = DeflateChunkSize + DeflateChunkSize / 8;
inline constexpr std::size_t InflatePieceOutput = 2 * DeflateChunkSize;
// What the pieces waiting to be written may hold together, at most.
inline constexpr std::size_t InflateWindowBytes = std::size_t{128} << 20;

// The sizes of the pieces; smaller ones only let the fuzz target and the
// tests cut small members.
struct InflateLimits {
  std::size_t pieceInput = InflatePieceInput;
  std::size_t pieceOutput = InflatePieceOutput;
  // A piece takes this much deflate data at least, however close together
  // the joins lie: each piece is a hand-over to a worker, and joins every
  // few bytes must not cost one each. No chunk of this program's packing
  // comes near it (deflate gives 1 byte for 1032 at best: 4 MiB take 4 KiB
  // at least), so its archives are cut at every join.
  std::size_t minPieceInput = std::size_t{4} << 10;
};

// A deflated member: where its data lie in the archive and what they must
// come to.
struct InflateMember {
  std::uint64_t offset = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint32_t crc = 0;
};

// Gives a mapped buffer back.
struct UnmapBuffer {
  std::size_t size = 0;
  void operator()(std::uint8_t* bytes) const;
};

class ParallelInflate {
 public:
  ParallelInflate(unsigned threads, int archiveFd, InflateLimits limits = {});

  // Writes a member's data on the worker that inflated them; false when
  // they could not be written.
  using Sink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

  // Whether a member is inflated whole, in one piece of work.
  [[nodiscard]] bool InflatesWhole(const InflateMember& member) const;

  // Queues a member; members are taken in the order they were added. A
  // member inflated whole may bring a sink: its data then go there, from
  // the worker, rather than to Take's file.
  void Add(const InflateMember& member, Sink sink = nullptr);
  // True when all the members added are at work and there is room for more.
  [[nodiscard]] bool WantsMore() const;
  // Has the oldest member's data written to `outFd` (unless its sink took
  // them), at their offsets, by the workers, and checks their size and
  // CRC-32; returns once they are written. False when they could not be
  // had this way: the member must be read again the plain way (what was
  // written to `outFd` is void).
  [[nodiscard]] bool Take(int outFd);

 private:
  // A buffer of several MiB, mapped on its own and in huge pages where the
  // system gives them, so that filling it costs a few page faults rather
  // than one for every 4 KiB.
  using Buffer = std::unique_ptr<std::uint8_t[], UnmapBuffer>;
  static Buffer MapBuffer(std::size_t size);
  struct Piece;
  struct Member {
    std::uint64_t id = 0;
    InflateMember data;
    Sink sink;           // handed to the member's one piece
    bool sinks = false;  // its data go to its sink
    std::uint64_t planned = 0;  // deflate data handed to pieces so far
    Buffer carry;               // read, not yet in a piece, from carryStart on
    std::size_t carryStart = 0;
    std::size_t carried = 0;
    std::size_t searched = 0;  // how much of what is carried was looked through
    bool planDone = false;  // all its data are in pieces, or it is left to the plain way
  };
  struct Job {
    std::uint64_t member = 0;
    bool last = false;
    std::shared_ptr<WorkTicket> ticket;
    std::shared_ptr<Piece> piece;
  };

  void Pump();
  // Hands the next piece of `member` to a worker, or leaves the member to
  // the plain way when it cannot be cut.
  void PlanPiece(Member& member);
  // With `readOffset` the worker reads the input from the archive there.
  void Submit(Member& member, Buffer input, std::size_t inputStart, std::size_t size, bool last,
              std::size_t outputCap, std::optional<std::uint64_t> readOffset = std::nullopt);
  // Buffers of a piece's input (and room for a final block) and of its
  // output (and room for what that block adds), used again rather than
  // given back, so that their pages stay mapped.
  Buffer InputBuffer();
  Buffer OutputBuffer();
  std::vector<Buffer> spareInputs_;
  std::vector<Buffer> spareOutputs_;

  int archiveFd_;
  InflateLimits limits_;
  // Inflates pieces put together again, on the taking thread.
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> mergeDecompressor_;
  std::uint64_t nextId_ = 0;
  std::deque<Member> members_;  // added, not yet taken
  std::deque<Job> jobs_;        // in order of members and of their data
  std::size_t window_;
  WorkerPool pool_;  // declared last: its threads end before the jobs go
};

}  // namespace tolvane
