// The reader: the line grammar, every value type, the network entries and
// every message box text, checked exactly.
#include "control/controlfileread.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "controltestsupport.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::RecordingBoxes;
using test::ShownBox;

// Runs the reader on lines that mostly bypass the loader: Loaded wraps them as a successful load,
// ReadTolvane reads them into the Tolvane variables, and RecordingBoxes keeps the message boxes so
// that texts, icons and their order can be compared. AllTypes brings its own table for value types
// and arrays that the Tolvane cases do not exercise. Other cases call ReadControlFile on real
// files, to cover loader failures, encrypted sections and edited comments. The last ones check
// which parts of a line from the encrypted section a message may quote.
ControlLines Loaded(std::vector<std::string> lines) {
  ControlLines loaded;
  loaded.result = ControlLoadResult::Loaded;
  loaded.lines = std::move(lines);
  return loaded;
}

// A valid entry for cases that test something else: without a NetworkEntry line the reader reports
// a missing variable and returns false.
const std::string kEntry = R"(NetworkEntry "n" "host" "u" "pr" "pl" "to@x" "from@x" 5 6)";

// A line message as the operator sees it.
std::string LineMessage(const std::string& line, const std::string& text) {
  return "ERROR in line \"" + line + "\"\n\n" + text;
}

struct Reading {
  bool ok = false;
  ControlVariables variables;
  RecordingBoxes boxes;
};

// The table is built on the variables inside the Reading, so that object must exist first and stay
// in place while the lines are read. On the heap it keeps its address when it is handed to the
// caller.
std::unique_ptr<Reading> ReadTolvane(std::vector<std::string> lines) {
  auto reading = std::make_unique<Reading>();
  std::vector<ControlVariable> table = TolvaneControlTable(reading->variables);
  reading->ok =
      ReadControlLines(Loaded(std::move(lines)), "TolvaneControlFile.txt", table, reading->boxes);
  return reading;
}

TEST(ReadControlFile, ReadsDirectoryAndNodesInFileOrder) {
  // The empty line, the line of blanks and both kinds of comment line must pass without a message,
  // and a comment after a value must not become part of it.
  auto r = ReadTolvane({
      "// Tolvane control file",
      "",
      "   ",
      "MessageDirectory \"/data/msg dir\"   // where messages go",
      "  // an indented comment",
      R"(NetworkEntry * "station" "sftp:st1" "op" "pw1" "pw2" "a@x" "b@x" 1 2)",
      R"(NetworkEntry "mail" "smtp : mail.example" "m" "pw3" "pw4" "c@x" "d@x" -3 4)",
      R"(NetworkEntry "far" "ftp.example" "anon" "pw5" "pw6" "e@x" "f@x" 7 8 // trailing)",
  });
  EXPECT_TRUE(r->ok);
  // The streamed text is evaluated only when the check fails, and then at least one box exists, so
  // the index is valid.
  EXPECT_TRUE(r->boxes.shown.empty()) << r->boxes.Texts()[0];
  EXPECT_EQ(r->variables.messageDirectory, "/data/msg dir");
  const NetworkList& list = r->variables.network;
  ASSERT_EQ(list.count, 3);
  const NetworkNode& station = list.nodes[0];
  EXPECT_EQ(station.name, "station");
  // The protocol word and its colon are taken off the server string: "sftp:st1" leaves "st1".
  EXPECT_EQ(station.serverName, "st1");
  EXPECT_EQ(station.protocol, ProtocolSftp);
  EXPECT_EQ(station.userName, "op");
  EXPECT_EQ(station.passwordRemote, "pw1");
  EXPECT_EQ(station.passwordLocal, "pw2");
  EXPECT_EQ(station.toAddrDefault, "a@x");
  EXPECT_EQ(station.fromAddrDefault, "b@x");
  EXPECT_EQ(station.privilegesRemote, 1);
  EXPECT_EQ(station.privilegesLocal, 2);
  EXPECT_TRUE(station.thisMachine);
  EXPECT_EQ(list.nodes[1].protocol, ProtocolSmtp);
  EXPECT_EQ(list.nodes[1].serverName, "mail.example");
  EXPECT_EQ(list.nodes[1].privilegesRemote, -3);
  EXPECT_FALSE(list.nodes[1].thisMachine);
  EXPECT_EQ(list.nodes[2].protocol, ProtocolFtp);
  EXPECT_EQ(list.nodes[2].serverName, "ftp.example");

  EXPECT_EQ(FindNetworkNode(list, "far"), 2);
  EXPECT_EQ(FindNetworkNode(list, "station"), 0);
  // Names are compared with their case, and -1 stands for no match.
  EXPECT_EQ(FindNetworkNode(list, "Far"), -1);
  EXPECT_EQ(FindNetworkNode(list, ""), -1);
  // The spelling differs by protocol: upper case for mail, lower case for the other two.
  EXPECT_STREQ(ProtocolName(list.nodes[1].protocol), "SMTP");
  EXPECT_STREQ(ProtocolName(ProtocolFtp), "ftp");
  EXPECT_STREQ(ProtocolName(ProtocolSftp), "sftp");
}

// The string is split at its first colon. The word before it is compared without regard to case or
// blanks, and the rest, trimmed, becomes the server name. So "ftp:host.example:2121" keeps its
// port, while in "host.example:2121" the host itself is taken for the protocol word, is not
// recognized, and the node falls back to ftp.
TEST(ReadControlFile, TakesTheProtocolFromTheServerString) {
  struct Case {
    const char* server;
    std::int32_t protocol;
    const char* serverName;
  } cases[] = {
      {"SFTP : host.example", ProtocolSftp, "host.example"},
      {"sFtP:host", ProtocolSftp, "host"},
      {"  smtp:  mail.example  ", ProtocolSmtp, "mail.example"},
      {"host.example:2121", ProtocolFtp, "2121"},  // no protocol: the port remains
      {"ftp:host.example:2121", ProtocolFtp, "host.example:2121"},
      {" plain.host ", ProtocolFtp, " plain.host "},  // no colon: untouched
      {"sftp:", ProtocolSftp, ""},
  };
  for (const Case& c : cases) {
    auto r =
        ReadTolvane({"MessageDirectory \"/m\"", std::string("NetworkEntry \"n\" \"") + c.server +
                                                    "\" \"u\" \"p\" \"l\" \"t\" \"f\" 0 0"});
    ASSERT_TRUE(r->ok) << c.server;
    ASSERT_EQ(r->variables.network.count, 1) << c.server;
    EXPECT_EQ(r->variables.network.nodes[0].protocol, c.protocol) << c.server;
    EXPECT_EQ(r->variables.network.nodes[0].serverName, c.serverName) << c.server;
  }
}

// "smtps" names a mail node reached over implicit TLS: the node remembers
// it, and its URL says so. Every other server string keeps its reading
// (an smtps node used to be read as an ftp node).
TEST(ReadControlFile, SmtpsMakesAMailNodeOverImplicitTls) {
  struct Case {
    const char* server;
    std::int32_t protocol;
    bool implicitTls;
    const char* serverName;
    const char* mailUrl;
  } cases[] = {
      {"smtps://mail.example:465", ProtocolSmtp, true, "//mail.example:465",
       "smtps://mail.example:465"},
      {" SMTPS : //mail.example ", ProtocolSmtp, true, "//mail.example", "smtps://mail.example"},
      {"smtp://mail.example:587", ProtocolSmtp, false, "//mail.example:587",
       "smtp://mail.example:587"},
      {"smtpss://mail.example", ProtocolFtp, false, "//mail.example", ""},
      {"sftp:host", ProtocolSftp, false, "host", ""},
  };
  for (const Case& c : cases) {
    auto r =
        ReadTolvane({"MessageDirectory \"/m\"", std::string("NetworkEntry \"n\" \"") + c.server +
                                                    "\" \"u\" \"p\" \"l\" \"t\" \"f\" 0 0"});
    ASSERT_TRUE(r->ok) << c.server;
    ASSERT_EQ(r->variables.network.count, 1) << c.server;
    const NetworkNode& node = r->variables.network.nodes[0];
    EXPECT_EQ(node.protocol, c.protocol) << c.server;
    EXPECT_EQ(node.implicitTls, c.implicitTls) << c.server;
    EXPECT_EQ(node.serverName, c.serverName) << c.server;
    // Nodes of other protocols have no mail URL to compare; their empty mailUrl is just a filler
    // in the table.
    if (node.protocol == ProtocolSmtp) {
      EXPECT_EQ(MailServerUrl(node), c.mailUrl) << c.server;
    }
  }
}

// Fields are checked in the order they stand, and the first gap decides the message: seven empty
// strings report just the Name. A string that is absent is treated like an empty one, and a
// privilege that is no number or exceeds 32 bits, such as 99999999999, counts as not given.
TEST(ReadControlFile, RejectsFaultyEntriesWithTheirMessage) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {R"(NetworkEntry "" "h" "u" "p" "l" "t" "f" 1 2)", "Name is missing"},
      {R"(NetworkEntry "n" "" "u" "p" "l" "t" "f" 1 2)", "serverName is missing"},
      {R"(NetworkEntry "n" "h" "" "p" "l" "t" "f" 1 2)", "userName is missing"},
      {R"(NetworkEntry "n" "h" "u" "" "l" "t" "f" 1 2)", "passwordRemote is missing"},
      {R"(NetworkEntry "n" "h" "u" "p" "" "t" "f" 1 2)", "passwordLocal is missing"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "" "f" 1 2)", "toAddrDefault is missing"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t" "" 1 2)", "fromAddrDefault is missing"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t")", "fromAddrDefault is missing"},
      {R"(NetworkEntry "" "" "" "" "" "" "" 1 2)", "Name is missing"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t" "f" 1)",
       "Both privilegesRemote and privilegesLocal must be included"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t" "f" x 1 2)",
       "Both privilegesRemote and privilegesLocal must be included"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t" "f" 1 99999999999)",
       "Both privilegesRemote and privilegesLocal must be included"},
      {R"(NetworkEntry "n" "h" "u" "p" "l" "t" "f" // 1 2)",
       "Both privilegesRemote and privilegesLocal must be included"},
      // An escaped quote keeps the two slashes after it inside the string,
      // so the line is not cut there and its pieces shift.
      {R"(NetworkEntry "n\" //" "h" "u" "p" "l" "t" "f" 1 2)",
       "Both privilegesRemote and privilegesLocal must be included"},
  };
  for (const Case& c : cases) {
    // MessageDirectory is supplied so that the rejected entry is the sole source of a box. A
    // rejected NetworkEntry still counts as named, so no missing variable is reported.
    auto r = ReadTolvane({"MessageDirectory \"/m\"", c.line});
    EXPECT_TRUE(r->ok) << c.line;  // a rejected line never stops the reading
    EXPECT_EQ(r->variables.network.count, 0) << c.line;
    ASSERT_EQ(r->boxes.shown.size(), 1u) << c.line;
    // The line is quoted in full, passwords included, because Loaded does not mark it as coming
    // from the encrypted section.
    EXPECT_EQ(r->boxes.shown[0], (ShownBox{LineMessage(c.line, c.text), MessageBoxIcon::Warning}));
  }
}

TEST(ReadControlFile, KeepsTheFirstEntryForThisMachine) {
  std::string first = R"(NetworkEntry * "one" "h1" "u" "p" "l" "t" "f" 1 2)";
  // Two blanks before the asterisk and none after it: the mark has to be recognized here as well,
  // or the entry would be accepted as an ordinary one.
  std::string second = R"(NetworkEntry  *"two" "h2" "u" "p" "l" "t" "f" 1 2)";
  auto r = ReadTolvane({"MessageDirectory \"/m\"", first, second, kEntry});
  EXPECT_TRUE(r->ok);
  ASSERT_EQ(r->variables.network.count, 2);
  EXPECT_EQ(r->variables.network.nodes[0].name, "one");
  // The refused entry leaves no gap; the next accepted one takes index 1.
  EXPECT_EQ(r->variables.network.nodes[1].name, "n");
  EXPECT_EQ(r->boxes.Texts(), (std::vector<std::string>{LineMessage(
                                  second, "Cannot have more than one entry for this machine")}));
}

TEST(ReadControlFile, RefusesThe65thEntry) {
  std::vector<std::string> lines = {"MessageDirectory \"/m\""};
  // The nodes are named node0 to node64. The first 64 fill the list up to index 63, and node64 is
  // refused with a warning that does not make the reading fail.
  for (int i = 0; i < 65; ++i)
    lines.push_back("NetworkEntry \"node" + std::to_string(i) +
                    "\" \"h\" \"u\" \"p\" \"l\" \"t\" \"f\" 0 0");
  auto r = ReadTolvane(lines);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->variables.network.count, 64);
  EXPECT_EQ(r->variables.network.nodes[63].name, "node63");
  EXPECT_EQ(FindNetworkNode(r->variables.network, "node64"), -1);
  EXPECT_EQ(r->boxes.Texts(),
            (std::vector<std::string>{LineMessage(
                lines.back(), "The network list already has the maximum of 64 entries")}));
}

// Missing variables are gathered into one error box, separated by commas, and make the reading
// fail. Symbols are matched with their case, so "networkentry" first draws a warning as an unknown
// symbol and then leaves NetworkEntry missing.
TEST(ReadControlFile, NeedsEveryRequiredVariable) {
  struct Case {
    std::vector<std::string> lines;
    bool ok;
    std::vector<ShownBox> boxes;
  } cases[] = {
      {{"// only a comment"},
       false,
       {{"The required control variable(s) \n\n MessageDirectory, NetworkEntry\n\n are missing",
         MessageBoxIcon::Error}}},
      {{"MessageDirectory \"/m\""},
       false,
       {{"The required control variable(s) \n\n NetworkEntry\n\n are missing",
         MessageBoxIcon::Error}}},
      // Named even though the entry itself is rejected.
      {{"MessageDirectory \"/m\"", "NetworkEntry \"\""},
       true,
       {{LineMessage("NetworkEntry \"\"", "Name is missing"), MessageBoxIcon::Warning}}},
      {{"networkentry \"n\" \"h\" \"u\" \"p\" \"l\" \"t\" \"f\" 1 2", "MessageDirectory \"/m\""},
       false,
       {{"The control file line \"networkentry \"n\" \"h\" \"u\" \"p\" \"l\" \"t\" \"f\" 1 2\" "
         "begins with the unrecognized symbol \"networkentry\"\nIt will be ignored",
         MessageBoxIcon::Warning},
        {"The required control variable(s) \n\n NetworkEntry\n\n are missing",
         MessageBoxIcon::Error}}},
  };
  for (const Case& c : cases) {
    auto r = ReadTolvane(c.lines);
    EXPECT_EQ(r->ok, c.ok) << c.lines[0];
    // Comparing the whole list also fixes the order of the boxes and rules out extra ones.
    EXPECT_EQ(r->boxes.shown, c.boxes) << c.lines[0];
  }
}

// A value runs from the first quote to the next one, whether or not a backslash stands before it,
// so "say \"hi\" ends as say and a backslash. Backslashes are stored as written, doubled ones too.
// Without a closing quote the rest of the line is the value, slashes included, and without any
// quote the value is empty. None of this raises a message.
TEST(ReadControlFile, ReadsStringsAroundQuotesAndComments) {
  struct Case {
    std::string line;
    std::string value;
  } cases[] = {
      {R"(MessageDirectory "/data/in"    // the inbox)", "/data/in"},
      {R"(MessageDirectory "//server/share//x" // comment)", "//server/share//x"},
      {R"(MessageDirectory "C:\\dir\\" // c)", R"(C:\\dir\\)"},
      {R"(MessageDirectory "say \"hi\" // not a comment" // c)", R"(say \)"},
      {R"(MessageDirectory "only one quote // kept)", "only one quote // kept"},
      {R"(MessageDirectory "bad \q escape // kept)", R"(bad \q escape // kept)"},
      {"MessageDirectory no quotes", ""},
      {R"(MessageDirectory[3] "indexed")", "indexed"},
      {"\tMessageDirectory\t\"tabs\"\t", "tabs"},
  };
  for (const Case& c : cases) {
    auto r = ReadTolvane({c.line, kEntry});
    EXPECT_TRUE(r->ok) << c.line;
    EXPECT_TRUE(r->boxes.shown.empty()) << c.line;
    EXPECT_EQ(r->variables.messageDirectory, c.value) << c.line;
  }
}

// A symbol must match as a whole, so MessageDirectoryX is not taken for MessageDirectory. An
// unknown symbol is quoted at full length with its index, and it does not stop the reading.
TEST(ReadControlFile, LaterLineOverwritesAndSymbolRules) {
  auto r =
      ReadTolvane({"MessageDirectory \"/first\"", "MessageDirectory \"/second\"", kEntry,
                   "MessageDirectoryX \"/x\"", "ThisSymbolIsFarLongerThanThirtyCharacters[0] 1"});
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->variables.messageDirectory, "/second");
  EXPECT_EQ(r->boxes.Texts(),
            (std::vector<std::string>{
                "The control file line \"MessageDirectoryX \"/x\"\" begins with the unrecognized "
                "symbol \"MessageDirectoryX\"\nIt will be ignored",
                "The control file line \"ThisSymbolIsFarLongerThanThirtyCharacters[0] 1\" begins "
                "with the unrecognized symbol \"ThisSymbolIsFarLongerThanThirtyCharacters[0]\"\nIt "
                "will be ignored"}));
}

// A table of every value type, as another program of the station would use.
struct AllTypes {
  // The start values differ from what the cases store, so a field that was left alone can be told
  // from one that was written.
  std::int16_t level = -1;
  std::int32_t counts[4] = {-1, -1, -1, -1};
  double gains[2] = {-1, -1};
  bool flag = false;
  std::string label = "unset";
  bool reserved = false;
};

// The records point into v, which must outlive the table. The bool says whether the variable must
// be named, and the number after it is the array length, 0 for a single value. An empty name ends
// the table: AfterTheEnd is marked as required, and would be reported missing if the reader went
// past the end. Reserved is required too, so a reading without it fails.
std::vector<ControlVariable> AllTypesTable(AllTypes& v) {
  return {
      {"Level", TypeShort, &v.level, false, 0, nullptr},
      {"Counts", TypeIntArray, v.counts, false, 4, nullptr},
      {"Gains", TypeDoubleArray, v.gains, false, 2, nullptr},
      {"Flag", TypeBool, &v.flag, false, 0, nullptr},
      {"Label", TypeString, &v.label, false, 0, nullptr},
      {"Reserved", 7, &v.reserved, true, 0, nullptr},
      {"", 0, nullptr, false, 0, nullptr},
      {"AfterTheEnd", TypeBool, &v.flag, true, 0, nullptr},
  };
}

TEST(ReadControlFile, StoresEveryValueType) {
  AllTypes v;
  RecordingBoxes boxes;
  std::vector<ControlVariable> table = AllTypesTable(v);
  // An array without an index means element 0, so "Counts 7" sets counts[0] and "Gains +.5" sets
  // gains[0]. "Counts[2 11" shows that the closing bracket may be absent: the index is still 2 and
  // the value 11. Reserved is named to satisfy its required flag.
  bool ok = ReadControlLines(Loaded({"Level -123", "Counts 7", "Counts[3] 9", "Counts[2 11",
                                     "Counts[1] x", "Gains[1] -2.5e3", "Gains +.5", "Flag   True",
                                     "Label \"text\"", "Reserved anything"}),
                             "f", table, boxes);
  EXPECT_TRUE(ok);  // the record after the empty name is never looked at
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(v.level, -123);
  EXPECT_EQ(v.counts[0], 7);
  EXPECT_EQ(v.counts[1], -1);  // not a number: unchanged
  EXPECT_EQ(v.counts[2], 11);
  EXPECT_EQ(v.counts[3], 9);
  EXPECT_EQ(v.gains[0], 0.5);
  EXPECT_EQ(v.gains[1], -2500.0);
  EXPECT_TRUE(v.flag);
  EXPECT_EQ(v.label, "text");
  EXPECT_FALSE(v.reserved);  // named, nothing stored
}

// Numbers are read as far as they go: "12abc" gives 12, "1e" gives 1 and "0x10" gives 0. If there
// is no number at the start, or 40000 meets a 16-bit field that ends at 32767, the old value
// stays.
TEST(ReadControlFile, ValueEdgesOfTheSimpleTypes) {
  struct Case {
    std::string line;
    std::int16_t level;
    bool flag;
    double gain;
  } cases[] = {
      {"Level 40000", -1, false, -1},  // beyond 16 bits: unchanged
      {"Level", -1, false, -1},       {"Level 12abc", 12, false, -1},
      {"Flag true", -1, false, -1},  // only an upper-case T
      {"Flag", -1, false, -1},        {"Flag T // on", -1, true, -1},
      {"Gains 0x10", -1, false, 0},  // the number is the leading 0
      {"Gains inf", -1, false, -1},   {"Gains 1e", -1, false, 1},
      {"Gains -", -1, false, -1},
  };
  for (const Case& c : cases) {
    AllTypes v;
    RecordingBoxes boxes;
    std::vector<ControlVariable> table = AllTypesTable(v);
    // The return value is not checked, since these lines do not name Reserved and the reading
    // fails for that reason.
    ReadControlLines(Loaded({c.line}), "f", table, boxes);
    EXPECT_EQ(v.level, c.level) << c.line;
    EXPECT_EQ(v.flag, c.flag) << c.line;
    EXPECT_EQ(v.gains[0], c.gain) << c.line;
  }
}

// Valid indexes run from 0 to the length less one, so 4 is already outside Counts. An index too
// long for 64 bits is capped at 9223372036854775807, and that is the number the message shows.
TEST(ReadControlFile, RejectsAnIndexOutsideTheArray) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"Counts[4] 1", "Index 4 is outside the array Counts of 4 entries"},
      {"Counts[-1] 1", "Index -1 is outside the array Counts of 4 entries"},
      {"Gains[2] 1.0", "Index 2 is outside the array Gains of 2 entries"},
      {"Gains[99999999999999999999] 1.0",
       "Index 9223372036854775807 is outside the array Gains of 2 entries"},
  };
  for (const Case& c : cases) {
    AllTypes v;
    RecordingBoxes boxes;
    std::vector<ControlVariable> table = AllTypesTable(v);
    ReadControlLines(Loaded({c.line}), "f", table, boxes);
    // The index warning comes first. Reserved is not named here, so a box about it follows, which
    // is why the number of boxes is not fixed.
    ASSERT_FALSE(boxes.shown.empty()) << c.line;
    EXPECT_EQ(boxes.shown[0], (ShownBox{LineMessage(c.line, c.text), MessageBoxIcon::Warning}));
    // A bad index stores nothing at all; it is not moved to the nearest element.
    for (std::int32_t count : v.counts) EXPECT_EQ(count, -1) << c.line;
    for (double gain : v.gains) EXPECT_EQ(gain, -1) << c.line;
  }
}

TEST(ReadControlFile, ShowsTheLoaderFailures) {
  test::TempDir dir;
  ControlVariables variables;
  // A leftover count, to show that a failed load empties the network list instead of keeping old
  // nodes.
  variables.network.count = 5;

  RecordingBoxes absent;
  std::string missing = (dir / "TolvaneControlFile.txt").string();
  EXPECT_FALSE(ReadControlFile(missing, variables, absent));
  EXPECT_EQ(variables.network.count, 0);
  // The message names the current directory of the process, not the directory in the path that was
  // tried.
  EXPECT_EQ(absent.shown, (std::vector<ShownBox>{{"The control file '" + missing +
                                                      "' was not found\n\nIt should be in " +
                                                      std::filesystem::current_path().string(),
                                                  MessageBoxIcon::Warning}}));

  RecordingBoxes folder;
  EXPECT_FALSE(ReadControlFile(dir.str(), variables, folder));
  EXPECT_EQ(folder.shown,
            (std::vector<ShownBox>{{"Error \"Is a directory\" occurred while searching for the "
                                    "Tolvane control file '" +
                                        dir.str() + "'",
                                    MessageBoxIcon::Warning}}));

  RecordingBoxes pipe;
  test::Fifo fifo(dir / "pipe.txt");
  EXPECT_TRUE(test::EndsWithin(
      5000, [&] { EXPECT_FALSE(ReadControlFile(fifo.str(), variables, pipe)); },
      [&] { fifo.Release(); }));
  EXPECT_EQ(pipe.shown, (std::vector<ShownBox>{{"Error \"not a regular file\" occurred while "
                                                "searching for the Tolvane control file '" +
                                                    fifo.str() + "'",
                                                MessageBoxIcon::Warning}}));

  RecordingBoxes format;
  // The file is readable and its lines are valid, but it has no encrypted network section, so the
  // loader refuses its format. This box carries no icon, unlike the warnings above.
  test::WriteWholeFile(dir / "plain.txt", "MessageDirectory \"/m\"\n" + kEntry + "\n");
  EXPECT_FALSE(ReadControlFile((dir / "plain.txt").string(), variables, format));
  EXPECT_EQ(format.shown,
            (std::vector<ShownBox>{{"Tolvane control file format is incorrect.\n\nIt must be "
                                    "created using the setup utility TolvaneControlFileSetup",
                                    MessageBoxIcon::None}}));
}

TEST(ReadControlFile, ReadsAForeignEncryptedFile) {
  test::TempDir dir;
  auto file = test::MakeForeignControlFile(
      dir.path(),
      "// Station control file, written by hand\n"
      "MessageDirectory \"/srv/messages\" // inbox\n"
      "Network\n"
      "NetworkEntry * \"home\" \"SFTP : 127.0.0.1:2222\" \"op\" \"pw1\" \"pw2\" \"a@x\" \"b@x\" 1 "
      "2\n"
      "NetworkEntry \"mail\" \"smtp:localhost\" \"m\" \"pw3\" \"pw4\" \"c@x\" \"d@x\" 0 0\n"
      "EndNetwork\n");
  ControlVariables variables;
  RecordingBoxes boxes;
  EXPECT_TRUE(ReadControlFile(file.string(), variables, boxes));
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(variables.messageDirectory, "/srv/messages");
  ASSERT_EQ(variables.network.count, 2);
  EXPECT_EQ(variables.network.nodes[0].serverName, "127.0.0.1:2222");
  EXPECT_EQ(variables.network.nodes[0].protocol, ProtocolSftp);
  EXPECT_EQ(variables.network.nodes[1].protocol, ProtocolSmtp);
  EXPECT_EQ(variables.network.nodes[1].passwordRemote, "pw3");
}

TEST(ReadControlFile, EditedCommentKeepsTheNetworkOnlyWhileItsKeyBytesSurvive) {
  // The key comes from the first 32 bytes of the initial comment (repeated
  // when shorter). An edit among them changes the key: the checksum still
  // holds, the section decrypts to other bytes, those are read like any
  // other lines, and the missing entry stops the start. An edit past them
  // leaves the key, and the file reads as before.
  const struct {
    std::string comment, edited;
    bool starts;
  } cases[] = {
      {"// comment", "// Comment", false},
      {"// Control file of station 4, first written 2013-12-16",
       "// Control file of station 4, first written 2014-01-06", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edited);
    test::TempDir dir;
    auto file = test::MakeForeignControlFile(
        dir.path(), c.comment + "\nMessageDirectory \"/m\"\nNetwork\n" + kEntry + "\nEndNetwork\n");
    std::string text = test::ReadWholeFile(file);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // comment is the first line before it is replaced.
    ASSERT_EQ(text.rfind(c.comment + "\n", 0), 0u);
    // In the longer comment the first 32 bytes end within the word "first", so the changed date
    // lies behind them. In "// comment" the changed letter is the fourth byte and, being repeated,
    // occurs in the key more than once.
    text.replace(0, c.comment.size(), c.edited);
    test::WriteWholeFile(file, text);
    ControlVariables variables;
    RecordingBoxes boxes;
    EXPECT_EQ(ReadControlFile(file.string(), variables, boxes), c.starts);
    // MessageDirectory stands outside the section in plain text, so it is read whichever key
    // results.
    EXPECT_EQ(variables.messageDirectory, "/m");
    if (c.starts) {
      EXPECT_TRUE(boxes.shown.empty());
      ASSERT_EQ(variables.network.count, 1);
      EXPECT_EQ(variables.network.nodes[0].passwordRemote, "pr");
    } else {
      EXPECT_EQ(variables.network.count, 0);
      ASSERT_FALSE(boxes.shown.empty());
      // The wrongly decrypted lines may raise boxes of their own, in a number that is not fixed;
      // the missing entry is reported after all lines, hence the last box.
      EXPECT_EQ(boxes.shown.back(),
                (ShownBox{"The required control variable(s) \n\n NetworkEntry\n\n are missing",
                          MessageBoxIcon::Error}));
    }
  }
}

// PlainEntry stands outside the section and is quoted as written. Lines from inside have both
// passwords masked, even behind an unknown symbol, and an empty password is shown as empty because
// the operator needs to see that it is missing.
TEST(ReadControlFile, HidesThePasswordsOfEncryptedLinesInMessages) {
  test::TempDir dir;
  auto file = test::MakeForeignControlFile(
      dir.path(),
      "// comment\nMessageDirectory \"/m\"\n"
      "PlainEntry \"n\" \"h\" \"u\" \"visible\" \"visible\" \"t\" \"f\" 1 2\n"
      "Network\n"
      "NetworkEntry \"n\" \"h\" \"u\" \"remote-secret\" \"local-secret\" \"t\" \"f\" 1\n"
      "networkentry \"n\" \"h\" \"u\" \"remote-secret\" \"\" \"t\" \"f\" 1 2\n"
      "NetworkEntry \"n\" \"h\" \"u\" \"remote-secret\n"
      "EndNetwork\n");
  ControlVariables variables;
  RecordingBoxes boxes;
  // All entries are rejected, yet the reading succeeds, because naming NetworkEntry is enough to
  // meet the requirement.
  EXPECT_TRUE(ReadControlFile(file.string(), variables, boxes));
  EXPECT_EQ(
      boxes.Texts(),
      (std::vector<std::string>{
          "The control file line \"PlainEntry \"n\" \"h\" \"u\" \"visible\" \"visible\" "
          "\"t\" \"f\" 1 2\" begins with the unrecognized symbol \"PlainEntry\"\nIt will be "
          "ignored",
          LineMessage(R"(NetworkEntry "n" "h" "u" "********" "********" "t" "f" 1)",
                      "Both privilegesRemote and privilegesLocal must be included"),
          "The control file line \"networkentry \"n\" \"h\" \"u\" \"********\" \"\" "
          "\"t\" \"f\" 1 2\" begins with the unrecognized symbol \"networkentry\"\nIt will be "
          "ignored",
          // Seven quotes: the fields cannot be placed, so none is shown.
          LineMessage("NetworkEntry ********", "passwordLocal is missing"),
      }));
}

// A line from the encrypted section is quoted only as far as its fields can
// be placed: a keyword, an optional asterisk, seven quoted strings with
// nothing but blanks between them and the privileges. Then the two
// passwords are masked; anything else is masked whole, and an unknown
// symbol with it.
TEST(ReadControlFile, QuotesEncryptedLinesOnlyWhereThePasswordsArePlaced) {
  // For a line whose fields cannot be placed the symbol is masked as well, since it may itself
  // hold part of a password.
  const std::string unknown =
      "The control file line \"********\" begins with the unrecognized "
      "symbol \"********\"\nIt will be ignored";
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      // No blank after the keyword: one long unknown symbol.
      {R"(NetworkEntry"station""127.0.0.1""demo""Secret1""Secret2""a@b""c@d" 0 0)", unknown},
      // The user without quotes shifts every later field.
      {R"(NetworkEntry "n" "127.0.0.1" demo "Secret1" "Secret2" "a@b" "c@d" 0 0)",
       LineMessage("NetworkEntry ********", "fromAddrDefault is missing")},
      // A password holding \" is cut there by the reader.
      {R"(NetworkEntry "n" "h" "u" "Se\"cret1" "Secret2" "a@b" "c@d" 0 0)",
       LineMessage("NetworkEntry ********",
                   "Both privilegesRemote and privilegesLocal must be included")},
      {R"(NetworkEntry "n" "h" "u" "Secret1" "Sec\"ret2" "a@b" "c@d" 0 0)",
       LineMessage("NetworkEntry ********",
                   "Both privilegesRemote and privilegesLocal must be included")},
      // The user forgotten: six strings.
      {R"(NetworkEntry "n" "h" "Secret1" "Secret2" "a@b" "c@d" 0 0)",
       LineMessage("NetworkEntry ********", "fromAddrDefault is missing")},
      // Text before the first quote or after the privileges.
      {R"(NetworkEntry Secret0 "n" "h" "u" "Secret1" "Secret2" "a@b" "c@d" 1)",
       LineMessage("NetworkEntry ********",
                   "Both privilegesRemote and privilegesLocal must be included")},
      {R"(NetworkEntry * "n" "h" "u" "Secret1" "Secret2" "a@b" "c@d" 1 Secret3)",
       LineMessage(R"(NetworkEntry * "n" "h" "u" "********" "********" "a@b" "c@d" ********)",
                   "Both privilegesRemote and privilegesLocal must be included")},
      // A comment is never shown; one with a quote in it may have taken
      // fields away, so nothing is placed.
      {R"(NetworkEntry "n" "h" "u" "Secret1" "Secret2" "a@b" "c@d" 1 // was Secret0)",
       LineMessage(R"(NetworkEntry "n" "h" "u" "********" "********" "a@b" "c@d" 1 //********)",
                   "Both privilegesRemote and privilegesLocal must be included")},
      {R"(NetworkEntry "n" "h" "u" "Secret1" "" "a@b" "c@d" 1 2 // "Secret2")",
       LineMessage("NetworkEntry ********", "passwordLocal is missing")},
      // A wrapped line: its first word is part of a password.
      {R"(Secret1" "Secret2" "a@b" "c@d" 0 0)", unknown},
      {"Secret1", unknown},
      // An empty password stays visibly empty.
      {R"(NetworkEntry "n" "h" "u" "Secret1" "" "a@b" "c@d" 0 0)",
       LineMessage(R"(NetworkEntry "n" "h" "u" "********" "" "a@b" "c@d" 0 0)",
                   "passwordLocal is missing")},
  };
  for (const Case& c : cases) {
    // The case's line has index 2, and networkStart and networkCount mark that line alone as
    // encrypted. kEntry before it provides a good entry, so the reading succeeds and the sole box
    // is the one about the case's line.
    ControlLines loaded = Loaded({"MessageDirectory \"/m\"", kEntry, c.line});
    loaded.networkStart = 2;
    loaded.networkCount = 1;
    ControlVariables variables;
    RecordingBoxes boxes;
    std::vector<ControlVariable> table = TolvaneControlTable(variables);
    EXPECT_TRUE(ReadControlLines(loaded, "f", table, boxes)) << c.line;
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message}) << c.line;
    // Each case's line contains the word Secret, in a password or in text beside one, so finding
    // it in a message shows a leak even if the expected text above were written wrongly.
    for (const std::string& text : boxes.Texts())
      EXPECT_EQ(text.find("Secret"), std::string::npos) << c.line;
  }
}

}  // namespace
}  // namespace tolvane
