/*
 * Cuts the text into records queued in order; the serial read back after the first Enqueue is
 * reused for the later ones.
 */
#include "messaging/sendarguments.h"

#include <algorithm>
#include <cstring>

namespace tolvane {

int SendArguments(CMessageArea& area, const CMessage& request, std::string_view text,
                  std::size_t pieceSize, std::uint8_t pieceCode, std::int32_t& serial) {
  pieceSize = std::clamp<std::size_t>(pieceSize, 1, PieceDataCapacity);
  serial = 0;
  std::size_t at = 0;
  std::uint8_t number = 0;
  // Runs once even for an empty text, which goes out as one zero-length piece marked last.
  do {
    CMessage piece = request;
    std::memset(piece.args, 0, sizeof piece.args);
    std::size_t length = std::min(pieceSize, text.size() - at);
    piece.SetPieceHeader(number, at + length == text.size(), pieceCode,
                         static_cast<std::uint16_t>(length));
    std::memcpy(piece.PieceData(), text.data() + at, length);
    piece.serial = serial;
    if (int result = area.Enqueue(piece, serial == 0); result != 0) return result;
    serial = piece.serial;
    // Seven bits: 127 wraps to 0, which NextPiece accepts only straight after 127.
    number = static_cast<std::uint8_t>((number + 1) & 0x7F);
    at += length;
  } while (at < text.size());
  return 0;
}

}  // namespace tolvane
