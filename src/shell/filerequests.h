// CompressFile, UncompressFile, MoveFile, CopyFile and DeleteFile as the
// shell takes them from the area: the text gathered and split here, its
// strings handed to the file services as plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "log/log.h"
#include "messaging/message.h"
#include "messaging/messagearea.h"
#include "shell/requestprogress.h"

namespace tolvane {

// The buffer a file-service request's text is gathered into.
inline constexpr std::size_t FileRequestTextCapacity = 555;

// Splits the text of a file-service request named `operation` ("compress",
// "uncompress", "move", "copy" or "delete") into `strings`. When it was not
// gathered whole (`gathered` non-zero) or holds too few strings, logs
// "Error %d unpacking <operation> files message  Serial=%d" and returns
// false.
bool UnpackFileRequestText(const char* operation, int gathered, std::string_view text,
                           std::int32_t serial, std::span<std::string_view> strings,
                           RunningLog& log);

// Each takes the request's first piece, already taken from the queue,
// gathers the rest, and returns what the file service returned, or its
// code of a text that could not be unpacked (-1, -11 for UncompressFile).
// `progress`, when given, learns what the request works on before the work
// begins.
int CompressFilesRequest(CMessageArea& area, CMessage& request, RunningLog& log,
                         RequestProgress* progress = nullptr);
int UncompressFilesRequest(CMessageArea& area, CMessage& request, RunningLog& log,
                           RequestProgress* progress = nullptr);
// `kind`: 'M' (MoveFile), 'C' (CopyFile) or 'D' (DeleteFile).
int FileOperationRequest(char kind, CMessageArea& area, CMessage& request, RunningLog& log,
                         RequestProgress* progress = nullptr);

}  // namespace tolvane
