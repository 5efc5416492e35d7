// Deflating the files of an archive on the worker threads. Each member's
// data are cut into chunks of a fixed size, whatever the number of
// threads, and each chunk is deflated on its own; the chunks of one member
// join into one deflate stream, so the same files give the same archive
// bytes with one thread or many.
//
// A chunk is deflated without the data before it (libdeflate works on
// whole buffers) and ends, unless it is its member's last, with its final
// block turned into an ordinary one and an empty stored block that brings
// it to a byte boundary - the marker a deflate sync flush writes. The next
// chunk's blocks then follow byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "files/workerpool.h"
#include "platform/regularfile.h"

namespace tolvane {

// The uncompressed size of every chunk but a member's last.
inline constexpr std::size_t DeflateChunkSize = std::size_t{4} << 20;
// The bytes a chunk that is not its member's last ends with: an empty
// stored block's length and its complement (after the block's header
// bits). Unpacking cuts large members after them.
inline constexpr std::uint8_t JoinMarker[] = {0x00, 0x00, 0xFF, 0xFF};
// libdeflate's level 6: archives a little smaller than zip -6 writes.
inline constexpr int DeflateLevel = 6;
// What the chunks waiting to be written may hold together, at most.
inline constexpr std::size_t DeflateWindowBytes = std::size_t{96} << 20;

struct DeflatedChunk {
  bool readFailed = false;     // the file ended or failed before the chunk's end
  bool deflateFailed = false;  // no deflate data could be made
  std::vector<std::uint8_t> data;
  std::uint32_t crc = 0;   // CRC-32 of the chunk's uncompressed bytes
  std::uint64_t size = 0;  // its uncompressed size
  // For a member's first chunk: 1 when zlib's deflate would call the
  // member text, else 0 (the zip header's internal attributes carry it).
  int textFlag = 0;
};

// Deflates `size` bytes into `out`; when `last` is false the data end at a
// byte boundary without a final block, ready for the next chunk's data.
// Runs on any thread; each thread keeps its own compressor.
[[nodiscard]] bool DeflateChunk(const std::uint8_t* data, std::size_t size, bool last,
                                std::vector<std::uint8_t>& out);

// What zlib's deflate, at the default level, says of data whose first
// bytes are `head` (all of them when they are the whole file): text (1) or
// binary (0). zlib looks at the bytes its first block covers, which only
// zlib knows exactly; when the head does not settle it, the first bytes of
// `fd` are deflated with zlib to see.
[[nodiscard]] int DeflateTextFlag(const std::uint8_t* head, std::size_t headSize,
                                  std::uint64_t fileSize, int fd);

class ParallelDeflate {
 public:
  explicit ParallelDeflate(unsigned threads);

  // The number of chunks a member of `size` bytes is cut into (one for an
  // empty file).
  static std::uint64_t ChunkCount(std::uint64_t size);

  // Queues the data of one member: the first `size` bytes of `input`.
  void Add(std::shared_ptr<OpenFile> input, std::uint64_t size);
  // True when all the data added are at work and there is room for more.
  [[nodiscard]] bool WantsMore() const;
  // The next chunk, in the order the members were added; waits for it.
  DeflatedChunk Next();

 private:
  void Pump();

  struct Member {
    std::shared_ptr<OpenFile> input;  // closed when the last chunk reading it is done
    std::uint64_t size = 0;
    std::uint64_t chunksQueued = 0;
  };
  struct Job {
    std::shared_ptr<WorkTicket> ticket;
    std::shared_ptr<DeflatedChunk> result;
  };
  std::deque<Member> members_;  // members with chunks not yet at work
  std::deque<Job> jobs_;        // chunks at work or waiting to be taken, in order
  std::size_t window_;
  WorkerPool pool_;  // declared last: its threads end before the jobs go
};

}  // namespace tolvane
