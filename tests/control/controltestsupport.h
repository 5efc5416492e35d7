// Helpers of the control file tests: a message box recorder and the
// independent fixture writer (openssl and Python's zlib, not our code).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/messagebox.h"

namespace tolvane::test {

struct ShownBox {
  std::string text;
  MessageBoxIcon icon;
  bool operator==(const ShownBox&) const = default;
  friend void PrintTo(const ShownBox& box, std::ostream* out) {
    *out << MessageBoxIconName(box.icon) << ": \"" << box.text << "\"";
  }
};

class RecordingBoxes final : public MessageBoxes {
 public:
  void Show(std::string_view text, MessageBoxIcon icon) override {
    shown.push_back({std::string(text), icon});
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const ShownBox& box : shown) texts.push_back(box.text);
    return texts;
  }
  std::vector<ShownBox> shown;
};

// Writes `plainText` (network lines between "Network" and "EndNetwork") to
// the folder and turns it into an encrypted control file with
// make_control_file.py; `options` go to the script. Returns the file.
std::filesystem::path MakeForeignControlFile(const std::filesystem::path& folder,
                                             const std::string& plainText,
                                             const std::string& options = "",
                                             const std::string& name = "TolvaneControlFile.txt");

// Runs a command line through the shell; its standard output, and the exit
// code in `status`.
std::string RunCommand(const std::string& command, int* status);

std::string ShellQuote(const std::string& text);

}  // namespace tolvane::test
