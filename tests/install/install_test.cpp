// The build as an administrator gets it: installed with `cmake --install`
// into a temporary prefix, its layout, the programs' --version and --help,
// the user unit, and a headless station served by the installed tolvane
// and driven by the installed yarrowby.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// The whole build installed into a fresh prefix, once per test.
class InstalledTolvane : public ::testing::Test {
 protected:
  // gtest skips the test body when a fatal assertion fails here, so the tests can take a complete
  // installation for granted.
  void SetUp() override {
    ProgramResult installed = RunProgram(
        TOLVANE_CMAKE_COMMAND, {"--install", TOLVANE_BINARY_DIR, "--prefix", prefix.str()}, 120);
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
  }

  // The install directories must be relative: `operator/` drops its left side when the right one
  // is absolute, and the path would then leave the temporary prefix.
  fs::path Bin(const std::string& program) const {
    return prefix.path() / TOLVANE_INSTALL_BINDIR / program;
  }
  fs::path Unit() const { return prefix.path() / TOLVANE_INSTALL_UNITDIR / "tolvane.service"; }

  // gtest builds a new fixture object for each test, so no test sees files another one left in its
  // prefix.
  TempDir prefix;
};

TEST_F(InstalledTolvane, LayoutOfTheInstalledFiles) {
  std::vector<fs::path> expected = {
      Bin("tolvane"),
      Bin("yarrowby"),
      Bin("tolvane-setup"),
      prefix.path() / TOLVANE_INSTALL_MANDIR / "man1/tolvane.1",
      prefix.path() / TOLVANE_INSTALL_MANDIR / "man1/yarrowby.1",
      prefix.path() / TOLVANE_INSTALL_MANDIR / "man1/tolvane-setup.1",
      prefix.path() / TOLVANE_INSTALL_MANDIR / "man5/tolvane.conf.5",
      prefix.path() / TOLVANE_INSTALL_DOCDIR / "README.md",
      prefix.path() / TOLVANE_INSTALL_DOCDIR / "docs/operating.md",
      prefix.path() / TOLVANE_INSTALL_DOCDIR / "examples/station.conf",
      prefix.path() / TOLVANE_INSTALL_HELPERDIR / "tolvane-askpass",
      prefix.path() / TOLVANE_INSTALL_HELPERDIR / "each-user-manager",
      Unit(),
  };
  // An empty window directory means a build without the window, so its file is expected only when
  // a directory is set.
  if (std::string(TOLVANE_INSTALL_WINDOWDIR) != "")
    expected.push_back(prefix.path() / TOLVANE_INSTALL_WINDOWDIR / "tolvane-window");
  // EXPECT rather than ASSERT, so that one run names every missing file.
  for (const fs::path& file : expected) EXPECT_TRUE(fs::is_regular_file(file)) << file;

  // The unit runs the tolvane of the prefix it was installed to.
  std::string unit = ReadWholeFile(Unit());
  // The newlines at both ends make this match one whole line of the unit, so an extra option or a
  // different path before the program fails it.
  EXPECT_NE(unit.find("\nExecStart=" + Bin("tolvane").string() +
                      " --headless --stderr-file stderr_output.txt\n"),
            std::string::npos)
      << unit;
}

// One implementation of the message area on a station: the installed
// programs that use it load the installed libyarrowby.so.1 (found from
// their own folders) and take the area's code from it, not from a copy of
// their own.
TEST_F(InstalledTolvane, ProgramsTakeTheAreaFromTheInstalledLibrary) {
  const fs::path library = prefix.path() / TOLVANE_INSTALL_LIBDIR / "libyarrowby.so.1";
  // This has to hold before the loop, since `fs::canonical` throws for a path that does not exist.
  ASSERT_TRUE(fs::exists(library));
  // The loader's own account of what it would load, with no search path
  // from the environment.
  unsetenv("LD_LIBRARY_PATH");
  for (const char* program : {"tolvane", "yarrowby"}) {
    SCOPED_TRACE(program);
    ProgramResult loaded = RunProgram("/usr/bin/ldd", {Bin(program).string()});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.errors;
    std::smatch found;
    // The group takes the path up to the next blank: from `libyarrowby.so.1 =>
    // /p/lib/libyarrowby.so.1 (0x7f..)` it keeps `/p/lib/libyarrowby.so.1`.
    ASSERT_TRUE(
        std::regex_search(loaded.output, found, std::regex("libyarrowby\\.so\\.1 => (\\S+)")))
        << loaded.output;
    // Both sides are resolved first, because the loader may report a path with `..` in it and the
    // library's name may be a symbolic link.
    EXPECT_EQ(fs::canonical(found[1].str()), fs::canonical(library));
  }
  // The Tolvane process queues through the library's C++ classes (its
  // private version node); a copy linked in would leave nothing to bind.
  const std::string enqueue = "_ZN7tolvane12CMessageArea7EnqueueERNS_8CMessageEb";
  ProgramResult symbols = RunProgram("/usr/bin/nm", {"-D", Bin("tolvane").string()});
  ASSERT_EQ(symbols.exitCode, 0) << symbols.errors;
  // In the dynamic symbol table `U` marks a symbol the program uses but does not define, and the
  // text after `@` is the version node it is bound to. A linked-in copy would show no such line.
  EXPECT_NE(symbols.output.find(" U " + enqueue + "@YARROWBY_PRIVATE"), std::string::npos);
  // The window carries the area's code in itself and needs no library of a
  // version of its own: an upgrade of tolvane and the library leaves it.
  if (std::string(TOLVANE_INSTALL_WINDOWDIR) != "") {
    const fs::path window = prefix.path() / TOLVANE_INSTALL_WINDOWDIR / "tolvane-window";
    ProgramResult loaded = RunProgram("/usr/bin/ldd", {window.string()});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.errors;
    EXPECT_EQ(loaded.output.find("libyarrowby"), std::string::npos) << loaded.output;
    // Without `-D`, nm reads the full symbol table, where `T` marks a function defined in the
    // program itself. The check therefore needs a window program installed with its symbols.
    ProgramResult own = RunProgram("/usr/bin/nm", {window.string()});
    ASSERT_EQ(own.exitCode, 0) << own.errors;
    EXPECT_NE(own.output.find(" T " + enqueue), std::string::npos);
  }
}

TEST_F(InstalledTolvane, EveryProgramAnswersVersionAndHelp) {
  // The packages' version is the programs' version and their pages'.
  std::string changelog = ReadWholeFile(fs::path(TOLVANE_SOURCE_DIR) / "debian/changelog");
  std::smatch top;
  // The search returns the leftmost match, so the newest entry at the top decides: `tolvane
  // (0.7.1) unstable` gives `0.7.1`.
  ASSERT_TRUE(std::regex_search(changelog, top, std::regex("^tolvane \\(([^)]+)\\)")));
  const std::string version = top[1].str();
  for (const char* program : {"tolvane", "yarrowby", "tolvane-setup"}) {
    SCOPED_TRACE(program);
    ProgramResult answer = RunProgram(Bin(program), {"--version"});
    EXPECT_EQ(answer.exitCode, 0);
    // The whole output is compared, so an extra line or a missing newline fails as well.
    EXPECT_EQ(answer.output, std::string(program) + " (Tolvane) " + version + "\n");
    ProgramResult help = RunProgram(Bin(program), {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test without
    // a scan of the whole text.
    EXPECT_EQ(help.output.rfind(std::string("Usage: ") + program + " ", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos);
  }
  for (const char* page :
       {"man1/tolvane.1", "man1/yarrowby.1", "man1/tolvane-setup.1", "man5/tolvane.conf.5"}) {
    // The added newline lets the search for `\n.TH ` find a heading on the very first line of the
    // page.
    std::string text = "\n" + ReadWholeFile(prefix.path() / TOLVANE_INSTALL_MANDIR / page);
    // Without a heading, `find` gives `npos` and adding 1 wraps to 0. The text then starts with
    // the added newline, the next line cuts it to nothing, and the check below fails with an empty
    // heading.
    std::string heading = text.substr(text.find("\n.TH ") + 1);
    heading = heading.substr(0, heading.find('\n'));
    // The quotes close the version on its right, so a page for 0.7.1 does not pass for version
    // 0.7.
    EXPECT_NE(heading.find(" \"Tolvane " + version + "\" "), std::string::npos)
        << page << ": " << heading;
  }
}

TEST_F(InstalledTolvane, SettingsPageNamesEveryKey) {
  std::string page = ReadWholeFile(prefix.path() / TOLVANE_INSTALL_MANDIR / "man5/tolvane.conf.5");
  // The keys come from the program's own table, so a key added there fails this test until the
  // page documents it and its variable.
  for (std::string_view key : kSettingKeys) {
    std::string name(key);
    std::string variable = "TOLVANE_";
    // `toupper` is defined only for values of `unsigned char` and EOF, hence the inner cast. A key
    // `abc` gives the variable `TOLVANE_ABC`.
    for (char c : name) variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(page.find("\n.B " + name + "\n"), std::string::npos) << name;
    // This is the page source, not the rendered text: the variable must stand in a `.BR` request
    // with a full stop after it, so rewording that line of the page means changing this test.
    EXPECT_NE(page.find(".BR " + variable + " ."), std::string::npos) << variable;
  }
}

TEST_F(InstalledTolvane, UnitPassesSystemdVerification) {
  if (std::string(TOLVANE_SYSTEMD_ANALYZE).empty()) GTEST_SKIP() << "no systemd-analyze";
  TempDir runtime;
  // A runtime directory is meant to be accessible to its owner alone, so the mode is set before
  // the variable points to it.
  fs::permissions(runtime.path(), fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
  // Its Documentation= pages are looked up with man.
  setenv("MANPATH", (prefix.path() / TOLVANE_INSTALL_MANDIR).c_str(), 1);
  ProgramResult verified =
      RunProgram(TOLVANE_SYSTEMD_ANALYZE, {"verify", "--user", Unit().string()});
  EXPECT_EQ(verified.exitCode, 0);
  // A warning can come with exit status 0, so both streams must be empty too.
  EXPECT_EQ(verified.output + verified.errors, "");
}

TEST_F(InstalledTolvane, WithoutAStationItSaysWhereItLookedAndHowToNameOne) {
  // A station named in the caller's environment would be used instead and hide the message under
  // test.
  unsetenv("TOLVANE_STATION");
  PrivateNamespace ns;
  TempDir elsewhere;
  fs::path before = fs::current_path();
  // The working directory belongs to the whole test process. It is changed only around the run and
  // put back before the first check and before `elsewhere` is removed.
  fs::current_path(elsewhere.path());
  ProgramResult run = RunProgram(Bin("tolvane"), {"--headless"}, 30);
  fs::current_path(before);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.errors.find("Tolvane: looked for TolvaneControlFile.txt in " +
                            Bin("tolvane").parent_path().string() +
                            " (the executable's folder), which holds none.\n"
                            "Name the station's folder with --station DIR or TOLVANE_STATION=DIR"),
            std::string::npos)
      << run.errors;
  // The folder of the installed programs is no station: nothing is written
  // there, and no start-up is tried.
  for (const auto& entry : fs::directory_iterator(Bin("tolvane").parent_path()))
    EXPECT_NE(entry.path().filename().string().rfind("Tolvane_", 0), 0u) << entry.path();
  // Silence on standard output and no complaint about the message area show that the program gave
  // up before it tried to attach.
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors.find("Unable to attach message area"), std::string::npos) << run.errors;
}

TEST_F(InstalledTolvane, HeadlessStationServedByTheInstalledPrograms) {
  // Declared first and so destroyed last: the background program below is gone before the
  // namespace its shared objects are named in.
  PrivateNamespace ns;
  TempDir station;
  TempDir scratch;
  // The plain text stays outside the station, whose folder receives only the encrypted control
  // file.
  WriteWholeFile(
      scratch / "plain.txt",
      "// Tolvane station of the installation test\n"
      "MessageDirectory \"/tmp\"\n"
      "Network\n"
      "NetworkEntry * \"station\" \"127.0.0.1\" \"user\" \"pw\" \"pw\" \"a@b\" \"c@d\" 0 0\n"
      "EndNetwork\n");
  ProgramResult encrypted =
      RunProgram(Bin("tolvane-setup"), {"encrypt", (scratch / "plain.txt").string(), "-o",
                                        (station / "TolvaneControlFile.txt").string()});
  ASSERT_EQ(encrypted.exitCode, 0) << encrypted.errors;
  // The area has to exist before tolvane starts, because the station attaches to one that its
  // coordinator made.
  ProgramResult created = RunProgram(Bin("yarrowby"), {"create"});
  ASSERT_EQ(created.exitCode, 0) << created.errors;

  BackgroundProgram tolvane(Bin("tolvane"), {"--headless", "--station", station.str()});
  // This line serves as the sign that start-up has come far enough. The allocation line checked
  // next must already be in the output by then, as nothing waits for it separately.
  ASSERT_TRUE(tolvane.WaitForOutput("No SMTP server; email will not be functional\n", 20000))
      << tolvane.output();
  EXPECT_NE(tolvane.output().find(" Drovan has allocated shared memory\n"), std::string::npos);

  ProgramResult identify = RunProgram(Bin("yarrowby"), {"send", "Identify", "--reply"});
  EXPECT_EQ(identify.exitCode, 0) << identify.errors;
  // The reply must carry five arguments of which the first is 7. The serial may be any number.
  EXPECT_TRUE(std::regex_search(identify.output,
                                std::regex("reply serial=\\d+ result=0 argCount=5 args=7,")))
      << identify.output;

  // The program is stopped before its log is read, because the closing line looked for below is
  // written at the end of the run.
  EXPECT_EQ(tolvane.Stop(SIGTERM), 0);
  std::vector<fs::path> logs;
  // The underscore matters: `TolvaneControlFile.txt` lies in the same folder and must not count as
  // a log.
  for (const auto& entry : fs::directory_iterator(station.path()))
    if (entry.path().filename().string().rfind("Tolvane_", 0) == 0) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  std::string log = ReadWholeFile(logs[0]);
  EXPECT_NE(log.find(" * Received message from Drovan: op=Identify  serial="), std::string::npos);
  EXPECT_NE(log.find(" * END OF LOG *\n"), std::string::npos) << log;
  // The area outlives the programs that used it, so it is removed explicitly, and the exit status
  // shows that it was still there.
  EXPECT_EQ(RunProgram(Bin("yarrowby"), {"remove"}).exitCode, 0);
}

TEST_F(InstalledTolvane, WithADisplayTheInstalledTolvaneHandsOverToItsWindow) {
  if (std::string(TOLVANE_INSTALL_WINDOWDIR).empty()) GTEST_SKIP() << "the window is not built";
  PrivateNamespace ns;
  TempDir station;
  TempDir runtime;
  fs::permissions(runtime.path(), fs::perms::owner_all);
  WriteWholeFile(
      station / "plain.txt",
      "// Tolvane station of the installation test\n"
      "MessageDirectory \"/tmp\"\n"
      "Network\n"
      "NetworkEntry * \"station\" \"127.0.0.1\" \"user\" \"pw\" \"pw\" \"a@b\" \"c@d\" 0 0\n"
      "EndNetwork\n");
  ASSERT_EQ(RunProgram(Bin("tolvane-setup"), {"encrypt", (station / "plain.txt").string(), "-o",
                                              (station / "TolvaneControlFile.txt").string()})
                .exitCode,
            0);
  ASSERT_EQ(RunProgram(Bin("yarrowby"), {"create"}).exitCode, 0);

  // The child below uses these strings through `c_str()`, so they are named variables that live
  // until the end of the test.
  std::string program = Bin("tolvane").string();
  std::string folder = station.str();
  std::string runtimeFolder = runtime.str();
  ChildProcess tolvane([&](const ChildProcess::Ready&) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    // `execl` returns only when it fails, and 127 then becomes the child's exit status.
    execl(program.c_str(), program.c_str(), "--station", folder.c_str(), nullptr);
    return 127;
  });
  // The process keeps its id and becomes the installed window program.
  fs::path window = fs::canonical(prefix.path() / TOLVANE_INSTALL_WINDOWDIR / "tolvane-window");
  fs::path running;
  // At most 500 rounds of 20 ms, about ten seconds. The link names the test program first, then
  // tolvane, and the loop ends as soon as it names the window.
  for (int i = 0; i < 500 && running != window; ++i) {
    std::error_code ignored;
    running = fs::read_symlink("/proc/" + std::to_string(tolvane.pid()) + "/exe", ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running, window);
  ProgramResult identify = RunProgram(Bin("yarrowby"), {"send", "Identify", "--reply"});
  EXPECT_EQ(identify.exitCode, 0) << identify.errors;
  // The second argument is the answering process's id. With id 4321 the text is `args=7,4321,`,
  // and the last comma keeps an id that merely begins with the same digits from matching.
  EXPECT_NE(identify.output.find("args=7," + std::to_string(tolvane.pid()) + ","),
            std::string::npos)
      << identify.output;
  tolvane.Kill(SIGTERM);
  // Status 0 means that the window handled SIGTERM and ended in order, since death by the signal
  // would not be a normal exit.
  EXPECT_EQ(tolvane.Wait(20000), 0);
  EXPECT_EQ(RunProgram(Bin("yarrowby"), {"remove"}).exitCode, 0);
}

}  // namespace
}  // namespace tolvane::test
