#include "control/controlfile_subs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/regularfile.h"

namespace tolvane {

namespace {

constexpr std::string_view VersionPrefix = "Version";
constexpr std::string_view SectionStart = "Network";
constexpr std::string_view ChecksumPrefix = "Checksum";

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// "Checksum %X": blanks after the word, an optional 0x, then hexadecimal
// digits; text after them is ignored. Empty when no number follows or it
// does not fit in 32 bits.
std::optional<std::uint32_t> ReadChecksumLine(std::string_view line) {
  std::string_view rest = line.substr(ChecksumPrefix.size());
  std::size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  if (i + 2 < rest.size() && rest[i] == '0' && (rest[i + 1] == 'x' || rest[i + 1] == 'X') &&
      HexDigitValue(rest[i + 2]) >= 0)
    i += 2;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < rest.size() && HexDigitValue(rest[i]) >= 0; ++i, ++digits) {
    value = (value << 4) | static_cast<std::uint64_t>(HexDigitValue(rest[i]));
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool RunCipher(const ControlKey& key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
               bool encrypt) {
  if (in.size() % ControlBlockSize != 0 || out.size() != in.size()) return false;
  if (in.empty()) return true;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr,
                        encrypt ? 1 : 0) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  // The network section is small; one update call per block keeps the
  // length arithmetic within int without a special case.
  for (std::size_t offset = 0; offset < in.size(); offset += ControlBlockSize) {
    int written = 0;
    if (EVP_CipherUpdate(context.get(), out.data() + offset, &written, in.data() + offset,
                         static_cast<int>(ControlBlockSize)) != 1 ||
        written != static_cast<int>(ControlBlockSize))
      return false;
  }
  int tail = 0;
  std::uint8_t rest[ControlBlockSize];
  if (EVP_CipherFinal_ex(context.get(), rest, &tail) != 1 || tail != 0) return false;
  return true;
}

// A byte buffer wiped before it is released, on every path.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  ~WipedBytes() { WipeControlBytes(bytes_.data(), bytes_.size()); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  std::vector<std::uint8_t>& get() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

ControlLines Failure(ControlLoadResult result, std::string cause = {}) {
  ControlLines failed;
  failed.result = result;
  failed.cause = std::move(cause);
  return failed;
}

std::string SystemErrorText(int error) {
  return std::generic_category().message(error);
}

}  // namespace

void WipeControlBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void WipeControlString(std::string& text) {
  // The whole capacity: shorter texts may have left bytes behind it.
  if (text.capacity() > 0) WipeControlBytes(text.data(), text.capacity());
  text.clear();
}

ControlLines::~ControlLines() {
  Wipe();
}

ControlLines& ControlLines::operator=(ControlLines&& other) noexcept {
  if (this != &other) {
    Wipe();
    result = other.result;
    cause = std::move(other.cause);
    lines = std::move(other.lines);
    networkStart = other.networkStart;
    networkCount = other.networkCount;
  }
  return *this;
}

void ControlLines::Wipe() {
  for (std::string& line : lines) WipeControlString(line);
  lines.clear();
}

std::vector<std::string> SplitControlFileLines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) end = content.size();
    std::size_t length = end - start;
    if (end < content.size() && length > 0 && content[end - 1] == '\r') --length;
    lines.emplace_back(content.substr(start, length));
    start = next;
  }
  return lines;
}

ControlKey DeriveControlKey(std::string_view initialComment) {
  ControlKey key{};
  if (initialComment.empty()) return key;
  std::uint8_t text[ControlKeySize];
  for (std::size_t i = 0; i < ControlKeySize; ++i)
    text[i] = static_cast<std::uint8_t>(initialComment[i % initialComment.size()]);
  // Eight words of four bytes, first byte least significant, written out
  // most significant digit first: each group of four comes out reversed.
  for (std::size_t word = 0; word < ControlKeySize / 4; ++word)
    for (std::size_t j = 0; j < 4; ++j) key[4 * word + j] = text[4 * word + 3 - j];
  WipeControlBytes(text, sizeof text);
  return key;
}

bool DecryptControlBlocks(const ControlKey& key, std::span<const std::uint8_t> cipher,
                          std::span<std::uint8_t> plain) {
  return RunCipher(key, cipher, plain, false);
}

bool EncryptControlBlocks(const ControlKey& key, std::span<const std::uint8_t> plain,
                          std::span<std::uint8_t> cipher) {
  return RunCipher(key, plain, cipher, true);
}

std::uint32_t ControlChecksum(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    uInt piece = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    crc = crc32(crc, data, piece);
    data += piece;
    left -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

namespace {

// The loader proper. In plain form the Version lines stay where they are and
// the decrypted lines come back between "Network" and "EndNetwork", in the
// place of the section; otherwise they follow every plain line.
ControlLines LoadControl(std::string_view content, bool plainForm) {
  std::vector<std::string> linesIn = SplitControlFileLines(content);
  struct LinesWiper {
    std::vector<std::string>& lines;
    ~LinesWiper() {
      for (std::string& line : lines) WipeControlString(line);
    }
  } wiper{linesIn};

  std::string_view initialComment;
  for (const std::string& line : linesIn) {
    if (!line.empty()) {
      initialComment = line;
      break;
    }
  }

  std::vector<std::string> plainLines;
  std::size_t sectionAt = 0;  // where the decrypted lines go, in plain form
  bool sectionSeen = false;
  bool checksumSeen = false;
  std::uint32_t expected = 0xFFFFFFFFu;
  WipedBytes cipher(0);
  for (std::size_t i = 0; i < linesIn.size(); ++i) {
    std::string_view line = linesIn[i];
    if (line.starts_with(VersionPrefix) && !plainForm) continue;
    if (line != SectionStart) {
      plainLines.push_back(linesIn[i]);
      continue;
    }
    // A second section is outside the format: refuse the file rather than
    // guess which one holds the network.
    if (sectionSeen) return Failure(ControlLoadResult::FormatIncorrect);
    sectionSeen = true;
    if (plainForm) {
      plainLines.emplace_back(ControlPlainSectionStart);
      plainLines.emplace_back(ControlPlainSectionEnd);
    }
    sectionAt = plainLines.size() - (plainForm ? 1 : 0);
    std::size_t end = i + 1;
    std::size_t byteCount = 0;
    for (; end < linesIn.size() && !std::string_view(linesIn[end]).starts_with(ChecksumPrefix);
         ++end) {
      if (std::string_view(linesIn[end]).starts_with(VersionPrefix)) continue;
      byteCount += (linesIn[end].size() + 1) / 2;
    }
    std::vector<std::uint8_t>& bytes = cipher.get();
    bytes.assign(byteCount, 0);
    std::size_t at = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
      std::string_view body = linesIn[k];
      if (body.starts_with(VersionPrefix)) continue;
      for (std::size_t d = 0; d < body.size(); d += 2) {
        int high = HexDigitValue(body[d]);
        int low = d + 1 < body.size() ? HexDigitValue(body[d + 1]) : 0;
        // Only hexadecimal digits belong in the body.
        if (high < 0 || low < 0) return Failure(ControlLoadResult::FormatIncorrect);
        // A lone last digit is a byte by itself.
        bytes[at++] = static_cast<std::uint8_t>(d + 1 < body.size() ? (high << 4) | low : high);
      }
    }
    if (end < linesIn.size()) {
      checksumSeen = true;
      std::optional<std::uint32_t> value = ReadChecksumLine(linesIn[end]);
      if (!value) return Failure(ControlLoadResult::FormatIncorrect);
      expected = *value;
    }
    i = end;
  }

  if (!sectionSeen || !checksumSeen) return Failure(ControlLoadResult::FormatIncorrect);
  std::vector<std::uint8_t>& bytes = cipher.get();
  if (ControlChecksum(bytes) != expected) return Failure(ControlLoadResult::FormatIncorrect);
  if (bytes.size() % ControlBlockSize != 0) return Failure(ControlLoadResult::FormatIncorrect);

  ControlKey key = DeriveControlKey(initialComment);
  WipedBytes plain(bytes.size());
  bool decrypted = DecryptControlBlocks(key, bytes, plain.get());
  WipeControlBytes(key.data(), key.size());
  if (!decrypted) return Failure(ControlLoadResult::FormatIncorrect);

  // Cut the plaintext into lines up to the first zero byte; bytes after the
  // last line feed are the fill.
  const std::vector<std::uint8_t>& text = plain.get();
  std::vector<std::string_view> network;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    if (text[i] == '\n') {
      network.emplace_back(reinterpret_cast<const char*>(text.data()) + start, i - start);
      start = i + 1;
    }
  }

  // Built in place, with room for every line up front, so that no copy of
  // a decrypted line is left behind in a released buffer. The reader takes
  // the plain lines first and the decrypted ones after them.
  if (!plainForm) sectionAt = plainLines.size();
  ControlLines loaded;
  loaded.lines.reserve(plainLines.size() + network.size());
  for (std::size_t i = 0; i < sectionAt; ++i) loaded.lines.push_back(std::move(plainLines[i]));
  loaded.networkStart = loaded.lines.size();
  loaded.networkCount = network.size();
  for (std::string_view line : network) loaded.lines.emplace_back(line);
  for (std::size_t i = sectionAt; i < plainLines.size(); ++i)
    loaded.lines.push_back(std::move(plainLines[i]));
  loaded.result = ControlLoadResult::Loaded;
  return loaded;
}

ControlLines LoadControlFile(const std::string& fileName, bool plainForm) {
  std::string content;
  std::string cause;
  ControlLoadResult read = ReadControlFileContent(fileName, content, cause);
  ControlLines loaded =
      read == ControlLoadResult::Loaded ? LoadControl(content, plainForm) : Failure(read, cause);
  WipeControlString(content);
  return loaded;
}

}  // namespace

ControlLoadResult ReadControlFileContent(const std::string& fileName, std::string& content,
                                         std::string& cause) {
  OpenFile file;
  struct stat status {};
  if (int error = file.Open(fileName, &status)) {
    cause = OpenFailureText(error);
    return error == ENOENT ? ControlLoadResult::NotFound : ControlLoadResult::OpenFailed;
  }
  const std::string tooLarge = "larger than " + std::to_string(ControlFileSizeLimit) + " bytes";
  if (static_cast<std::uint64_t>(status.st_size) > ControlFileSizeLimit) {
    cause = tooLarge;
    return ControlLoadResult::OpenFailed;
  }
  // The file may grow while it is read: one byte past the limit is enough
  // to tell.
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      cause = SystemErrorText(errno);
      break;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > ControlFileSizeLimit) {
      cause = tooLarge;
      break;
    }
  }
  WipeControlBytes(buffer, sizeof buffer);
  if (cause.empty()) return ControlLoadResult::Loaded;
  WipeControlString(content);
  content.clear();
  return ControlLoadResult::OpenFailed;
}

ControlLines LoadControlLines(const std::string& fileName) {
  return LoadControlFile(fileName, false);
}

ControlLines LoadControlText(std::string_view content) {
  return LoadControl(content, false);
}

ControlLines LoadControlPlainForm(const std::string& fileName) {
  return LoadControlFile(fileName, true);
}

ControlLines LoadControlPlainFormText(std::string_view content) {
  return LoadControl(content, true);
}

}  // namespace tolvane
