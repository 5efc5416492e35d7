// The setup utility, run as the administrator runs it. Its files are read
// back by read_control_file.py (openssl and Python's zlib), and files from
// make_control_file.py are opened by it, so both directions are proved
// against code that is not ours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controltestsupport.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

using test::ReadWholeFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteWholeFile;

// Each password in this text contains "secret", so one search for that word finds a leak of any of
// them. The two nodes differ on purpose: one has the star, a server without blanks around the
// colon and the numbers 1 2, the other has no star, blanks around the colon and 0 0. The remark
// after EndNetwork shows whether text behind the section survives.
const std::string kPlain =
    "// Station control file, kept by the administrator\n"
    "Version 2\n"
    "MessageDirectory \"/srv/msg\"\n"
    "Network\n"
    "NetworkEntry * \"home\" \"sftp:localhost\" \"op\" \"secret-one\" \"secret-two\" \"a@x\" "
    "\"b@x\" 1 2\n"
    "NetworkEntry \"mail\" \"SMTP : mail.example\" \"m\" \"secret-three\" \"x\" \"c@x\" \"d@x\" 0 "
    "0\n"
    "EndNetwork\n"
    "// a remark after the section\n";

// The path comes back already quoted for a shell line. Tests that start the program through
// RunProgram take the bare path from BuiltProgram instead.
std::string Setup() {
  return ShellQuote(test::BuiltProgram("tolvane-setup/tolvane-setup").string());
}

// Gives only the start of a command line; the caller appends a blank and the quoted arguments.
std::string Script(const char* name) {
  return "python3 " + ShellQuote(std::string(TOLVANE_SOURCE_DIR) + "/tests/control/" + name);
}

// The status starts at -1, the value RunCommand also gives for a run that did not exit normally,
// so an unset status cannot pass for an exit code.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The tool runs inside the test's folder, so arguments may name files without a path, and the
// default output TolvaneControlFile.txt lands there. The arguments go to the shell unquoted and
// are split at blanks. Each run overwrites stderr.txt, which is read only after RunCommand has
// waited for the command to end.
ToolRun RunIn(const TempDir& dir, const std::string& arguments) {
  ToolRun run;
  std::string errFile = (dir / "stderr.txt").string();
  run.out = RunCommand("cd " + ShellQuote(dir.str()) + " && " + Setup() + " " + arguments + " 2>" +
                           ShellQuote(errFile),
                       &run.status);
  run.err = ReadWholeFile(errFile);
  return run;
}

TEST(TolvaneSetup, EncryptsIntoAFileOthersCanReadAndOnlyTheOwnerMay) {
  TempDir dir;
  WriteWholeFile(dir / "plain.txt", kPlain);
  ToolRun encrypt = RunIn(dir, "encrypt plain.txt");
  ASSERT_EQ(encrypt.status, 0) << encrypt.err;
  auto file = dir / "TolvaneControlFile.txt";
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  std::string text = ReadWholeFile(file);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // With a start position of 0, rfind can match only at the very beginning, so a result of 0 means
  // that the text starts with these lines. They stand before the section and must stay readable,
  // while the passwords inside it must not.
  EXPECT_EQ(text.rfind("// Station control file, kept by the administrator\nVersion 2\n"
                       "MessageDirectory \"/srv/msg\"\nNetwork\n",
                       0),
            0u);
  EXPECT_NE(text.find("\n// a remark after the section\n"), std::string::npos);

  int status2 = 0;
  std::string network =
      RunCommand(Script("read_control_file.py") + " " + ShellQuote(file.string()), &status2);
  EXPECT_EQ(status2, 0);
  // The script prints the decrypted section without its "Network" and "EndNetwork" lines. The
  // blanks around the colon in "SMTP : mail.example" must come through unchanged.
  EXPECT_EQ(network,
            "NetworkEntry * \"home\" \"sftp:localhost\" \"op\" \"secret-one\" \"secret-two\" "
            "\"a@x\" \"b@x\" 1 2\n"
            "NetworkEntry \"mail\" \"SMTP : mail.example\" \"m\" \"secret-three\" \"x\" \"c@x\" "
            "\"d@x\" 0 0\n");

  // -o names the output; an existing file is replaced and stays private.
  WriteWholeFile(dir / "other.txt", "old");
  // The file starts out readable by others, so the 0600 found below can only come from the encrypt
  // run. Writing into the existing file without touching its mode would fail here.
  chmod((dir / "other.txt").c_str(), 0644);
  ASSERT_EQ(RunIn(dir, "encrypt plain.txt -o other.txt").status, 0);
  ASSERT_EQ(stat((dir / "other.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // Holds only while equal plain text gives equal bytes, whatever the output is called.
  EXPECT_EQ(ReadWholeFile(dir / "other.txt"), text);
}

TEST(TolvaneSetup, ChecksAsTolvaneReadsWithoutShowingPasswords) {
  TempDir dir;
  test::MakeForeignControlFile(dir.path(), kPlain);
  ToolRun check = RunIn(dir, "check TolvaneControlFile.txt");
  EXPECT_EQ(check.status, 0);
  // The server text is split at its first colon: "sftp:localhost" becomes protocol sftp and server
  // localhost, and "SMTP : mail.example" also loses its blanks. Nodes are numbered from 0 in file
  // order, and the star keeps a column of its own so that the names line up.
  EXPECT_EQ(check.out,
            "MessageDirectory \"/srv/msg\"\n"
            "2 network nodes\n"
            " 0 * home  sftp  server \"localhost\"  user \"op\"  to \"a@x\"  from \"b@x\"\n"
            " 1   mail  SMTP  server \"mail.example\"  user \"m\"  to \"c@x\"  from \"d@x\"\n");
  EXPECT_EQ(check.out.find("secret"), std::string::npos);
}

// A mail server text that cannot become a URL would fail every mail with 3
// ("smtp:host:port" reads as host "smtp" with a port "host:port"): check
// warns, naming the node and the URL, and says how to write it; Tolvane
// still starts with the file. An smtps node is a mail node like any other.
TEST(TolvaneSetup, CheckWarnsAboutAMailServerThatIsNoUrl) {
  // The protocol is the one check prints, not the prefix as written: smtp and smtps both show as
  // SMTP. The ftp case has the same host:port form as the first one but no warning, because only
  // mail nodes are judged.
  struct Case {
    const char* server;
    bool warned;
    const char* protocol;
  } cases[] = {
      {"smtp:mail.example:587", true, "SMTP"},
      {"SMTP : mail.example", true, "SMTP"},
      {"smtp://", true, "SMTP"},
      {"smtp://mail.example:587", false, "SMTP"},
      {"smtps://mail.example:465", false, "SMTP"},
      {"smtps:mail.example", true, "SMTP"},
      {"ftp:mail.example:21", false, "ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // The file has the same name in each case, so each case gets its own folder.
    TempDir dir;
    test::MakeForeignControlFile(
        dir.path(), std::string("// Station\nMessageDirectory \"/m\"\nNetwork\nNetworkEntry "
                                "\"mail\" \"") +
                        c.server + "\" \"m\" \"pw\" \"x\" \"c@x\" \"d@x\" 0 0\nEndNetwork\n");
    ToolRun check = RunIn(dir, "check TolvaneControlFile.txt");
    // The warning goes to standard error and leaves the exit code at 0, also in the cases where
    // every mail would fail.
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find(std::string("mail  ") + c.protocol + "  server"), std::string::npos)
        << check.out;
    const std::string start = "tolvane-setup: warning: the mail node \"mail\" has the URL \"";
    // Compares two truths, so a warning in an unwarned case fails just as a lacking one does.
    EXPECT_EQ(check.err.starts_with(start), c.warned) << check.err;
    if (c.warned) {
      EXPECT_NE(check.err.find("every mail would fail; write the server as "
                               "smtp://HOST:PORT (STARTTLS) or smtps://HOST:PORT (implicit TLS)"),
                std::string::npos)
          << check.err;
    }
  }
}

TEST(TolvaneSetup, CheckPrintsEveryProblemAndFailsWhenTolvaneWould) {
  TempDir dir;
  // Two faults in one file: the empty fifth quoted value is the local password, and there is no
  // MessageDirectory line. Both must be reported before the closing error, so check may not stop
  // at the first. The password that is present is masked with stars, while the empty one is shown
  // as "".
  test::MakeForeignControlFile(
      dir.path(),
      "// c\nNetwork\nNetworkEntry \"n\" \"h\" \"u\" \"p\" \"\" \"t\" \"f\" 1 2\nEndNetwork\n");
  ToolRun missing = RunIn(dir, "check TolvaneControlFile.txt");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.out,
      "Tolvane warning: ERROR in line \"NetworkEntry \"n\" \"h\" \"u\" \"********\" \"\" \"t\" "
      "\"f\" 1 2\"\n\npasswordLocal is missing\n\n"
      "Tolvane error: The required control variable(s) \n\n MessageDirectory\n\n are "
      "missing\n\n"
      "Tolvane error: Unable to read, or errors in, control file TolvaneControlFile.txt\n"
      "Exiting\n\n");

  // The content is right but was never encrypted, so it is refused for its format.
  WriteWholeFile(dir / "plain.txt", kPlain);
  ToolRun plain = RunIn(dir, "check plain.txt");
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out.rfind("Tolvane message: Tolvane control file format is incorrect.", 0), 0u);

  ToolRun absent = RunIn(dir, "check none.txt");
  EXPECT_EQ(absent.status, 1);
  // The folder named in the message is the working directory, which RunIn has set to the test's
  // folder.
  EXPECT_EQ(absent.out.rfind("Tolvane warning: The control file 'none.txt' was not found\n\n"
                             "It should be in " +
                                 dir.str(),
                             0),
            0u);
}

// Lines that once showed a password in check's output: no blank after the
// keyword, a user without quotes, passwords holding \".
TEST(TolvaneSetup, CheckShowsNoPasswordOfAFaultyLine) {
  TempDir dir;
  // The "ok" node keeps the file acceptable: faulty entries are reported and dropped, the exit
  // code stays 0 and one node is listed. Where a line cannot be split reliably, everything behind
  // the keyword is masked, not just the password fields. In the entry without blanks even the
  // symbol is masked, since it holds the values too.
  test::MakeForeignControlFile(
      dir.path(),
      "// c\nMessageDirectory \"/m\"\nNetwork\n"
      "NetworkEntry \"ok\" \"h\" \"u\" \"p\" \"l\" \"t\" \"f\" 1 2\n"
      "NetworkEntry\"station\"\"127.0.0.1\"\"demo\"\"Secret1\"\"Secret2\"\"a@b\"\"c@d\" 0 0\n"
      "NetworkEntry \"n\" \"127.0.0.1\" demo \"Secret1\" \"Secret2\" \"a@b\" \"c@d\" 0 0\n"
      "NetworkEntry \"n\" \"h\" \"u\" \"Se\\\"cret1\" \"Secret2\" \"a@b\" \"c@d\" 0 0\n"
      "EndNetwork\n");
  ToolRun check = RunIn(dir, "check TolvaneControlFile.txt");
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out,
            "Tolvane warning: The control file line \"********\" begins with the unrecognized "
            "symbol \"********\"\nIt will be ignored\n\n"
            "Tolvane warning: ERROR in line \"NetworkEntry ********\"\n\nfromAddrDefault is "
            "missing\n\n"
            "Tolvane warning: ERROR in line \"NetworkEntry ********\"\n\nBoth privilegesRemote "
            "and privilegesLocal must be included\n\n"
            "MessageDirectory \"/m\"\n"
            "1 network node\n"
            " 0   ok  ftp  server \"h\"  user \"u\"  to \"t\"  from \"f\"\n");
  EXPECT_EQ(check.err.find("Secret"), std::string::npos);
}

TEST(TolvaneSetup, DecryptThenEncryptGivesBackTheSameNodes) {
  TempDir dir;
  test::MakeForeignControlFile(dir.path(), kPlain, "--hex-width 30", "foreign.txt");
  ToolRun decrypt = RunIn(dir, "decrypt foreign.txt");
  ASSERT_EQ(decrypt.status, 0);
  // The warning goes to standard error, so standard output holds exactly the plain text and can be
  // saved and edited as it is.
  EXPECT_EQ(decrypt.out, kPlain);  // Version line and remark in their places
  EXPECT_NE(decrypt.err.find("warning"), std::string::npos);

  WriteWholeFile(dir / "edited.txt", decrypt.out);
  ASSERT_EQ(RunIn(dir, "encrypt edited.txt -o again.txt").status, 0);
  // What check reads from the two files is compared, not their bytes, since foreign.txt comes from
  // the script with an option of its own.
  ToolRun before = RunIn(dir, "check foreign.txt");
  ToolRun after = RunIn(dir, "check again.txt");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, before.out);
}

TEST(TolvaneSetup, RefusesPlainFilesTolvaneCouldNotRead) {
  // Each text breaks one rule of the layout, and the reason is the part of the message that must
  // name it. In the unended section the bare NetworkEntry is not what gets reported; the layout
  // is.
  struct Case {
    const char* what;
    std::string plain;
    const char* reason;
  } cases[] = {
      {"no section", "// c\nMessageDirectory \"/m\"\n", "no line \"Network\""},
      {"section not ended", "// c\nNetwork\nNetworkEntry\n", "no line \"EndNetwork\""},
      {"two sections", "// c\nNetwork\nEndNetwork\nNetwork\nEndNetwork\n",
       "more than one line \"Network\""},
      {"end before start", "// c\nEndNetwork\nNetwork\n", "before the line \"Network\""},
      {"no initial comment", "MessageDirectory \"/m\"\nNetwork\nEndNetwork\n", "must be a comment"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteWholeFile(dir / "plain.txt", c.plain);
    ToolRun run = RunIn(dir, "encrypt plain.txt");
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.what << ": " << run.err;
    // A refusal must come before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "TolvaneControlFile.txt")) << c.what;
  }
}

TEST(TolvaneSetup, RefusesWhatIsNoRegularFileOrTooLargeAtOnce) {
  TempDir dir;
  // Opening a pipe for reading normally waits until someone writes to it, and /dev/zero never
  // ends. The tool therefore has to look at the file type before it reads.
  test::Fifo fifo(dir / "pipe.txt");
  WriteWholeFile(dir / "huge.txt", "// c\n");
  // Grows the file to 2 << 30 = 2147483648 bytes, 2048 times the limit of 1048576, without writing
  // the data. It still begins with a valid comment, so only its size can be the reason for the
  // refusal.
  ASSERT_EQ(truncate((dir / "huge.txt").c_str(), off_t{2} << 30), 0);
  struct Case {
    std::string file;
    std::string cause;
  } cases[] = {
      {fifo.str(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {(dir / "huge.txt").string(), "larger than 1048576 bytes"},
  };
  const auto setup = test::BuiltProgram("tolvane-setup/tolvane-setup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Within the time limit: RunProgram kills a run that goes on (-1).
    test::ProgramResult check = test::RunProgram(setup, {"check", c.file}, 10);
    EXPECT_EQ(check.exitCode, 1);
    // check words the failure as Tolvane does, on standard output; decrypt and encrypt report the
    // same cause under the tool's own name on standard error.
    EXPECT_EQ(check.output.rfind("Tolvane warning: Error \"" + c.cause +
                                     "\" occurred while searching for the Tolvane control file '" +
                                     c.file + "'",
                                 0),
              0u)
        << check.output;
    test::ProgramResult decrypt = test::RunProgram(setup, {"decrypt", c.file}, 10);
    EXPECT_EQ(decrypt.exitCode, 1);
    EXPECT_EQ(decrypt.errors, "tolvane-setup: cannot open " + c.file + ": " + c.cause + "\n");
    test::ProgramResult encrypt =
        test::RunProgram(setup, {"encrypt", c.file, "-o", (dir / "out.txt").string()}, 10);
    EXPECT_EQ(encrypt.exitCode, 1);
    EXPECT_EQ(encrypt.errors, "tolvane-setup: cannot open " + c.file + ": " + c.cause + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.txt"));
  }
}

TEST(TolvaneSetup, HelpAndBadUse) {
  TempDir dir;
  ToolRun help = RunIn(dir, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("encrypt PLAIN [-o OUT]"), std::string::npos);
  // Exit code 2 stands for a wrong command line: no command, a missing file name, an unknown
  // command. A proper command that fails gives 1, as decrypt does below.
  EXPECT_EQ(RunIn(dir, "").status, 2);
  EXPECT_EQ(RunIn(dir, "check").status, 2);
  EXPECT_EQ(RunIn(dir, "frobnicate x").status, 2);
  ToolRun decrypt = RunIn(dir, "decrypt none.txt");
  EXPECT_EQ(decrypt.status, 1);
  // Nothing may reach standard output on failure, since that is where the plain text would go.
  EXPECT_TRUE(decrypt.out.empty());
}

}  // namespace
}  // namespace tolvane
