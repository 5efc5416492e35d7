/*
 * Writes a message box as one line on standard error, led by a word for its icon.
 */
#include "platform/messagebox.h"

#include <cstdio>

namespace tolvane {

std::string_view MessageBoxIconName(MessageBoxIcon icon) {
  switch (icon) {
    case MessageBoxIcon::None: return "message";
    case MessageBoxIcon::Information: return "information";
    case MessageBoxIcon::Warning: return "warning";
    case MessageBoxIcon::Error: return "error";
  }
  return "message";
}

void StderrMessageBoxes::Show(std::string_view text, MessageBoxIcon icon) {
  std::string_view kind = MessageBoxIconName(icon);
  // The views need not end in NUL, so their lengths are passed as precisions.
  std::fprintf(stderr, "Tolvane %.*s: %.*s\n", static_cast<int>(kind.size()), kind.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace tolvane
