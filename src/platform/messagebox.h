// How core code shows a message box to the operator. The window shows it
// with Qt; without a window it goes to standard error and is answered OK at
// once; tests record it. Every box has the one button OK.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

enum class MessageBoxIcon { None, Information, Warning, Error };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Blocks until the operator has answered.
  virtual void Show(std::string_view text, MessageBoxIcon icon) = 0;
};

// Headless form: "Tolvane: <text>" on standard error, answered at once.
class StderrMessageBoxes final : public MessageBoxes {
 public:
  void Show(std::string_view text, MessageBoxIcon icon) override;
};

std::string_view MessageBoxIconName(MessageBoxIcon icon);

}  // namespace tolvane
