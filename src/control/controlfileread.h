// The reader of the control file: walks the lines the loader delivers,
// matches each line's keyword against a table of control variables, stores
// the values and builds the network list. Every problem goes to the
// operator as a message box; it returns whether the program may run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/controlfile_subs.h"
#include "platform/messagebox.h"

namespace tolvane {

// How a control variable's value is written on its line and stored.
enum ControlVarType : std::int32_t {
  TypeShort = 1,         // std::int16_t, word 2 in decimal
  TypeIntArray = 2,      // std::int32_t[maxEntries], word 2 in decimal
  TypeDoubleArray = 3,   // double[maxEntries], word 2 as a decimal number
  TypeBool = 4,          // bool, an upper-case T after the keyword sets it
  TypeString = 6,        // std::string, the text between the first two quotes
  TypeNetworkEntry = 10  // NetworkNode[maxEntries] and its count
};
// Codes 5, 7, 8 and 9 are accepted: the line names the variable, nothing is
// stored.

inline constexpr std::size_t ControlVariableNameMax = 31;
inline constexpr std::size_t ControlSymbolMax = 30;
inline constexpr int ControlTableMax = 999;
inline constexpr int MaxNetworkNodes = 64;

enum NetworkProtocol : std::int32_t { ProtocolFtp = 0, ProtocolSftp = 1, ProtocolSmtp = 2 };

// "ftp", "sftp", "SMTP"; "?" for any other value.
const char* ProtocolName(std::int32_t protocol);

// One remote node of the station's network.
struct NetworkNode {
  std::string name;
  std::string serverName;  // host, the protocol prefix removed
  std::string userName;
  std::string passwordRemote;
  std::string passwordLocal;  // stored, not used by Tolvane
  std::string toAddrDefault;
  std::string fromAddrDefault;
  std::int32_t privilegesRemote = 0;  // stored, not used by Tolvane
  std::int32_t privilegesLocal = 0;   // stored, not used by Tolvane
  bool thisMachine = false;
  std::int32_t protocol = ProtocolFtp;
  // A mail node written "smtps:": reached over TLS from the first byte
  // (port 465's way), not by STARTTLS.
  bool implicitTls = false;
};

// The URL of a mail node's server: "smtp:" or, over implicit TLS,
// "smtps:", followed by its serverName as the control file gives it
// ("smtp://mail.example.org:587" for "smtp://mail.example.org:587").
std::string MailServerUrl(const NetworkNode& node);

struct NetworkList {
  std::array<NetworkNode, MaxNetworkNodes> nodes;
  int count = 0;
};

// Index of the first node whose name equals `name` exactly, or -1.
int FindNetworkNode(const NetworkList& list, std::string_view name);

// Tolvane's own control variables.
struct ControlVariables {
  std::string messageDirectory;
  NetworkList network;
};

// One record of a control variable table. `value` points at storage of the
// kind `type` names (the first element for arrays). `maxEntries` is the
// number of elements for TypeNetworkEntry, TypeIntArray and
// TypeDoubleArray; an index at or beyond it is rejected. `count` is the
// number of network nodes stored so far (may be null for other types).
struct ControlVariable {
  std::string_view name;  // at most 31 characters; empty ends the table
  std::int32_t type = 0;
  void* value = nullptr;
  bool required = false;
  std::int32_t maxEntries = 0;
  int* count = nullptr;
};

// Tolvane's table: MessageDirectory (a string) and NetworkEntry (the
// network list of 64), both required, pointing into `variables`.
std::vector<ControlVariable> TolvaneControlTable(ControlVariables& variables);

// Loads, checks and reads the file. True when the file was read and every
// required variable was named.
bool ReadControlFile(const std::string& fileName, std::span<const ControlVariable> table,
                     MessageBoxes& boxes);

// The same with Tolvane's own table.
bool ReadControlFile(const std::string& fileName, ControlVariables& variables, MessageBoxes& boxes);

// The reader's part once the loader has run: shows the loader's failure,
// or reads its lines. `fileName` is only used in messages.
bool ReadControlLines(const ControlLines& loaded, std::string_view fileName,
                      std::span<const ControlVariable> table, MessageBoxes& boxes);

}  // namespace tolvane
