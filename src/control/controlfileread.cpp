#include "control/controlfileread.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace tolvane {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts a comment ("//" outside double quotes) from the trimmed line. Inside
// quotes a backslash escapes a backslash or a double quote; any other
// escape, or one too close to the end of the line, stops the scan and the
// line is used unchanged.
std::string_view CutComment(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') {
          if (i + 2 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return text;
          i += 2;
        } else {
          ++i;
        }
      }
      ++i;  // past the closing quote (or the end)
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      return text.substr(0, i);
    } else {
      ++i;
    }
  }
  return text;
}

// The first blank-separated word, and the text after it.
std::string_view FirstWord(std::string_view text, std::string_view* rest) {
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  if (rest != nullptr) *rest = text.substr(end);
  return text.substr(start, end - start);
}

// A decimal integer at the start of `text` (sign allowed), as sscanf's %d
// reads it; empty when there is none or it does not fit in 64 bits.
std::optional<long long> LeadingInteger(std::string_view text, std::size_t* used = nullptr) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digitsStart = i;
  unsigned long long magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (i == digitsStart) return std::nullopt;
  if (used != nullptr) *used = i;
  if (overflow ||
      magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  long long value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

template <typename T>
std::optional<T> LeadingIntegerOf(std::string_view text) {
  std::optional<long long> value = LeadingInteger(text);
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(*value);
}

// A decimal number with optional sign, fraction and exponent at the start
// of `text`; hexadecimal forms, infinities and NaN are not numbers here.
std::optional<double> LeadingDouble(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++mantissa;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  std::string_view number = text.substr(0, i);
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Piece k (from 1) of a line cut at every double quote.
std::string_view Piece(const std::vector<std::string_view>& pieces, std::size_t k) {
  return k >= 1 && k <= pieces.size() ? pieces[k - 1] : std::string_view();
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string CurrentDirectoryText() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "the current directory";
    buffer.resize(buffer.size() * 2);
  }
}

// A line as the reader cuts it: without its surrounding blanks, without its
// comment, its first word (the symbol) and the keyword in it (the symbol
// before an index in brackets).
struct CutLine {
  std::string_view trimmed;
  std::string_view text;  // `trimmed` without its comment
  std::string_view symbol;
  std::string_view afterSymbol;
  std::string_view keyword;
  long long index = 0;
  bool tooLong = false;  // longer than any keyword may be
};

CutLine CutControlLine(std::string_view line) {
  CutLine cut;
  cut.trimmed = Trim(line);
  cut.text = CutComment(cut.trimmed);
  cut.symbol = FirstWord(cut.text, &cut.afterSymbol);
  cut.keyword = cut.symbol;
  cut.tooLong = cut.symbol.size() > ControlSymbolMax;
  if (std::size_t bracket = cut.symbol.find('[');
      !cut.tooLong && bracket != std::string_view::npos) {
    cut.index = LeadingInteger(cut.symbol.substr(bracket + 1)).value_or(0);
    cut.keyword = cut.symbol.substr(0, bracket);
  }
  return cut;
}

// The text cut at every double quote: piece k (from 1) is the text between
// the (k-1)-th and the k-th quote. A network entry's fields are pieces 2, 4,
// ..., 14, its privileges piece 15.
std::vector<std::string_view> SplitAtQuotes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t quote = text.find('"', start);
    if (quote == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, quote - start));
    start = quote + 1;
  }
}

constexpr std::size_t kEntryPieces = 15;
constexpr std::size_t kRemotePasswordPiece = 8;
constexpr std::size_t kLocalPasswordPiece = 10;
constexpr const char* kMask = "********";

bool OnlyOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}
constexpr std::string_view kBlanks = " \t\r\n\v\f";

// A line and its symbol as a message may quote them.
struct QuotedLine {
  std::string line;
  std::string symbol;
};

// Every message that quotes a line goes through here. A plain line is
// quoted as read. A line from the encrypted section is quoted only when
// the reader's own cut places every field of it beyond doubt: a symbol,
// blanks and at most an asterisk, exactly seven quoted strings with only
// blanks between them, then only the privileges' digits and signs, and no
// quote in its comment (which could have taken strings away). Then its two
// passwords are masked, and its comment. Any other line from the section
// shows its keyword when the table knows it, and masks everything else: a
// missing or extra quote shifts the fields, and what looks like a user
// name or an address may then be a password.
QuotedLine QuoteLine(const std::string& line, bool secret, bool keywordKnown) {
  const CutLine cut = CutControlLine(line);
  if (!secret) return {line, std::string(cut.keyword)};

  const std::vector<std::string_view> pieces = SplitAtQuotes(cut.text);
  const std::string_view comment = cut.trimmed.substr(cut.text.size());
  const bool plainSymbol = cut.symbol.find('"') == std::string_view::npos;
  bool placed =
      plainSymbol && pieces.size() == kEntryPieces && comment.find('"') == std::string_view::npos;
  if (placed) {
    std::string_view beforeName = pieces[0].substr(cut.symbol.size());
    placed = OnlyOf(beforeName, kBlanks) || (OnlyOf(beforeName, std::string(kBlanks) + "*") &&
                                             beforeName.find('*') == beforeName.rfind('*'));
    for (std::size_t k = 3; placed && k < kEntryPieces; k += 2)
      placed = OnlyOf(pieces[k - 1], kBlanks);
  }
  if (!placed) {
    if (!keywordKnown || !plainSymbol) return {kMask, kMask};
    std::string shown(cut.symbol);
    if (!Trim(cut.afterSymbol).empty() || !comment.empty()) shown += std::string(" ") + kMask;
    return {shown, std::string(cut.keyword)};
  }

  std::string shown(pieces[0]);
  for (std::size_t k = 2; k <= kEntryPieces; ++k) {
    std::string_view piece = pieces[k - 1];
    shown += '"';
    if ((k == kRemotePasswordPiece || k == kLocalPasswordPiece) && !piece.empty())
      shown += kMask;
    else if (k == kEntryPieces && !OnlyOf(piece, std::string(kBlanks) + "0123456789+-"))
      shown += std::string(" ") + kMask;
    else
      shown += piece;
  }
  if (!comment.empty()) shown += std::string("//") + kMask;
  return {shown, std::string(cut.keyword)};
}

class LineReader {
 public:
  LineReader(std::span<const ControlVariable> table, MessageBoxes& boxes)
      : table_(table), boxes_(boxes) {}

  // `secret`: the line came from the encrypted section.
  void Read(const std::string& line, bool secret);

  std::vector<bool> seen;  // one flag per table record

 private:
  // The keyword of every line that gets here is in the table.
  void LineError(const std::string& line, std::string_view text) {
    std::string message = "ERROR in line \"";
    message += QuoteLine(line, secret_, true).line;
    message += "\"\n\n";
    message += text;
    boxes_.Show(message, MessageBoxIcon::Warning);
  }
  bool IndexInArray(const std::string& line, const ControlVariable& variable, long long index);
  void ReadNetworkEntry(const std::string& line, std::string_view text,
                        const ControlVariable& variable);

  std::span<const ControlVariable> table_;
  MessageBoxes& boxes_;
  bool secret_ = false;
};

bool LineReader::IndexInArray(const std::string& line, const ControlVariable& variable,
                              long long index) {
  if (index >= 0 && index < variable.maxEntries) return true;
  // The index is part of the symbol: shown only where the symbol is.
  std::string indexText =
      QuoteLine(line, secret_, true).line == kMask ? kMask : std::to_string(index);
  char text[160];
  std::snprintf(text, sizeof text, "Index %s is outside the array %.31s of %d entries",
                indexText.c_str(), std::string(variable.name).c_str(),
                static_cast<int>(variable.maxEntries));
  LineError(line, text);
  return false;
}

void LineReader::Read(const std::string& line, bool secret) {
  secret_ = secret;
  const CutLine cut = CutControlLine(line);
  std::string_view text = cut.text;
  if (text.empty()) return;
  if (cut.symbol.starts_with("//")) return;
  std::string_view afterSymbol = cut.afterSymbol;
  long long index = cut.index;

  const ControlVariable* variable = nullptr;
  std::size_t slot = 0;
  if (!cut.tooLong) {
    for (; slot < seen.size(); ++slot) {
      if (table_[slot].name == cut.keyword) {
        variable = &table_[slot];
        break;
      }
    }
  }
  if (variable == nullptr) {
    QuotedLine quoted = QuoteLine(line, secret_, false);
    std::string message = "The control file line \"" + quoted.line +
                          "\" begins with the unrecognized symbol \"" + quoted.symbol +
                          "\"\nIt will be ignored";
    boxes_.Show(message, MessageBoxIcon::Warning);
    return;
  }
  // Named even when the value is then rejected.
  seen[slot] = true;

  std::string_view word2 = FirstWord(afterSymbol, nullptr);
  switch (variable->type) {
    case TypeShort:
      if (auto value = LeadingIntegerOf<std::int16_t>(word2); value && variable->value)
        *static_cast<std::int16_t*>(variable->value) = *value;
      break;
    case TypeIntArray:
      if (!IndexInArray(line, *variable, index)) break;
      if (auto value = LeadingIntegerOf<std::int32_t>(word2); value && variable->value)
        static_cast<std::int32_t*>(variable->value)[index] = *value;
      break;
    case TypeDoubleArray:
      if (!IndexInArray(line, *variable, index)) break;
      if (auto value = LeadingDouble(word2); value && variable->value)
        static_cast<double*>(variable->value)[index] = *value;
      break;
    case TypeBool:
      if (variable->value) {
        std::string_view rest = Trim(afterSymbol);
        *static_cast<bool*>(variable->value) = !rest.empty() && rest.front() == 'T';
      }
      break;
    case TypeString:
      if (variable->value) {
        std::string_view value;
        if (std::size_t open = text.find('"'); open != std::string_view::npos) {
          std::size_t close = text.find('"', open + 1);
          value = close == std::string_view::npos ? text.substr(open + 1)
                                                  : text.substr(open + 1, close - open - 1);
        }
        *static_cast<std::string*>(variable->value) = std::string(value);
      }
      break;
    case TypeNetworkEntry:
      ReadNetworkEntry(line, text, *variable);
      break;
    default:
      // Codes 5, 7, 8 and 9 name a variable without storing anything.
      break;
  }
}

void LineReader::ReadNetworkEntry(const std::string& line, std::string_view text,
                                  const ControlVariable& variable) {
  const std::vector<std::string_view> pieces = SplitAtQuotes(text);

  std::string_view server = Piece(pieces, 4);
  struct Required {
    std::string_view value;
    const char* missing;
  } const strings[] = {
      {Piece(pieces, 2), "Name is missing"},
      {server, "serverName is missing"},
      {Piece(pieces, 6), "userName is missing"},
      {Piece(pieces, 8), "passwordRemote is missing"},
      {Piece(pieces, 10), "passwordLocal is missing"},
      {Piece(pieces, 12), "toAddrDefault is missing"},
      {Piece(pieces, 14), "fromAddrDefault is missing"},
  };
  for (const Required& item : strings) {
    if (item.value.empty()) {
      LineError(line, item.missing);
      return;
    }
  }

  std::string_view numbers = Piece(pieces, 15);
  std::size_t used = 0;
  std::string_view first = Trim(numbers);
  std::optional<std::int32_t> privilegesRemote, privilegesLocal;
  if (std::optional<long long> value = LeadingInteger(first, &used);
      value && *value >= std::numeric_limits<std::int32_t>::min() &&
      *value <= std::numeric_limits<std::int32_t>::max()) {
    privilegesRemote = static_cast<std::int32_t>(*value);
    std::string_view second = first.substr(used);
    while (!second.empty() && IsBlank(second.front())) second.remove_prefix(1);
    privilegesLocal = LeadingIntegerOf<std::int32_t>(second);
  }
  if (!privilegesRemote || !privilegesLocal) {
    LineError(line, "Both privilegesRemote and privilegesLocal must be included");
    return;
  }

  bool thisMachine = Piece(pieces, 1).find('*') != std::string_view::npos;
  if (variable.count == nullptr || variable.value == nullptr) return;
  int& count = *variable.count;
  auto* nodes = static_cast<NetworkNode*>(variable.value);
  if (count >= variable.maxEntries) {
    char message[96];
    std::snprintf(message, sizeof message, "The network list already has the maximum of %d entries",
                  static_cast<int>(variable.maxEntries));
    LineError(line, message);
    return;
  }
  if (thisMachine) {
    for (int i = 0; i < count; ++i) {
      if (nodes[i].thisMachine) {
        LineError(line, "Cannot have more than one entry for this machine");
        return;
      }
    }
  }

  NetworkNode& node = nodes[count];
  node = NetworkNode{};
  node.name = Piece(pieces, 2);
  if (std::size_t colon = server.find(':'); colon == std::string_view::npos) {
    node.protocol = ProtocolFtp;
    node.serverName = server;
  } else {
    std::string_view protocolName = Trim(server.substr(0, colon));
    node.implicitTls = EqualsIgnoringCase(protocolName, "smtps");
    node.protocol = EqualsIgnoringCase(protocolName, "sftp")                       ? ProtocolSftp
                    : EqualsIgnoringCase(protocolName, "smtp") || node.implicitTls ? ProtocolSmtp
                                                                                   : ProtocolFtp;
    node.serverName = Trim(server.substr(colon + 1));
  }
  node.userName = Piece(pieces, 6);
  node.passwordRemote = Piece(pieces, 8);
  node.passwordLocal = Piece(pieces, 10);
  node.toAddrDefault = Piece(pieces, 12);
  node.fromAddrDefault = Piece(pieces, 14);
  node.privilegesRemote = *privilegesRemote;
  node.privilegesLocal = *privilegesLocal;
  node.thisMachine = thisMachine;
  ++count;
}

}  // namespace

std::string MailServerUrl(const NetworkNode& node) {
  return (node.implicitTls ? "smtps:" : "smtp:") + node.serverName;
}

const char* ProtocolName(std::int32_t protocol) {
  switch (protocol) {
    case ProtocolFtp:
      return "ftp";
    case ProtocolSftp:
      return "sftp";
    case ProtocolSmtp:
      return "SMTP";
  }
  return "?";
}

int FindNetworkNode(const NetworkList& list, std::string_view name) {
  int count = list.count < 0 ? 0 : list.count > MaxNetworkNodes ? MaxNetworkNodes : list.count;
  for (int i = 0; i < count; ++i)
    if (list.nodes[static_cast<std::size_t>(i)].name == name) return i;
  return -1;
}

std::vector<ControlVariable> TolvaneControlTable(ControlVariables& variables) {
  return {
      {"MessageDirectory", TypeString, &variables.messageDirectory, true, 0, nullptr},
      {"NetworkEntry", TypeNetworkEntry, variables.network.nodes.data(), true, MaxNetworkNodes,
       &variables.network.count},
  };
}

bool ReadControlLines(const ControlLines& loaded, std::string_view fileName,
                      std::span<const ControlVariable> table, MessageBoxes& boxes) {
  // The table ends at its first record without a name.
  std::size_t records = 0;
  while (records < table.size() && records < static_cast<std::size_t>(ControlTableMax) &&
         !table[records].name.empty())
    ++records;
  table = table.first(records);
  for (const ControlVariable& variable : table)
    if (variable.count != nullptr) *variable.count = 0;

  switch (loaded.result) {
    case ControlLoadResult::Loaded:
      break;
    case ControlLoadResult::NotFound:
      boxes.Show("The control file '" + std::string(fileName) +
                     "' was not found\n\nIt should be in " + CurrentDirectoryText(),
                 MessageBoxIcon::Warning);
      return false;
    case ControlLoadResult::OpenFailed:
      boxes.Show("Error \"" + loaded.cause +
                     "\" occurred while searching for the Tolvane control file '" +
                     std::string(fileName) + "'",
                 MessageBoxIcon::Warning);
      return false;
    case ControlLoadResult::FormatIncorrect:
      boxes.Show(
          "Tolvane control file format is incorrect.\n\nIt must be created using the setup "
          "utility TolvaneControlFileSetup",
          MessageBoxIcon::None);
      return false;
  }

  LineReader reader(table, boxes);
  reader.seen.assign(table.size(), false);
  for (std::size_t i = 0; i < loaded.lines.size(); ++i)
    reader.Read(loaded.lines[i],
                i >= loaded.networkStart && i - loaded.networkStart < loaded.networkCount);

  std::string missing;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].required && !reader.seen[i]) {
      missing += missing.empty() ? " " : ", ";
      missing += table[i].name;
    }
  }
  if (!missing.empty()) {
    boxes.Show("The required control variable(s) \n\n" + missing + "\n\n are missing",
               MessageBoxIcon::Error);
    return false;
  }
  return true;
}

bool ReadControlFile(const std::string& fileName, std::span<const ControlVariable> table,
                     MessageBoxes& boxes) {
  ControlLines loaded = LoadControlLines(fileName);
  return ReadControlLines(loaded, fileName, table, boxes);
}

bool ReadControlFile(const std::string& fileName, ControlVariables& variables,
                     MessageBoxes& boxes) {
  std::vector<ControlVariable> table = TolvaneControlTable(variables);
  return ReadControlFile(fileName, table, boxes);
}

}  // namespace tolvane
