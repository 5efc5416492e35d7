// The installed user unit under a real systemd user manager of a test
// account, set up as the README has an administrator set up a station: the
// build installed into a prefix, the unit linked into the account's
// manager, the control file written with the installed tolvane-setup, and
// the unit enabled and started. The coordinator is the installed yarrowby,
// run as the account.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "testsupport.h"
#include "usermanager.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* Unit = "tolvane.service";

class StationService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(manager.Error(), "");
    fs::permissions(prefix.path(), fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
    ProgramResult installed = RunProgram(
        TOLVANE_CMAKE_COMMAND, {"--install", TOLVANE_BINARY_DIR, "--prefix", prefix.str()}, 120);
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
    manager.SetEnvironment("PATH", (prefix.path() / TOLVANE_INSTALL_BINDIR).string() +
                                       ":/usr/local/bin:/usr/bin:/bin");
    manager.SetEnvironment("YARROWBY_NAMESPACE", ns.prefix());
    // The station's own message-area namespace, as docs/operating.md
    // gives a unit one.
    WriteAsAccount(".config/systemd/user/tolvane.service.d/namespace.conf",
                   "[Service]\nEnvironment=YARROWBY_NAMESPACE=" + ns.prefix() + "\n");
    ProgramResult linked =
        manager.Systemctl({"link", (prefix.path() / TOLVANE_INSTALL_UNITDIR / Unit).string()});
    ASSERT_EQ(linked.exitCode, 0) << linked.errors;
  }

  // A file below the account's home, written as the account would.
  void WriteAsAccount(const fs::path& relative, const std::string& content) {
    fs::path folder = manager.Home();
    for (const fs::path& part : relative.parent_path()) {
      folder /= part;
      fs::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), manager.Uid(), manager.Gid()), 0);
    }
    WriteWholeFile(manager.Home() / relative, content);
    ASSERT_EQ(chown((manager.Home() / relative).c_str(), manager.Uid(), manager.Gid()), 0);
  }

  // The station folder ~/station with its control file, made the README's
  // way, and settings.
  void MakeStation() {
    WriteAsAccount("plain.txt",
                   "// Tolvane station of the service test\n"
                   "MessageDirectory \"/tmp\"\n"
                   "Network\n"
                   "NetworkEntry * \"station\" \"127.0.0.1\" \"user\" \"pw\" \"pw\" \"a@b\" "
                   "\"c@d\" 0 0\n"
                   "EndNetwork\n");
    ProgramResult made = manager.Run(
        {"sh", "-c", "mkdir -p ~/station && cd ~/station && tolvane-setup encrypt ../plain.txt"});
    ASSERT_EQ(made.exitCode, 0) << made.output << made.errors;
    WriteAsAccount("station/tolvane.conf", "file_threads = 2\n");
  }

  // yarrowby send OP --reply ..., as the coordinator.
  ProgramResult Send(const std::string& op, const std::vector<std::string>& strings = {}) {
    std::vector<std::string> command = {"yarrowby", "send", op, "--reply", "--timeout", "60"};
    for (const std::string& text : strings) {
      command.push_back("--arg");
      command.push_back(text);
    }
    return manager.Run(command, 90);
  }

  pid_t MainPid() { return static_cast<pid_t>(std::stol("0" + manager.Property(Unit, "MainPID"))); }

  std::string LogFile() {
    for (const auto& entry : fs::directory_iterator(manager.Home() / "station")) {
      std::string name = entry.path().filename().string();
      if (name.rfind("Tolvane_", 0) == 0) return ReadWholeFile(entry.path());
    }
    return "";
  }

  PrivateNamespace ns;
  TempDir prefix;
  // Last, so that it goes first: the unit stops before its files go.
  UserManager manager;
};

// The nice values of the threads of a process, as /proc shows them.
std::vector<int> ThreadNiceValues(pid_t pid) {
  std::vector<int> values;
  std::error_code ignored;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::string stat = ReadWholeFile(task.path() / "stat");
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    // Fields after the name: state is field 3, nice field 19.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int number = 3; number <= 19 && fields >> field; ++number)
      if (number == 19) values.push_back(std::stoi(field));
  }
  return values;
}

TEST_F(StationService, StartedBeforeTheAreaItEndsUpAttachedAndServes) {
  MakeStation();
  ProgramResult enabled = manager.Systemctl({"enable", "--now", "tolvane"});
  ASSERT_EQ(enabled.exitCode, 0) << enabled.errors;
  // Up, and saying in `systemctl status` what it waits for.
  const std::string waiting =
      "Waiting for the coordinator's message area (error 1: it does not exist yet)";
  EXPECT_TRUE(manager.WaitForProperty(Unit, "StatusText", waiting))
      << manager.Systemctl({"status", Unit}).output;
  EXPECT_EQ(manager.Property(Unit, "ActiveState"), "active");

  // The coordinator comes; no one restarts Tolvane, and the status line
  // no longer says it waits.
  ProgramResult created = manager.Run({"yarrowby", "create"});
  ASSERT_EQ(created.exitCode, 0) << created.errors;
  EXPECT_TRUE(manager.WaitForProperty(Unit, "StatusText",
                                      [&](const std::string& now) { return now != waiting; }));
  // Serving, it says there what it is doing.
  EXPECT_TRUE(manager.WaitForProperty(Unit, "StatusText", "idle, 0 requests waiting"))
      << manager.Systemctl({"status", Unit}).output;
  pid_t tolvane = MainPid();
  ProgramResult identify = Send("Identify");
  EXPECT_EQ(identify.exitCode, 0) << identify.errors;
  EXPECT_NE(identify.output.find("result=0 argCount=5 args=7," + std::to_string(tolvane) + ","),
            std::string::npos)
      << identify.output;
  EXPECT_EQ(manager.Property(Unit, "NRestarts"), "0");

  // Packing runs its workers at nice 10 under the unit too.
  fs::path data = manager.Home() / "station/data";
  WriteAsAccount("station/data/frame.fit", "");
  {
    std::ofstream frame(data / "frame.fit", std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 16);
    for (int i = 0; i < 96; ++i) {  // 48 MiB that do not compress
      for (std::uint64_t& word : block) word = random();
      frame.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
  }
  std::atomic<bool> packed{false};
  ProgramResult pack;
  std::thread coordinator([&] {
    pack = Send("CompressFile", {data.string(), "frame.fit", data.string(), "frame.zip"});
    packed = true;
  });
  bool lowered = false;
  while (!packed && !lowered) {
    std::vector<int> nice = ThreadNiceValues(tolvane);
    lowered = std::count(nice.begin(), nice.end(), 10) > 0;
    std::this_thread::sleep_for(1ms);
  }
  coordinator.join();
  EXPECT_EQ(pack.exitCode, 0) << pack.errors;
  EXPECT_TRUE(lowered) << "no worker of the pack ran at nice 10";
  EXPECT_TRUE(fs::exists(data / "frame.zip"));

  // Data folders outside the station folder, wherever the account may
  // write, are the station's.
  WriteAsAccount("station/data/note.txt", "a note\n");
  TempDir shared;  // root's, writable by the account's group
  fs::path group = shared.path() / "group";
  fs::create_directories(group);
  ASSERT_EQ(chown(group.c_str(), 0, manager.Gid()), 0);
  ASSERT_EQ(chmod(group.c_str(), 02770), 0);
  const std::string token = std::to_string(getpid()) + "_" + manager.User();
  std::vector<fs::path> folders = {"/tmp/tolvane_service_" + token,
                                   "/var/tmp/tolvane_service_" + token, manager.Home() / "frames",
                                   group};
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder);
    if (!fs::exists(folder)) {
      fs::create_directories(folder);
      ASSERT_EQ(chown(folder.c_str(), manager.Uid(), manager.Gid()), 0);
    }
    ProgramResult copy = Send("CopyFile", {data.string(), "note.txt", folder.string()});
    EXPECT_EQ(copy.exitCode, 0) << copy.errors;
    EXPECT_EQ(ReadWholeFile(folder / "note.txt"), "a note\n");
  }
  for (const fs::path& folder : folders)
    if (folder != group) fs::remove_all(folder);

  // The stop takes the EXIT way.
  ProgramResult stopped = manager.Systemctl({"stop", "tolvane"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.errors;
  EXPECT_EQ(manager.Property(Unit, "ExecMainStatus"), "0");
  EXPECT_EQ(manager.Property(Unit, "Result"), "success");
  std::string log = LogFile();
  EXPECT_NE(log.find(" Drovan has allocated shared memory\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" * END OF LOG *\n"), std::string::npos) << log;
}

TEST_F(StationService, AFolderItsSandboxKeepsReadOnlyIsRefusedInWords) {
  MakeStation();
  WriteAsAccount("station/data/note.txt", "a note\n");
  fs::path kept = manager.Home() / "kept";
  WriteAsAccount("kept/.keep", "");
  // An administrator narrows the sandbox with a drop-in.
  WriteAsAccount(".config/systemd/user/tolvane.service.d/narrow.conf",
                 "[Service]\nReadOnlyPaths=" + kept.string() + "\n");
  ProgramResult created = manager.Run({"yarrowby", "create"});
  ASSERT_EQ(created.exitCode, 0) << created.errors;
  ProgramResult started = manager.Systemctl({"start", "tolvane"});
  ASSERT_EQ(started.exitCode, 0) << started.errors;
  ProgramResult copy =
      Send("CopyFile", {(manager.Home() / "station/data").string(), "note.txt", kept.string()});
  EXPECT_EQ(copy.exitCode, 0) << copy.errors;
  EXPECT_FALSE(fs::exists(kept / "note.txt"));
  ASSERT_EQ(manager.Systemctl({"stop", "tolvane"}).exitCode, 0);
  std::string log = LogFile();
  EXPECT_NE(log.find(" Error: destination directory " + kept.string() +
                     " is on a file system that is read-only to Tolvane (under the user unit: "
                     "outside the folders its sandbox lets it write)\n"),
            std::string::npos)
      << log;
}

// A maintainer script of the tolvane package, run as dpkg runs it (root,
// where a booted systemd shows) but so that it sees nothing of the machine
// beyond this test: /run/user holds only the account's runtime folder,
// /etc/passwd only root and the account, and /usr/libexec the installed
// prefix's helpers.
ProgramResult RunMaintainerScript(UserManager& manager, const fs::path& prefix,
                                  const std::string& script,
                                  const std::vector<std::string>& arguments) {
  TempDir scratch;
  fs::create_directories(scratch / "keep");
  WriteWholeFile(scratch / "passwd", "root:x:0:0:root:/root:/bin/sh\n" + manager.User() +
                                         ":x:" + std::to_string(manager.Uid()) + ":" +
                                         std::to_string(manager.Gid()) +
                                         "::" + manager.Home().string() + ":/bin/sh\n");
  const std::string setUp =
      "set -e; uid=$1; keep=$2; passwd=$3; libexec=$4; shift 4;"
      "mount --bind /run/user/$uid $keep; mount -t tmpfs tmpfs /run/user; mkdir /run/user/$uid;"
      "mount --move $keep /run/user/$uid; mount --bind $passwd /etc/passwd;"
      "mount --bind $libexec /usr/libexec; exec sh \"$@\"";
  std::vector<std::string> command = {"unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "--",
                                      "sh",
                                      "-c",
                                      setUp,
                                      "sh",
                                      std::to_string(manager.Uid()),
                                      (scratch / "keep").string(),
                                      (scratch / "passwd").string(),
                                      (prefix / "libexec").string(),
                                      std::string(TOLVANE_SOURCE_DIR) + "/debian/" + script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return manager.RunInNamespace(command);
}

TEST_F(StationService, PackageScriptsRestartOnUpgradeStopOnRemovalAndPurgeTheLinks) {
  MakeStation();
  ASSERT_EQ(manager.Run({"yarrowby", "create"}).exitCode, 0);
  ProgramResult enabled = manager.Systemctl({"enable", "--now", "tolvane"});
  ASSERT_EQ(enabled.exitCode, 0) << enabled.errors;
  pid_t before = MainPid();
  ASSERT_GT(before, 0);

  // An upgrade: the running Tolvane is replaced by a new one.
  ProgramResult upgraded =
      RunMaintainerScript(manager, prefix.path(), "tolvane.postinst", {"configure", "0.7"});
  EXPECT_EQ(upgraded.exitCode, 0) << upgraded.output << upgraded.errors;
  EXPECT_EQ(manager.Property(Unit, "ActiveState"), "active");
  EXPECT_NE(MainPid(), before);
  EXPECT_EQ(Send("NoOp").exitCode, 0);

  // A removal: nothing runs on, and the log was closed the EXIT way.
  ProgramResult removed = RunMaintainerScript(manager, prefix.path(), "tolvane.prerm", {"remove"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output << removed.errors;
  EXPECT_EQ(manager.Property(Unit, "ActiveState"), "inactive");
  EXPECT_EQ(manager.Property(Unit, "ExecMainStatus"), "0");
  for (pid_t pid : manager.Processes())
    EXPECT_NE(ReadWholeFile("/proc/" + std::to_string(pid) + "/comm"), "tolvane\n");

  // A purge, once the package's files are gone: the enablement link that
  // leads nowhere goes; one that leads to an administrator's own unit stays.
  fs::path wants = manager.Home() / ".config/systemd/user/default.target.wants/tolvane.service";
  ASSERT_TRUE(fs::is_symlink(wants));
  fs::path own = manager.Home() / "own/tolvane.service";
  WriteAsAccount("own/tolvane.service", "[Service]\nExecStart=/bin/true\n");
  fs::path other = manager.Home() / ".config/systemd/user/timers.target.wants/tolvane.service";
  WriteAsAccount(".config/systemd/user/timers.target.wants/.keep", "");
  fs::create_symlink(own, other);
  fs::remove(prefix.path() / TOLVANE_INSTALL_UNITDIR / Unit);
  ProgramResult purged = RunMaintainerScript(manager, prefix.path(), "tolvane.postrm", {"purge"});
  EXPECT_EQ(purged.exitCode, 0) << purged.output << purged.errors;
  EXPECT_FALSE(fs::is_symlink(wants));
  EXPECT_TRUE(fs::is_symlink(other));
}

TEST_F(StationService, AMissingStationFolderFailsOnceAndSaysWhy) {
  // A restart loop would show within a few seconds.
  WriteAsAccount(".config/systemd/user/tolvane.service.d/restart.conf",
                 "[Service]\nRestartSec=1s\n");
  ProgramResult reloaded = manager.Systemctl({"daemon-reload"});
  ASSERT_EQ(reloaded.exitCode, 0) << reloaded.errors;
  ProgramResult started = manager.Systemctl({"start", "tolvane"});
  EXPECT_NE(started.exitCode, 0);
  EXPECT_TRUE(manager.WaitForProperty(Unit, "ActiveState", "failed"))
      << manager.Systemctl({"status", Unit}).output;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(manager.Property(Unit, "ActiveState"), "failed");
  EXPECT_EQ(manager.Property(Unit, "NRestarts"), "0");
  EXPECT_EQ(manager.Property(Unit, "ExecMainStatus"), "1");
  ProgramResult journal = manager.Journal(
      {"-o", "cat", "_UID=" + std::to_string(manager.Uid()), "SYSLOG_IDENTIFIER=tolvane"});
  EXPECT_NE(
      journal.output.find("Tolvane: the station folder " + (manager.Home() / "station").string() +
                          " (named by TOLVANE_STATION) is not a folder"),
      std::string::npos)
      << journal.output << journal.errors;
}

}  // namespace
}  // namespace tolvane::test
