// The size check of a verified transfer, the same for every transport: a
// transfer that ended without an error can still have left a short file (a
// full remote disk, a server that cuts uploads, a connection closed early).
// After an upload the size the server gives for the remote file must equal
// the local file's; after a download the bytes received must equal the size
// the server stated. The check costs the transport at most one request and
// never reads a file again.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::net {

// A size that does not match: the transfer failed, with libcurl's code for
// a partial file, in either direction.
inline constexpr int kTransferSizeMismatch = 18;  // CURLE_PARTIAL_FILE

// A server that gives no size (a negative one) leaves the transfer unchecked.
inline constexpr std::int64_t kSizeUnknown = -1;

enum class TransferDirection { Upload, Download };

// The line of a download whose source went on past the size the server
// stated for it (an endless or growing file), which fails at once with
// kTransferSizeMismatch.
std::string LongerThanStatedLine(std::int64_t statedBytes);

// 0 when the sizes agree or the server gave none; kTransferSizeMismatch
// otherwise, with the line that tells it (for the caller's log) in `line`.
// localBytes: the local file's size (upload) or the bytes received
// (download); remoteBytes: the size the server gave.
[[nodiscard]] int CheckTransferSize(TransferDirection direction, std::int64_t localBytes,
                                    std::int64_t remoteBytes, std::string& line);

}  // namespace tolvane::net
