/*
 * Encrypts the section between two marker lines of a text and passes the lines around it through.
 * One pass finds the markers, and the checks that follow reject a bad layout before anything is
 * encrypted. The section's lines are then joined, padded and encrypted under a key derived from
 * the first non-empty line, and written as hex with a checksum. Objects that wipe themselves hold
 * the clear text.
 */
#include "control/controlfilewrite.h"

#include <cstdio>
#include <vector>

#include "control/controlfile_subs.h"

namespace tolvane {

namespace {

// Wipes every line when it goes: the network lines are the secrets.
struct WipedLines {
  std::vector<std::string> lines;
  ~WipedLines() {
    for (std::string& line : lines) WipeControlString(line);
  }
};

// The destructor does the wiping, so the early error returns clear the joined text too.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  ~WipedBuffer() { WipeControlBytes(bytes.data(), bytes.size()); }
};

}  // namespace

bool EncryptControlPlainForm(std::string_view plainContent, std::string& fileText,
                             std::string& error) {
  WipedLines plain{SplitControlFileLines(plainContent)};
  const std::vector<std::string>& lines = plain.lines;

  // An index equal to lines.size() means the marker has not been seen.
  std::size_t start = lines.size(), end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == ControlPlainSectionStart) {
      if (start != lines.size()) {
        error = "more than one line \"Network\"";
        return false;
      }
      start = i;
    } else if (lines[i] == ControlPlainSectionEnd) {
      if (start == lines.size()) {
        error = "a line \"EndNetwork\" before the line \"Network\"";
        return false;
      }
      if (end != lines.size()) {
        error = "more than one line \"EndNetwork\"";
        return false;
      }
      end = i;
    }
  }
  if (start == lines.size()) {
    error = "no line \"Network\" starts the network section";
    return false;
  }
  if (end == lines.size()) {
    error = "no line \"EndNetwork\" ends the network section";
    return false;
  }

  // The key comes from the first line that holds a character; Tolvane reads
  // the file without complaint only when that line is a comment.
  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first >= start || !lines[first].starts_with("//")) {
    error =
        "the first line that is not empty must be a comment beginning with // "
        "(it gives the key)";
    return false;
  }

  WipedBuffer text;
  for (std::size_t i = start + 1; i < end; ++i) {
    if (lines[i].find('\0') != std::string::npos) {
      error = "network line " + std::to_string(i + 1) + " holds a zero byte";
      return false;
    }
    text.bytes.insert(text.bytes.end(), lines[i].begin(), lines[i].end());
    text.bytes.push_back('\n');
  }
  // Rounds up to whole blocks with zero bytes, which is why a line may hold none: were a block 16
  // bytes, 20 would become 35 / 16 * 16 = 32. An exact multiple, or an empty section, gains
  // nothing.
  text.bytes.resize((text.bytes.size() + ControlBlockSize - 1) / ControlBlockSize *
                    ControlBlockSize);

  ControlKey key = DeriveControlKey(lines[first]);
  std::vector<std::uint8_t> cipher(text.bytes.size());
  bool encrypted = EncryptControlBlocks(key, text.bytes, cipher);
  // Wiped before the result is tested, so a failure leaves no key behind either.
  WipeControlBytes(key.data(), key.size());
  if (!encrypted) {
    error = "the cipher failed";
    return false;
  }

  std::string out;
  for (std::size_t i = 0; i < start; ++i) out += lines[i] + "\n";
  out += "Network\n";
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t byte : cipher) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
    // Two digits a byte, so 64 digits hold 32 bytes; a shorter remainder is written after the
    // loop.
    if (hex.size() == ControlHexDigitsPerLine) {
      out += hex + "\n";
      hex.clear();
    }
  }
  if (!hex.empty()) out += hex + "\n";
  char checksum[32];
  // Taken over the encrypted bytes, padding included, not the clear text.
  std::snprintf(checksum, sizeof checksum, "Checksum %X\n", ControlChecksum(cipher));
  out += checksum;
  for (std::size_t i = end + 1; i < lines.size(); ++i) out += lines[i] + "\n";
  fileText = std::move(out);
  return true;
}

}  // namespace tolvane
