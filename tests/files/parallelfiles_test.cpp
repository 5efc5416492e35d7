// Packing and unpacking on the worker threads: the archive does not depend
// on the number of threads, chunks of one member join into a stream that
// zlib and the foreign tools read, the header's text flag is the one zlib
// would give, cuts that are no joins cost nothing but time, and a member
// larger than the memory bound keeps the process within it.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "craftedarchive.h"
#include "files/compressfiles.h"
#include "files/paralleldeflate.h"
#include "files/parallelinflate.h"
#include "files/uncompressfiles.h"
#include "files/workerpool.h"
#include "filestestsupport.h"
#include "process.h"
#include "testsupport.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using test::Quoted;
using test::ReadWholeFile;
using test::RecordingLog;
using test::RunCommand;
using test::TempDir;
using test::WriteWholeFile;

constexpr std::size_t Chunk = DeflateChunkSize;

// Sets TOLVANE_FILE_THREADS for one scope.
class ThreadSetting {
 public:
  explicit ThreadSetting(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TOLVANE_FILE_THREADS")) old_ = old;
    if (value) {
      setenv("TOLVANE_FILE_THREADS", value->c_str(), 1);
    } else {
      unsetenv("TOLVANE_FILE_THREADS");
    }
  }
  ~ThreadSetting() {
    if (old_) {
      setenv("TOLVANE_FILE_THREADS", old_->c_str(), 1);
    } else {
      unsetenv("TOLVANE_FILE_THREADS");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string ZeroContent(std::size_t size) { return std::string(size, '\0'); }

// Text and random bytes in turns of 64 KiB.
std::string MixedContent(std::size_t size, unsigned seed) {
  std::string data;
  for (unsigned block = 0; data.size() < size; ++block) {
    std::size_t length = std::min<std::size_t>(65536, size - data.size());
    data += block % 2 == 0 ? test::TextContent(length, seed + block)
                           : test::RandomContent(length, seed + block);
  }
  return data;
}

// Inflates a raw deflate stream with zlib; nullopt when zlib refuses it
// or it does not end.
std::optional<std::string> ZlibInflate(const std::vector<std::uint8_t>& deflated) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<char> buffer(1 << 16);
  stream.next_in = const_cast<Bytef*>(deflated.data());
  stream.avail_in = static_cast<uInt>(deflated.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (status == Z_BUF_ERROR) break;
  }
  bool complete = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

TEST(FileWorkers, RunTenStepsBelowTheirMakersPriority) {
  errno = 0;
  int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  int seen = -100;
  {
    WorkerPool pool(2);
    pool.Submit([&seen] { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); })
        ->Wait();
  }
  EXPECT_EQ(seen, std::min(own + FileWorkerNiceIncrement, 19));
  // The maker keeps its own.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own);
}

// Forbids setpriority from now on in this process (and its new threads),
// as the service's system call filter does: EPERM.
bool ForbidSetpriority() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setpriority, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FileWorkers, ThreadCountComesFromTheSetting) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const unsigned cores = std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&allowed)),
                                            MaxFileThreads);
  struct Case {
    std::optional<std::string> value;
    unsigned threads;
  } cases[] = {
      {std::nullopt, cores}, {"1", 1}, {"3", 3}, {"16", 16}, {"1000", MaxFileThreads},
      {"0", cores},          {"-2", cores}, {"two", cores}, {"4x", cores}, {"", cores},
  };
  for (const Case& c : cases) {
    ThreadSetting setting(c.value);
    EXPECT_EQ(FileThreadCount(), c.threads) << c.value.value_or("(unset)");
  }
}

TEST(DeflateChunks, JoinedChunksInflateToTheirDataWhateverTheirSizes) {
  // Many sizes and contents, so that the final block of a chunk ends at
  // every bit position of its last byte.
  std::mt19937 random(14);
  for (int round = 0; round < 300; ++round) {
    std::size_t firstSize = 1 + random() % 6000;
    std::size_t secondSize = random() % 3000;
    unsigned kind = round % 3;
    auto make = [&](std::size_t size, unsigned seed) {
      return kind == 0 ? test::TextContent(size, seed)
                       : kind == 1 ? test::RandomContent(size, seed) : MixedContent(size, seed);
    };
    std::string first = make(firstSize, 2 * round);
    std::string second = make(secondSize, 2 * round + 1);
    std::vector<std::uint8_t> joined;
    std::vector<std::uint8_t> tail;
    ASSERT_TRUE(DeflateChunk(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(),
                             false, joined));
    // Without its final block the first chunk alone is no complete stream.
    EXPECT_FALSE(ZlibInflate(joined).has_value()) << round;
    ASSERT_TRUE(DeflateChunk(reinterpret_cast<const std::uint8_t*>(second.data()), second.size(),
                             true, tail));
    joined.insert(joined.end(), tail.begin(), tail.end());
    auto inflated = ZlibInflate(joined);
    ASSERT_TRUE(inflated.has_value()) << round;
    EXPECT_TRUE(*inflated == first + second) << round;
  }
}

class ParallelArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = root.path() / "source";
    archives = root.path() / "archives";
    fs::create_directories(source);
    fs::create_directories(archives);
  }

  int Pack(const std::string& name, const std::string& pattern = "*") {
    return CompressFiles(source.string(), pattern, archives.string(), name, log);
  }
  // Unpacks into a new folder of that name.
  fs::path Unpack(const std::string& archive, const std::string& folder, int expected) {
    fs::path dest = root.path() / folder;
    fs::create_directories(dest);
    EXPECT_EQ(UncompressFiles(archives.string(), archive, dest.string(), log), expected)
        << log.All();
    return dest;
  }
  void ExpectReadersAccept(const fs::path& archive) {
    auto unzip = RunCommand("unzip -t " + Quoted(archive.string()));
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    auto python = RunCommand("/usr/bin/python3 -m zipfile -t " + Quoted(archive.string()));
    EXPECT_EQ(python.exitCode, 0) << python.output;
    auto bsdtar = RunCommand("bsdtar -tf " + Quoted(archive.string()));
    EXPECT_EQ(bsdtar.exitCode, 0) << bsdtar.output;
  }

  TempDir root;
  fs::path source;
  fs::path archives;
  RecordingLog log;
};

// Where the workers cannot lower their priority (a system call filter),
// Tolvane's log says so in words, once for the whole process.
TEST_F(ParallelArchivesTest, WorkersThatCannotLowerTheirPriorityAreLoggedOnce) {
  WriteWholeFile(source / "a.txt", "a");
  const std::string line =
      "Could not lower the priority of the file workers (Operation not permitted): packing and "
      "unpacking compete with the station's processes";
  constexpr int cannotFilter = 77;
  test::ChildProcess child([&](const test::ChildProcess::Ready&) {
    if (!ForbidSetpriority()) return cannotFilter;
    RecordingLog childLog;
    fs::create_directories(root / "out");
    bool done =
        CompressFiles(source.string(), "a.txt", archives.string(), "a.zip", childLog) == 1 &&
        CompressFiles(source.string(), "a.txt", archives.string(), "b.zip", childLog) == 1 &&
        UncompressFiles(archives.string(), "a.zip", (root / "out").string(), childLog) == 1;
    const auto told = std::count(childLog.lines.begin(), childLog.lines.end(), line);
    if (!done || told != 1) std::fprintf(stderr, "%s", childLog.All().c_str());
    return done && told == 1 ? 0 : 1;
  });
  int exitCode = child.Wait(60000);
  if (exitCode == cannotFilter) GTEST_SKIP() << "no system call filter here";
  EXPECT_EQ(exitCode, 0);
  // Where the workers can, nothing is said.
  ASSERT_EQ(Pack("c.zip", "a.txt"), 1);
  EXPECT_FALSE(log.Has(line)) << log.All();
}

TEST_F(ParallelArchivesTest, SameArchiveBytesWhateverTheThreadCount) {
  const std::map<std::string, std::string> files = {
      {"empty.dat", ""},
      {"small.txt", "a few words of text\n"},
      {"chunk.txt", test::TextContent(Chunk, 1)},
      {"chunk_and_one.bin", test::RandomContent(Chunk + 1, 2)},
      {"three_less_one.mix", MixedContent(3 * Chunk - 1, 3)},
      {"zeros.dat", ZeroContent(2 * Chunk + 5)},
  };
  for (const auto& [name, content] : files) WriteWholeFile(source / name, content);

  std::string first;
  for (const char* threads : {"1", "2", "5"}) {
    SCOPED_TRACE(threads);
    ThreadSetting setting(std::string{threads});
    std::string name = std::string("threads") + threads + ".zip";
    // Reading a file may move its access time, which the archive records.
    for (const auto& file : files) {
      test::SetTimes(source / file.first, {1300000000, 500}, {1200000000, 700});
    }
    ASSERT_EQ(Pack(name), static_cast<int>(files.size())) << log.All();
    std::string bytes = ReadWholeFile(archives / name);
    if (first.empty()) {
      first = bytes;
      ExpectReadersAccept(archives / name);
      // Info-ZIP unzip, not only our own reading, gives the files back.
      fs::path check = root.path() / "check";
      fs::create_directories(check);
      auto unzip = RunCommand("unzip -q -j " + Quoted((archives / name).string()) + " -d " +
                              Quoted(check.string()));
      ASSERT_EQ(unzip.exitCode, 0) << unzip.output;
      for (const auto& [file, content] : files) {
        EXPECT_TRUE(ReadWholeFile(check / file) == content) << file;
      }
    } else {
      EXPECT_TRUE(bytes == first) << "the archive differs from the one of one thread";
    }
    fs::path dest = Unpack(name, std::string("dest") + threads, static_cast<int>(files.size()));
    for (const auto& [file, content] : files) {
      // Whole or in pieces, each file gets its times back.
      struct stat info = test::StatOf(dest / file);
      EXPECT_EQ(info.st_mtim.tv_sec, 1200000000) << file;
      EXPECT_EQ(info.st_mtim.tv_nsec, 700) << file;
      EXPECT_TRUE(ReadWholeFile(dest / file) == content) << file;
    }
  }
}

// The internal attributes carry zlib's judgement of text or binary; the
// archive says what a plain minizip and zlib packer says of the same file.
TEST_F(ParallelArchivesTest, TextFlagIsTheOneZlibGives) {
  std::string text = test::TextContent(200000, 7);
  std::string lateBinary = text;
  lateBinary[90000] = '\x01';  // beyond what the first look at 16383 bytes settles
  std::string earlyBinary = text;
  earlyBinary[16000] = '\x02';
  std::string nearStart = text.substr(0, 20000);
  nearStart[16500] = '\x03';
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"short_text", "line one\nline two\n"},
      {"short_binary", std::string("\x7f" "ELF\x02\x01\x01", 7)},
      {"grey_only", std::string(30000, '\x0b')},
      {"text", text},
      {"late_binary", lateBinary},
      {"early_binary", earlyBinary},
      {"near_start", nearStart},
      {"random", test::RandomContent(50000, 8)},
      {"long_text", test::TextContent(Chunk + 100000, 9)},
  };
  for (const auto& [name, content] : files) WriteWholeFile(source / name, content);
  ASSERT_EQ(Pack("ours.zip"), static_cast<int>(files.size())) << log.All();

  // The same files through minizip with its own deflate.
  fs::path plain = archives / "plain.zip";
  zipFile zip = zipOpen64(plain.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content] : files) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
              ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

  auto flags = [](const fs::path& archive) {
    auto listing = RunCommand(
        "/usr/bin/python3 -c 'import sys,zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist(): "
        "print(i.filename.rsplit(\"/\",1)[-1], i.internal_attr)' " +
        Quoted(archive.string()));
    EXPECT_EQ(listing.exitCode, 0) << listing.output;
    return listing.output;
  };
  std::string expected = flags(plain);
  EXPECT_NE(expected.find("short_text 1"), std::string::npos) << expected;
  EXPECT_EQ(flags(archives / "ours.zip"), expected);
}

// Unpacking cuts a large member where four bytes look like a join. Where
// they are none (inside stored data), or where the pieces need the data
// before them (another program's flushes), the files still come out whole.
TEST_F(ParallelArchivesTest, CutsThatAreNoJoinsStillGiveTheFiles) {
  // Random bytes stay stored: the join's bytes land in the archive as they are.
  std::string stored = test::RandomContent(3 * Chunk + 12345, 11);
  for (std::size_t at = 1000; at + 4 < stored.size(); at += 4099) {
    stored.replace(at, 4, std::string("\x00\x00\xff\xff", 4));
  }
  WriteWholeFile(source / "stored.bin", stored);
  // One such cut alone: the pieces on either side of it are put together.
  std::string once = test::RandomContent(2 * Chunk + 1, 13);
  once.replace(Chunk / 3, 4, std::string("\x00\x00\xff\xff", 4));
  WriteWholeFile(source / "once.bin", once);
  ASSERT_EQ(Pack("once.zip", "once.bin"), 1) << log.All();
  ASSERT_EQ(Pack("stored.zip", "stored.bin"), 1) << log.All();
  ExpectReadersAccept(archives / "stored.zip");
  const std::string archived = ReadWholeFile(archives / "stored.zip");
  std::size_t joinBytes = 0;
  for (std::size_t at = archived.find(std::string("\x00\x00\xff\xff", 4)); at != std::string::npos;
       at = archived.find(std::string("\x00\x00\xff\xff", 4), at + 1)) {
    ++joinBytes;
  }
  EXPECT_GT(joinBytes, 100u);  // far more than the member's three joins

  // Python's zipfile with a sync flush after every MiB: joins whose
  // pieces refer back across them.
  std::string text = test::TextContent(5 * Chunk, 12);
  WriteWholeFile(root.path() / "flushed.txt", text);
  fs::path script = root.path() / "flushed.py";
  WriteWholeFile(script,
                 "import sys,zipfile,zlib\n"
                 "class Flushing:\n"
                 "  def __init__(self): self.c=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                 "  def compress(self,d): return self.c.compress(d)+self.c.flush(zlib.Z_SYNC_FLUSH)\n"
                 "  def flush(self): return self.c.flush()\n"
                 "zipfile._get_compressor=lambda *a,**k: Flushing()\n"
                 "d=open(sys.argv[2],'rb').read()\n"
                 "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                 "  with z.open('flushed.txt','w') as f:\n"
                 "    for i in range(0,len(d),1<<20): f.write(d[i:i+(1<<20)])\n");
  auto made = RunCommand("/usr/bin/python3 " + Quoted(script.string()) + " " +
                         Quoted((archives / "flushed.zip").string()) + " " +
                         Quoted((root.path() / "flushed.txt").string()));
  ASSERT_EQ(made.exitCode, 0) << made.output;

  for (const char* threads : {"1", "2"}) {
    ThreadSetting setting(std::string{threads});
    fs::path dest = Unpack("stored.zip", std::string("stored") + threads, 1);
    EXPECT_TRUE(ReadWholeFile(dest / "stored.bin") == stored);
    dest = Unpack("once.zip", std::string("once") + threads, 1);
    EXPECT_TRUE(ReadWholeFile(dest / "once.bin") == once);
    dest = Unpack("flushed.zip", std::string("flushed") + threads, 1);
    EXPECT_TRUE(ReadWholeFile(dest / "flushed.txt") == text);
  }
}

// Members that the pieces could read otherwise than the plain reading
// does: each declares the size and CRC-32 of that misreading, and reads as
// every other reader reads it, a failure.
TEST_F(ParallelArchivesTest, MembersReadInPiecesAsThePlainReadingReadsThem) {
  auto stored = [](const std::string& data, bool final) {
    const std::size_t n = data.size();
    std::string block{static_cast<char>(final ? 1 : 0), static_cast<char>(n & 0xFF),
                      static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                      static_cast<char>((~n >> 8) & 0xFF)};
    return block + data;
  };
  auto crcOf = [](const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  };
  const std::string filler(65535, 'A');
  struct Case {
    const char* what;
    std::string raw;
    std::string misread;
  } cases[] = {
      // Its last stored block runs a few bytes past the join's four bytes
      // inside it: cut there, the piece with a final block added must not
      // take that block for the stored block's data.
      {"stored block past a join", "", ""},
      // More than a piece may take without a join, so left to the plain
      // way: it declares nothing, yet its data inflate to bytes.
      {"no join, declares nothing", "", ""},
  };
  // More than 8 MiB in stored blocks with a join after each: cut into pieces.
  while (cases[0].misread.size() <= 2 * Chunk) {
    cases[0].raw += stored(filler, false) + stored("", false);
    cases[0].misread += filler;
  }
  const std::string tail = "the last stored block" + std::string("\x00\x00\xff\xff", 4);
  const std::string past = std::string("\x03\x00", 2) + "xyz";  // an empty final block, and junk
  cases[0].raw += stored(tail + past, true);
  cases[0].misread += tail + std::string("\x01\x00\x00\xff\xff", 5);
  while (cases[1].raw.size() <= InflatePieceInput) cases[1].raw += stored(filler, false);
  cases[1].raw += stored("", true);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(
        archives / "crafted.zip",
        test::CraftedRawArchive("crafted.bin", c.raw, c.misread.size(), crcOf(c.misread)));
    fs::path dest = Unpack("crafted.zip", "crafted", UncompressWriteFailed);
    EXPECT_TRUE(log.Has("Error writing uncompressed file " + (dest / "crafted.bin").string()))
        << log.All();
    EXPECT_TRUE(fs::is_empty(dest));
    auto unzip = RunCommand("unzip -t " + Quoted((archives / "crafted.zip").string()));
    EXPECT_NE(unzip.exitCode, 0) << unzip.output;
  }
}

// The workers write a large member's pieces while the request's thread
// takes the next ones: a write that fails halfway fails the member, and
// nothing of it is left, neither under its name nor as a temporary file.
TEST_F(ParallelArchivesTest, LargeMemberWhoseWritingFailsLeavesNothing) {
  const std::string content = MixedContent(3 * Chunk + 7, 5);
  WriteWholeFile(source / "large.mix", content);
  ASSERT_EQ(Pack("large.zip", "large.mix"), 1) << log.All();
  fs::path dest = root.path() / "dest";
  fs::create_directories(dest);
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    ThreadSetting setting(std::string{threads});
    // In a child: no file of it may grow past a chunk and a half.
    test::ChildProcess child([&](const test::ChildProcess::Ready&) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{Chunk + Chunk / 2, Chunk + Chunk / 2};
      setrlimit(RLIMIT_FSIZE, &limit);
      RecordingLog childLog;
      int result = UncompressFiles(archives.string(), "large.zip", dest.string(), childLog);
      bool logged = childLog.Has("Error writing uncompressed file " + (dest / "large.mix").string());
      if (result != UncompressWriteFailed || !logged) {
        std::fprintf(stderr, "result %d, log:\n%s\n", result, childLog.All().c_str());
        return 1;
      }
      return 0;
    });
    EXPECT_EQ(child.Wait(30000), 0);
    EXPECT_TRUE(fs::is_empty(dest));
  }
  // Without the limit the same archive unpacks whole.
  EXPECT_TRUE(ReadWholeFile(Unpack("large.zip", "whole", 1) / "large.mix") == content);
}

// Writes `megabytes` MiB of text-like data without holding them.
void WriteLargeFile(const fs::path& path, std::size_t megabytes) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < megabytes; ++i) {
    std::string piece = test::TextContent(std::size_t{1} << 20, static_cast<unsigned>(i % 7));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

// Runs `work` in a child process; its peak resident memory in KiB, or -1
// when the work failed.
template <typename Work>
long ChildPeakKb(Work work) {
  pid_t child = fork();
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

TEST_F(ParallelArchivesTest, MemberLargerThanTheMemoryBoundStaysWithinIt) {
  constexpr std::size_t megabytes = 300;  // the bound is 256 MiB
  [[maybe_unused]] constexpr long boundKb = 256 * 1024;  // not checked under AddressSanitizer
  WriteLargeFile(source / "large.dat", megabytes);
  const std::string large = (source / "large.dat").string();
  auto zip = RunCommand("zip -q -1 -j " + Quoted((archives / "infozip.zip").string()) + " " +
                        Quoted(large));
  ASSERT_EQ(zip.exitCode, 0) << zip.output;

  ThreadSetting setting(std::string{"2"});
  long packKb = ChildPeakKb([&] {
    RecordingLog childLog;
    return CompressFiles(source.string(), "large.dat", archives.string(), "ours.zip", childLog) ==
           1;
  });
  ASSERT_GT(packKb, 0);
  auto unzip = RunCommand("unzip -t " + Quoted((archives / "ours.zip").string()));
  EXPECT_EQ(unzip.exitCode, 0) << unzip.output;

  for (const char* archive : {"ours.zip", "infozip.zip"}) {
    SCOPED_TRACE(archive);
    fs::path dest = root.path() / (std::string("dest_") + archive);
    fs::create_directories(dest);
    long unpackKb = ChildPeakKb([&] {
      RecordingLog childLog;
      return UncompressFiles(archives.string(), archive, dest.string(), childLog) == 1;
    });
    ASSERT_GT(unpackKb, 0);
    auto same = RunCommand("cmp " + Quoted(large) + " " + Quoted((dest / "large.dat").string()));
    EXPECT_EQ(same.exitCode, 0) << same.output;
    fs::remove(dest / "large.dat");
    RecordProperty(std::string("UnpackPeakKb_") + archive, std::to_string(unpackKb));
    std::printf("peak resident memory unpacking %s: %ld KiB\n", archive, unpackKb);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer's quarantine and shadow memory are no measure.)
    EXPECT_LT(unpackKb, boundKb);
#endif
  }
  RecordProperty("PackPeakKb", std::to_string(packKb));
  std::printf("peak resident memory packing: %ld KiB\n", packKb);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(packKb, boundKb);
#endif
}

}  // namespace
}  // namespace tolvane
