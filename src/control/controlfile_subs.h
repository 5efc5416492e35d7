// The loader of TolvaneControlFile.txt: reads its lines, checks the network
// section against its checksum, decrypts it, and hands the reader one list
// of lines - the plain lines of the file, then the decrypted network lines.
// The check is all or nothing: after a failure no line of the file is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr const char* ControlFileName = "TolvaneControlFile.txt";
inline constexpr std::size_t ControlKeySize = 32;
inline constexpr std::size_t ControlBlockSize = 16;

using ControlKey = std::array<std::uint8_t, ControlKeySize>;

enum class ControlLoadResult { Loaded, NotFound, OpenFailed, FormatIncorrect };

// The outcome of LoadControlLines. The lines hold the decrypted network
// section, passwords included, so they are wiped when the object goes.
class ControlLines {
 public:
  ControlLines() = default;
  ~ControlLines();
  ControlLines(ControlLines&& other) noexcept = default;
  ControlLines& operator=(ControlLines&& other) noexcept;
  ControlLines(const ControlLines&) = delete;
  ControlLines& operator=(const ControlLines&) = delete;

  ControlLoadResult result = ControlLoadResult::FormatIncorrect;
  std::string cause;  // why the open failed, for OpenFailed
  std::vector<std::string> lines;
  // Where the decrypted network lines stand in `lines`: messages that quote
  // one of them hide its passwords.
  std::size_t networkStart = 0;
  std::size_t networkCount = 0;

 private:
  void Wipe();
};

// The largest control file that is read. A file of 64 nodes is about 19 KB;
// anything near this size is no control file, and reading on would let a
// file without end fill the memory.
inline constexpr std::size_t ControlFileSizeLimit = 1 << 20;

// Reads a whole control file (or its plain form). Only a regular file of at
// most ControlFileSizeLimit bytes is read, and nothing waits: a named pipe
// or a device is refused at once. Loaded with the content; otherwise
// NotFound or OpenFailed, with the reason in `cause` ("not a regular file",
// "larger than 1048576 bytes", or the system's text).
[[nodiscard]] ControlLoadResult ReadControlFileContent(const std::string& fileName,
                                                       std::string& content, std::string& cause);

// Opens and checks the file. NotFound when it does not exist, OpenFailed
// with the reason when it exists but cannot be read (as
// ReadControlFileContent).
[[nodiscard]] ControlLines LoadControlLines(const std::string& fileName);

// The same check on a file's whole content.
[[nodiscard]] ControlLines LoadControlText(std::string_view content);

// The plain form the setup utility reads and writes: the file's lines as
// they stand (Version lines included), with the network section's lines in
// clear between a line "Network" and a line "EndNetwork".
inline constexpr const char* ControlPlainSectionStart = "Network";
inline constexpr const char* ControlPlainSectionEnd = "EndNetwork";
[[nodiscard]] ControlLines LoadControlPlainForm(const std::string& fileName);
[[nodiscard]] ControlLines LoadControlPlainFormText(std::string_view content);

// Cuts a file's content into lines: a line feed, or a carriage return and a
// line feed, ends a line; a last line without one still counts.
std::vector<std::string> SplitControlFileLines(std::string_view content);

// The key every file carries in its initial comment: the comment repeated
// to 32 bytes, taken as eight little-endian words written out big-endian.
ControlKey DeriveControlKey(std::string_view initialComment);

// AES-256 in ECB mode, without padding, block by block. The length must be
// a whole number of 16-byte blocks and the output as long as the input;
// false otherwise or when the cipher fails.
[[nodiscard]] bool DecryptControlBlocks(const ControlKey& key, std::span<const std::uint8_t> cipher,
                                        std::span<std::uint8_t> plain);
[[nodiscard]] bool EncryptControlBlocks(const ControlKey& key, std::span<const std::uint8_t> plain,
                                        std::span<std::uint8_t> cipher);

// The checksum of the network section: zlib's CRC-32 started from 0.
std::uint32_t ControlChecksum(std::span<const std::uint8_t> bytes);

// Clears a buffer that held a key or plaintext, in a way the compiler keeps.
void WipeControlBytes(void* data, std::size_t size);
void WipeControlString(std::string& text);

}  // namespace tolvane
