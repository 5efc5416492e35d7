// The pieces under the SFTP transfers that need no server: which prompts
// get the password, the sweep of dead askpass folders, the resume journal
// and its proof, the pacer, the upload's progress lines, and the partial
// file's run without a gap.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "net/downloadfile.h"
#include "net/pacer.h"
#include "net/resumejournal.h"
#include "net/sftp.h"
#include "net/sshchannel.h"
#include "nettestutil.h"
#include "process.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using net::FileStamp;
using net::ResumeEntry;
using net::ResumeKey;
using net::TransferDirection;
using Clock = std::chrono::steady_clock;

TEST(PasswordPrompt, OnlyOpenSshPasswordFormsAreAnswered) {
  struct Case {
    const char* prompt;
    const char* user;
    bool answered;
  } const cases[] = {
      {"arch@archive.example's password: ", "arch", true},
      {"Password: ", "arch", true},
      {"Password:", "arch", true},
      {"password: ", "arch", true},
      {"(arch@archive.example) Password: ", "arch", true},
      {"(arch@archive.example) Password for arch@archive.example: ", "arch", true},
      // A user name holding a word of a passphrase prompt still logs in.
      {"passphrase_op@archive.example's password: ", "passphrase_op", true},
      // Key passphrases and PINs, whatever words their paths hold.
      {"Enter passphrase for key '/home/st/password-key': ", "arch", false},
      {"Enter passphrase for /home/st/password: ", "arch", false},
      {"Enter PIN for ED25519-SK key /home/st/password_sk: ", "arch", false},
      {"Confirm user presence for key ED25519-SK SHA256:x", "arch", false},
      // Another account or host, or more than a prompt.
      {"other@archive.example's password: ", "arch", false},
      {"arch@elsewhere.example's password: ", "arch", false},
      {"arch@archive.example's password: \n", "arch", false},
      {"Password for arch\nEnter passphrase: ", "arch", false},
      {"Passwords: ", "arch", false},
      {"", "arch", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(net::IsPasswordPrompt(c.prompt, c.user, "archive.example"), c.answered) << c.prompt;
  // The client may write a host name in small letters, whatever the
  // control file's capitals.
  EXPECT_TRUE(
      net::IsPasswordPrompt("arch@archive.example's password: ", "arch", "Archive.Example"));
  EXPECT_TRUE(
      net::IsPasswordPrompt("arch@Archive.Example's password: ", "arch", "Archive.Example"));
}

// A folder as the SSH channel makes it, with its socket in it.
void MakeAskpassFolder(const fs::path& folder) {
  fs::create_directories(folder);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s/s", folder.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(AskpassFolders, OnlyThoseOfDeadTolvanesAreSwept) {
  TempDir tmp;
  const std::string dead = std::to_string(EndedProcessId());
  const std::string alive = std::to_string(getpid());
  struct Case {
    std::string name;
    bool swept;
  } const cases[] = {
      {"tolvane-askpass-" + dead + "-a1B2c3", true},
      {"tolvane-askpass-" + alive + "-a1B2c3", false},
      {"tolvane-askpass-" + dead + "-a1B2c", false},  // not a name the channel makes
      {"tolvane-askpass." + dead, false},
      {"other-askpass-" + dead + "-a1B2c3", false},
  };
  for (const Case& c : cases) MakeAskpassFolder(tmp / c.name);
  // A folder that holds more than the socket is not one of ours.
  const std::string busy = "tolvane-askpass-" + dead + "-zzzzzz";
  MakeAskpassFolder(tmp / busy);
  WriteWholeFile(tmp / busy / "notes", "x");
  // A file with the name of one is no folder.
  WriteWholeFile(tmp / ("tolvane-askpass-" + dead + "-yyyyyy"), "x");

  EXPECT_EQ(net::RemoveDeadAskpassFolders(tmp.str()), 1);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(tmp / busy / "notes"));
  EXPECT_TRUE(fs::exists(tmp / ("tolvane-askpass-" + dead + "-yyyyyy")));
}

ResumeEntry SomeEntry(const std::string& local) {
  ResumeEntry entry;
  entry.key = {TransferDirection::Download, "archive", local, "/data/in/frame.dat"};
  entry.source = {5000, 1700000000};
  entry.partial = {2000, 1700000123456789000};
  entry.partialName = net::NewPartialName();
  return entry;
}

TEST(ResumeJournal, TheProofNeedsTheSameSourceAndAPartialNotSmallerNorOlder) {
  ResumeEntry entry = SomeEntry("/data/out/frame.dat");
  struct Case {
    const char* what;
    FileStamp source;
    FileStamp partial;
    bool ours;
  } const cases[] = {
      {"as last seen", {5000, 1700000000}, {2000, 1700000123456789000}, true},
      {"grown since", {5000, 1700000000}, {3000, 1700000123456789999}, true},
      {"whole", {5000, 1700000000}, {5000, 1700000123456789000}, true},
      {"source of another size", {5001, 1700000000}, {2000, 1700000123456789000}, false},
      {"source of another time", {5000, 1700000001}, {2000, 1700000123456789000}, false},
      {"source gone", {-1, 0}, {2000, 1700000123456789000}, false},
      {"partial shorter", {5000, 1700000000}, {1999, 1700000123456789000}, false},
      {"partial older", {5000, 1700000000}, {2000, 1700000123456788999}, false},
      {"partial longer than the source", {5000, 1700000000}, {5001, 1700000123456789000}, false},
      {"partial gone", {5000, 1700000000}, {-1, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(net::PartialIsOurs(entry, c.source, c.partial), c.ours) << c.what;
}

TEST(ResumeJournal, EntriesSurviveAnyTextAndAreReplacedAndRemovedByKey) {
  TempDir station;
  net::ResumeJournal journal(station / net::kResumeJournalName);
  ResumeEntry odd = SomeEntry("/data/out/tab\there\nnew line\\back slash");
  odd.key.node = "node with blank";
  ResumeEntry other = SomeEntry("/data/out/other.dat");
  other.key.direction = TransferDirection::Upload;
  ASSERT_TRUE(journal.Save(odd));
  ASSERT_TRUE(journal.Save(other));
  std::optional<ResumeEntry> found = journal.Find(odd.key);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->key, odd.key);
  EXPECT_EQ(found->source, odd.source);
  EXPECT_EQ(found->partial, odd.partial);
  EXPECT_EQ(found->partialName, odd.partialName);
  // The same paths the other way are another transfer.
  ResumeKey otherWay = odd.key;
  otherWay.direction = TransferDirection::Upload;
  EXPECT_FALSE(journal.Find(otherWay).has_value());

  odd.partial.size = 4000;
  ASSERT_TRUE(journal.Save(odd));
  EXPECT_EQ(journal.Find(odd.key)->partial.size, 4000);
  ASSERT_TRUE(journal.Remove(odd.key));
  EXPECT_FALSE(journal.Find(odd.key).has_value());
  EXPECT_TRUE(journal.Find(other.key).has_value());
  // Written whole, under its own name: nothing else lies in the folder.
  EXPECT_EQ(FolderNames(station.path()), std::vector<std::string>{net::kResumeJournalName});

  // Lines that cannot be read are left out, the rest stays.
  WriteWholeFile(station / net::kResumeJournalName,
                 ReadWholeFile(station / net::kResumeJournalName) + "down\tbroken\n\\x\n");
  EXPECT_TRUE(journal.Find(other.key).has_value());
}

TEST(ResumeJournal, WritersInSeveralProcessesLoseNoEntry) {
  TempDir station;
  const fs::path file = station / net::kResumeJournalName;
  constexpr int kWriters = 4;
  constexpr int kEntries = 25;
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<ChildProcess>([&, w](const ChildProcess::Ready&) {
      net::ResumeJournal journal(file);
      for (int i = 0; i < kEntries; ++i)
        if (!journal.Save(SomeEntry("/w" + std::to_string(w) + "/" + std::to_string(i)))) return 1;
      return 0;
    }));
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(), 0);
  EXPECT_EQ(net::ReadJournalText(ReadWholeFile(file)).size(),
            static_cast<std::size_t>(kWriters * kEntries));
}

TEST(ResumeJournal, AnEntryUnusedForAWeekGoesWithItsPartialFile) {
  TempDir station;
  fs::path file = station / net::kResumeJournalName;
  ResumeEntry old = SomeEntry((station / "frame.dat").string());
  old.written = std::time(nullptr) - 8 * 24 * 3600;
  WriteWholeFile(station / old.partialName, "partial");
  WriteWholeFile(file, net::WriteJournalText({old}));
  net::ResumeJournal journal(file);
  ResumeEntry fresh = SomeEntry("/data/out/fresh.dat");
  ASSERT_TRUE(journal.Save(fresh));
  EXPECT_FALSE(journal.Find(old.key).has_value());
  EXPECT_TRUE(journal.Find(fresh.key).has_value());
  EXPECT_FALSE(fs::exists(station / old.partialName));
}

TEST(PartialFile, TheRunWithoutAGapGrowsAsGapsFill) {
  TempDir folder;
  const std::string target = (folder / "t.bin").string();
  const std::string name = net::NewPartialName();
  EXPECT_TRUE(net::IsPartialName(name));
  EXPECT_FALSE(net::IsPartialName(".tolvane-partial-0123"));
  net::DownloadFile file;
  ASSERT_TRUE(file.OpenPartial(target, name, 0));
  struct Step {
    std::uint64_t offset;
    std::size_t size;
    std::uint64_t contiguous;
  } const steps[] = {{0, 10, 10}, {30, 10, 10}, {20, 5, 10}, {10, 10, 25}, {25, 5, 40}};
  const std::string block(10, 'x');
  for (const Step& s : steps) {
    ASSERT_TRUE(file.WriteAt(s.offset, block.data(), s.size));
    EXPECT_EQ(file.Contiguous(), s.contiguous) << s.offset;
  }
  file.Keep();
  EXPECT_EQ(fs::file_size(folder / name), 40u);
  // Opened again where the run ends: what lies past it is cut off.
  ASSERT_TRUE(file.OpenPartial(target, name, 25));
  EXPECT_EQ(file.Contiguous(), 25u);
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(fs::file_size(folder / "t.bin"), 25u);
  EXPECT_EQ(FolderNames(folder.path()), std::vector<std::string>{"t.bin"});
  // A partial file shorter than the offset is not taken.
  WriteWholeFile(folder / name, "short");
  EXPECT_FALSE(file.OpenPartial(target, name, 25));
}

// The pace over a simulated stretch of time, with a timetable that changes
// the rate half way: each part moves what its rate allows, and one block.
TEST(Pacer, MovesWhatTheRateAllowsAndFollowsTheTimetable) {
  net::BandwidthSchedule schedule;
  std::string problem;
  ASSERT_TRUE(net::BandwidthSchedule::Parse("00:00,1M:256k 12:00,4M:off", schedule, problem));
  std::time_t wall = 6 * 3600;  // 06:00 UTC; the timetable is read in local time
  setenv("TZ", "UTC", 1);
  tzset();
  net::Pacer up(schedule, TransferDirection::Upload, [&] { return wall; });
  net::Pacer down(schedule, TransferDirection::Download, [&] { return wall; });
  Clock::time_point now{};
  EXPECT_EQ(up.BlockSize(255 * 1024, now), 128u * 1024);
  EXPECT_EQ(down.BlockSize(255 * 1024, now), 32u * 1024);

  // Sends as fast as the pacer lets it for `seconds`; the bytes moved.
  auto run = [&](net::Pacer& pacer, double seconds) {
    std::int64_t moved = 0;
    const Clock::time_point end =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (true) {
      now = std::max(now, pacer.NextAt(now));
      if (now >= end) break;
      std::size_t block = pacer.BlockSize(255 * 1024, now);
      pacer.Sent(block, now);
      moved += static_cast<std::int64_t>(block);
    }
    return moved;
  };
  const Clock::time_point start = now;
  std::int64_t moved = run(up, 10);
  EXPECT_GE(moved, 10 * 1024 * 1024);
  EXPECT_LE(moved, 10 * 1024 * 1024 + 128 * 1024);
  now = start;
  moved = run(down, 10);
  EXPECT_GE(moved, 10 * 256 * 1024);
  EXPECT_LE(moved, 10 * 256 * 1024 + 32 * 1024);

  // Noon: 4M up, nothing down.
  wall = 12 * 3600 + 1;
  now += std::chrono::seconds(2);
  moved = run(up, 10);
  EXPECT_GE(moved, 40 * 1024 * 1024);
  EXPECT_LE(moved, 40 * 1024 * 1024 + 512 * 1024);
  EXPECT_EQ(down.BlockSize(255 * 1024, now), 255u * 1024);
  EXPECT_EQ(down.NextAt(now + std::chrono::seconds(1)), now + std::chrono::seconds(1));
  unsetenv("TZ");
  tzset();
}

// The upload's lines: the first at once, then at most one a second while
// the count moves, and the last; 64-bit counts past 2 GiB and 4 GiB.
TEST(UploadProgress, AtMostOneLineASecondAndTheLastWithWholeCounts) {
  EXPECT_EQ(UploadedLine(3221225472, 3221225472), "Uploaded: 3221225472 / 3221225472\n");
  EXPECT_EQ(UploadedLine(5000000000, 6000000000), "Uploaded: 5000000000 / 6000000000\n");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const std::int64_t total = 3LL << 30;
  UploadProgressLines lines(total, out);
  const Clock::time_point t0{};
  using std::chrono::milliseconds;
  struct Update {
    int atMs;
    std::int64_t uploaded;
  } const updates[] = {
      {0, 0},
      {100, 1 << 20},
      {900, 2LL << 30},
      {1000, 2200000000},
      {1500, 2300000000},
      {1999, 2400000000},
      {2000, 2400000000},
      {2500, 2500000000},
      {3100, 3000000000},
      {3200, 3100000000},
  };
  for (const Update& u : updates) lines.Update(u.uploaded, t0 + milliseconds(u.atMs));
  lines.Finish(total);
  lines.Finish(total);
  std::rewind(out);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  std::fclose(out);
  EXPECT_EQ(text,
            "Uploaded: 0 / 3221225472\n"
            "Uploaded: 2200000000 / 3221225472\n"
            "Uploaded: 2400000000 / 3221225472\n"
            "Uploaded: 3000000000 / 3221225472\n"
            "Uploaded: 3221225472 / 3221225472\n");
}

}  // namespace
}  // namespace tolvane::test
