// Feeds arbitrary bytes to the control file loader and reader, as if they
// were TolvaneControlFile.txt: Tolvane's own table and a table of every
// value type. Whatever decrypts is also written back by the setup
// utility's writer and must load to the same lines.
//
// The same bytes also build network lines that carry a marker as both
// passwords, written as an operator might get them wrong: quotes dropped,
// quotes or \" inside a password, any text between the fields, comments,
// backslashes, no blank after the keyword. The lines go through the
// writer, the loader and the reader, and the marker must never show in a
// message. A line either keeps every quote of its seven strings, loses
// some, or gains some inside a password, never both: losing and gaining
// together can make a complete entry whose address is the rest of a
// password, which the reader itself then stores as the address.
#include <fuzzer/FuzzedDataProvider.h>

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
  void Show(std::string_view text, tolvane::MessageBoxIcon) override {
    total += text.size();
    if (watchMarker && text.find(kMarkerByte) != std::string_view::npos) __builtin_trap();
  }
  std::size_t total = 0;
  // In marked lines only the marker holds this byte: no message may show
  // any of it.
  static constexpr char kMarkerByte = '\x01';
  bool watchMarker = false;
};

const std::string kMarker = "\x01Pw\x01";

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

// Text for a line that never holds a quote, a line end, a NUL or the
// marker's byte.
std::string Fragment(FuzzedDataProvider& data) {
  std::string text = data.ConsumeRandomLengthString(12);
  std::string kept;
  for (char c : text)
    if (c != '"' && c != '\n' && c != '\0' && c != SilentBoxes::kMarkerByte) kept += c;
  return kept;
}

// One network line whose two passwords hold the marker.
std::string MarkedLine(FuzzedDataProvider& data) {
  enum Quotes { Kept, Dropped, Added };
  const Quotes quotes = static_cast<Quotes>(data.ConsumeIntegralInRange(0, 2));
  const std::uint16_t dropped = data.ConsumeIntegral<std::uint16_t>();
  static const char* const keywords[] = {"NetworkEntry", "networkentry", "MessageDirectory",
                                         "Label",        "Counts[1]",    "Node"};
  std::string line = data.ConsumeBool() ? Fragment(data) : "";
  line += data.ConsumeBool() ? Fragment(data) : keywords[data.ConsumeIntegralInRange(0, 5)];
  line += Fragment(data);
  int quote = 0;
  auto addQuote = [&] {
    if (quotes != Dropped || (dropped & (1u << (quote % 14))) == 0) line += '"';
    ++quote;
  };
  for (int field = 0; field < 7; ++field) {
    addQuote();
    if (field == 3 || field == 4) {
      std::string before = Fragment(data), after = Fragment(data);
      if (quotes == Added) {
        std::string inserted = data.ConsumeBool() ? "\"" : "\\\"";
        if (data.ConsumeBool()) inserted += " \"";
        (data.ConsumeBool() ? before : after) += inserted;
      }
      line += before + kMarker + after;
    } else {
      line += Fragment(data);
    }
    addQuote();
    line += Fragment(data);
  }
  return line;
}

// Every message about marked network lines, read as Tolvane and as a
// table of every type reads them.
void ReadMarkedLines(const std::uint8_t* bytes, std::size_t size) {
  using namespace tolvane;
  FuzzedDataProvider data(bytes, size);
  std::string plain = "// fuzz\nMessageDirectory \"/m\"\nNetwork\n";
  for (int i = 0; i < 8 && data.remaining_bytes() > 0; ++i) plain += MarkedLine(data) + "\n";
  plain += "EndNetwork\n";
  std::string fileText, error;
  if (!EncryptControlPlainForm(plain, fileText, error)) __builtin_trap();
  ControlLines loaded = LoadControlText(fileText);
  if (loaded.result != ControlLoadResult::Loaded) __builtin_trap();
  SilentBoxes boxes;
  boxes.watchMarker = true;
  ControlVariables variables;
  std::vector<ControlVariable> table = TolvaneControlTable(variables);
  ReadControlLines(loaded, "fuzz", table, boxes);
  ReadWithEveryType(loaded, boxes);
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

  ReadMarkedLines(data, size);
  return 0;
}
