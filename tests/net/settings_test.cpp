// The settings file with its environment overrides, the executable's folder
// and the time-zone reading (the platform pieces the network code stands on).
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>

#include "nettestutil.h"
#include "platform/executablepath.h"
#include "platform/stoprequest.h"
#include "platform/timezone.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

// Checks the platform pieces from outside: settings are read from files written into a temporary
// folder, then asked for with chosen environment variables set or removed. Overrides are created
// after ReadFile, so the tests also fix that the environment is consulted when a value is asked
// for. The time-zone test steers the C library through TZ, and the stop test needs its own process
// because a stop cannot be taken back.
TEST(Settings, ReadsKeyValueLinesAndKeepsProblems) {
  TempDir dir;
  WriteWholeFile(dir / "tolvane.conf",
                 "# station settings\n"
                 "\n"
                 "known_hosts = /etc/tolvane/known_hosts\n"
                 "  test_mail_cc=<ops@station.test>  \n"
                 "mail_ca_file =\n"
                 "this line has no equals sign\n"
                 "= value without key\n"
                 "note = a = b\n");
  Settings settings = Settings::ReadFile(dir / "tolvane.conf");
  // Removes the variables, since one set on the machine running the tests would win over the file.
  ScopedEnvironment a("TOLVANE_KNOWN_HOSTS", nullptr);
  ScopedEnvironment b("TOLVANE_TEST_MAIL_CC", nullptr);
  ScopedEnvironment c("TOLVANE_MAIL_CA_FILE", nullptr);
  EXPECT_EQ(settings.KnownHostsFile(), "/etc/tolvane/known_hosts");
  // Blanks around the key and value are dropped, and none are needed beside the equals sign.
  EXPECT_EQ(settings.TestMailCcAddress(), "<ops@station.test>");
  EXPECT_EQ(settings.MailCaFile(), "");
  // Only the first equals sign divides key from value.
  EXPECT_EQ(settings.Value("note"), "a = b");
  EXPECT_EQ(settings.Value("absent", "fallback"), "fallback");
  ASSERT_EQ(settings.Problems().size(), 2u);
  // Problems carry the line number, with comments and blank lines counted: the line without an
  // equals sign is the sixth.
  EXPECT_NE(settings.Problems()[0].find(":6:"), std::string::npos) << settings.Problems()[0];
  EXPECT_NE(settings.Problems()[1].find(":7:"), std::string::npos) << settings.Problems()[1];
}

TEST(Settings, EnvironmentOverridesTheFileAndDefaultsApplyWithoutOne) {
  TempDir dir;
  WriteWholeFile(dir / "tolvane.conf", "known_hosts = /from/file\n");
  Settings settings = Settings::ReadFile(dir / "tolvane.conf");
  {
    ScopedEnvironment over("TOLVANE_KNOWN_HOSTS", "/from/environment");
    // The file was read before the variable was set, yet the variable wins.
    EXPECT_EQ(settings.KnownHostsFile(), "/from/environment");
  }
  Settings none = Settings::ReadFile(dir / "missing.conf");
  // A missing file is no problem, only a source of defaults.
  EXPECT_TRUE(none.Problems().empty());
  ScopedEnvironment known("TOLVANE_KNOWN_HOSTS", nullptr);
  ScopedEnvironment home("HOME", "/home/station");
  // The default is built from HOME, which is fixed above to make the path predictable.
  EXPECT_EQ(none.KnownHostsFile(), "/home/station/.ssh/known_hosts");
  ScopedEnvironment cc("TOLVANE_TEST_MAIL_CC", nullptr);
  EXPECT_EQ(none.TestMailCcAddress(), "");
  ScopedEnvironment ca("TOLVANE_MAIL_CA_FILE", nullptr);
  EXPECT_EQ(none.MailCaFile(), "");
  // No key unless one is set; the password helper lies beside the executable.
  ScopedEnvironment identity("TOLVANE_SSH_IDENTITY", nullptr);
  EXPECT_EQ(none.SshIdentityFile(), "");
  ScopedEnvironment askpass("TOLVANE_SSH_ASKPASS", nullptr);
  EXPECT_EQ(none.SshAskpassProgram(), (ExecutableDirectory() / "tolvane-askpass").string());
  WriteWholeFile(dir / "keyed.conf", "ssh_identity = /etc/tolvane/id_ed25519\n");
  EXPECT_EQ(Settings::ReadFile(dir / "keyed.conf").SshIdentityFile(), "/etc/tolvane/id_ed25519");
}

TEST(Settings, FileThatIsNoRegularFileIsPassedOverWithoutWaiting) {
  TempDir dir;
  // Opening a pipe with no writer would block and /dev/zero would never end, so the file's kind
  // must be settled before reading.
  Fifo fifo(dir / "pipe.conf");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.conf");
  for (const char* name : {"pipe.conf", "zero.conf"}) {
    SCOPED_TRACE(name);
    Settings settings;
    EXPECT_TRUE(EndsWithin(
        5000, [&] { settings = Settings::ReadFile(dir / name); }, [&] { fifo.Release(); }));
    ASSERT_EQ(settings.Problems().size(), 1u);
    EXPECT_EQ(settings.Problems()[0], (dir / name).string() + ": not a regular file; ignored");
    EXPECT_EQ(settings.Value("known_hosts", "default"), "default");
  }
}

TEST(ExecutablePath, IsThisTestProgram) {
  std::filesystem::path path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.is_absolute());
  // Tied to the name of the test binary; renaming that target means changing this too.
  EXPECT_EQ(path.filename(), "net_tests");
  EXPECT_EQ(ExecutableDirectory(), path.parent_path());
}

TEST(TimeZone, NameAndDifference) {
  // A full POSIX rule, so the result does not depend on an installed zone database. Offsets count
  // west of UTC as positive: EST is 5 hours, 300 minutes, and daylight time takes off 60, giving
  // 240.
  ScopedEnvironment tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
  tzset();
  // 2013-01-15 12:00 UTC is standard time, 2013-07-15 12:00 UTC daylight time.
  TimeZoneReading winter = ReadTimeZone(1358251200);
  TimeZoneReading summer = ReadTimeZone(1373889600);
  EXPECT_TRUE(winter.ok);
  EXPECT_EQ(winter.zoneName, "EST");
  EXPECT_EQ(winter.differenceMinutes, 300);
  EXPECT_EQ(summer.zoneName, "EDT");
  EXPECT_EQ(summer.differenceMinutes, 240);
  {
    // East of UTC the sign turns: 5 h 30 min ahead is -330.
    ScopedEnvironment east("TZ", "IST-5:30");
    tzset();
    EXPECT_EQ(ReadTimeZone(1358251200).differenceMinutes, -330);
  }
  // Makes the C library read TZ again now that the inner override has ended.
  tzset();
}

// A stop is process-wide and for good, so it is asked for in a child.
bool StopIsHeardOnceAskedFor() {
  pollfd before{StopDescriptor(), POLLIN, 0};
  // poll skips a negative descriptor and reports 0, which would look like silence, so the
  // descriptor is checked first. The zero timeout makes poll return at once.
  bool quietBefore = !StopRequested() && before.fd >= 0 && poll(&before, 1, 0) == 0;
  RequestStop();
  RequestStop();  // a second ask changes nothing
  pollfd after{StopDescriptor(), POLLIN, 0};
  bool heard = StopRequested() && poll(&after, 1, 0) == 1 && (after.revents & POLLIN) != 0;
  return quietBefore && heard;
}

TEST(StopRequest, OnceAskedForItStaysAndItsDescriptorPollsReadable) {
  // EXPECT_EXIT runs the statement in a child process, so only the exit code can carry the result
  // back: 0 when both halves held. The empty pattern accepts whatever is on stderr.
  EXPECT_EXIT(std::exit(StopIsHeardOnceAskedFor() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::test
