// Sending an argument text as several records of one serial (the piece
// format of message.h), the other side of ReceiveArguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/privateapi.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"

namespace tolvane {

// Queues `text` as pieces of at most `pieceSize` data bytes (1 to 156),
// each a copy of `request` (receiver, sender, operation, flags, argCount)
// carrying `pieceCode`, all under one new serial, the last one marked.
// `serial` gets that serial, or 0 when the first piece was refused.
// Returns 0 when every piece was queued, otherwise Enqueue's result for the
// piece that was refused (the pieces before it stay queued).
YARROWBY_PRIVATE_API int SendArguments(CMessageArea& area, const CMessage& request,
                                       std::string_view text, std::size_t pieceSize,
                                       std::uint8_t pieceCode, std::int32_t& serial);

}  // namespace tolvane
