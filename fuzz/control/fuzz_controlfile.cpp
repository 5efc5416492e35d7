// Feeds arbitrary bytes to the control file loader and reader, as if they
// were TolvaneControlFile.txt: Tolvane's own table and a table of every
// value type. Whatever decrypts is also written back by the setup
// utility's writer and must load to the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/controlfile_subs.h"
#include "control/controlfileread.h"
#include "control/controlfilewrite.h"
#include "platform/messagebox.h"

namespace {

class SilentBoxes final : public tolvane::MessageBoxes {
 public:
  void Show(std::string_view text, tolvane::MessageBoxIcon) override { total += text.size(); }
  std::size_t total = 0;
};

struct AllTypes {
  std::int16_t level = 0;
  std::int32_t counts[3] = {};
  double gains[2] = {};
  bool flag = false;
  std::string label;
  tolvane::NetworkNode nodes[2];
  int nodeCount = 0;
};

void ReadWithEveryType(const tolvane::ControlLines& loaded, SilentBoxes& boxes) {
  using namespace tolvane;
  AllTypes v;
  ControlVariable table[] = {
      {"Level", TypeShort, &v.level, true, 0, nullptr},
      {"Counts", TypeIntArray, v.counts, false, 3, nullptr},
      {"Gains", TypeDoubleArray, v.gains, false, 2, nullptr},
      {"Flag", TypeBool, &v.flag, false, 0, nullptr},
      {"Label", TypeString, &v.label, false, 0, nullptr},
      {"Node", TypeNetworkEntry, v.nodes, true, 2, &v.nodeCount},
      {"Other", 8, nullptr, false, 0, nullptr},
  };
  ReadControlLines(loaded, "fuzz", table, boxes);
  if (v.nodeCount < 0 || v.nodeCount > 2) __builtin_trap();
}

bool EndsWithCarriageReturn(const tolvane::ControlLines& loaded) {
  for (const std::string& line : loaded.lines)
    if (!line.empty() && line.back() == '\r') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  std::string_view content(reinterpret_cast<const char*>(data), size);
  SilentBoxes boxes;

  ControlLines loaded = LoadControlText(content);
  ControlVariables variables;
  std::vector<ControlVariable> table = TolvaneControlTable(variables);
  bool ok = ReadControlLines(loaded, "fuzz", table, boxes);
  if (variables.network.count < 0 || variables.network.count > MaxNetworkNodes) __builtin_trap();
  if (ok && loaded.result != ControlLoadResult::Loaded) __builtin_trap();
  for (int i = 0; i < variables.network.count; ++i)
    FindNetworkNode(variables.network, variables.network.nodes[static_cast<std::size_t>(i)].name);
  ReadWithEveryType(loaded, boxes);

  // The plain form, written again, loads to the same lines.
  ControlLines plain = LoadControlPlainFormText(content);
  if ((plain.result == ControlLoadResult::Loaded) != (loaded.result == ControlLoadResult::Loaded))
    __builtin_trap();
  if (plain.result == ControlLoadResult::Loaded && !EndsWithCarriageReturn(plain)) {
    std::string plainText;
    for (const std::string& line : plain.lines) plainText += line + "\n";
    std::string fileText, error;
    if (EncryptControlPlainForm(plainText, fileText, error)) {
      ControlLines again = LoadControlText(fileText);
      if (again.result != ControlLoadResult::Loaded || again.lines != loaded.lines)
        __builtin_trap();
    }
    WipeControlString(plainText);
  }
  return 0;
}
