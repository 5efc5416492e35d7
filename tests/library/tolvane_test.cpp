// C programs on the library against a real headless Tolvane: the example
// coordinator and a client that sends texts of several pieces from
// several threads; and the example built from the installed library with
// pkg-config and with CMake's find_package.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "../shell/station.h"
#include "testsupport.h"
#include "yarrowby/yarrowby.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LibraryAgainstTolvane, TheExampleCoordinatorCreatesTheAreaAndGetsItsReply) {
  Station station;
  station.WriteControl({NetworkLine("archive", "127.0.0.1:1")});
  // The coordinator comes first: it creates the area and queues SendFile,
  // which Tolvane finds when it attaches.
  BackgroundProgram coordinator(TOLVANE_EXAMPLE_COORDINATOR,
                                {station.Scratch().string(), "run1.fits", "nowhere", "/incoming",
                                 "run1.fits"});
  ASSERT_TRUE(coordinator.WaitForOutput("queued serial=111\n", 20000)) << coordinator.output();
  station.StartAndWaitReady();
  EXPECT_EQ(coordinator.Wait(60000), 0) << coordinator.output();
  EXPECT_TRUE(Contains(coordinator.output(), "reply serial=111 result=0\n"))
      << coordinator.output();
  EXPECT_GE(station.WaitForLine("* Received message from Drovan: op=SendFile  serial=111"), 0);
}

TEST(LibraryAgainstTolvane, TextsInPiecesAndThreadsFromC) {
  Station station;
  station.WriteControl({NetworkLine("archive", "127.0.0.1:1")});
  station.CreateArea();
  station.StartAndWaitReady();
  const fs::path source = station.Scratch() / "out";
  const fs::path target = station.Scratch() / "copies";
  fs::create_directories(source);
  fs::create_directories(target);
  WriteWholeFile(source / "frame1.fit", "frame one");
  ProgramResult client = RunProgram(
      TOLVANE_C_CLIENT, {source.string(), "frame?.fit", target.string(), "6"}, 40);
  EXPECT_EQ(client.exitCode, 0) << client.output << client.errors << station.Output() << station.Errors();
  EXPECT_TRUE(Contains(client.output, "copy: answered\n")) << client.output;
  EXPECT_TRUE(Contains(client.output, "threads: 60 of 60 answered\n")) << client.output;
  EXPECT_TRUE(Contains(client.output, "identify: argCount=5 version=7\n")) << client.output;
  EXPECT_EQ(ReadWholeFile(target / "frame1.fit"), "frame one");
  EXPECT_GE(station.WaitForLineStart("* Received message from Drovan: op=CopyFile  serial="), 0);
}

// The library installed into a fresh prefix, as the -dev package lays it.
TEST(LibraryInstalled, TheExampleBuildsWithPkgConfigAndWithFindPackage) {
  PrivateNamespace ns;
  TempDir prefix;
  TempDir work;
  ProgramResult installed = RunProgram(
      TOLVANE_CMAKE_COMMAND, {"--install", TOLVANE_BINARY_DIR, "--prefix", prefix.str()}, 120);
  ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
  const fs::path libdir = prefix.path() / TOLVANE_INSTALL_LIBDIR;
  const std::string example = std::string(TOLVANE_SOURCE_DIR) + "/examples/c";

  // pkg-config, from the installed yarrowby.pc.
  ProgramResult flags;
  {
    ScopedEnvironment path("PKG_CONFIG_PATH", (libdir / "pkgconfig").string());
    flags = RunProgram(TOLVANE_PKG_CONFIG, {"--cflags", "--libs", "yarrowby"});
  }
  ASSERT_EQ(flags.exitCode, 0) << flags.errors;
  EXPECT_TRUE(Contains(flags.output, "-lyarrowby")) << flags.output;
  std::vector<std::string> compile = {example + "/coordinator.c", "-o",
                                      (work / "by-pkg-config").string()};
  const std::string sanitizers = TOLVANE_EXAMPLE_C_FLAGS;
  if (!sanitizers.empty()) compile.push_back(sanitizers);
  std::string words = flags.output;
  for (std::size_t at = 0; at < words.size();) {
    std::size_t end = words.find_first_of(" \n", at);
    if (end == std::string::npos) end = words.size();
    if (end > at) compile.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  ProgramResult compiled = RunProgram(TOLVANE_C_COMPILER, compile, 120);
  ASSERT_EQ(compiled.exitCode, 0) << compiled.errors;

  // find_package(Yarrowby), from the installed CMake package.
  const fs::path build = work / "cmake-build";
  ProgramResult configured =
      RunProgram(TOLVANE_CMAKE_COMMAND, {"-S", example, "-B", build.string(), "-G", "Ninja",
                                         "-DCMAKE_PREFIX_PATH=" + prefix.str(),
                                         "-DCMAKE_C_FLAGS=" + sanitizers},
                 120);
  ASSERT_EQ(configured.exitCode, 0) << configured.output << configured.errors;
  ProgramResult built = RunProgram(TOLVANE_CMAKE_COMMAND, {"--build", build.string()}, 120);
  ASSERT_EQ(built.exitCode, 0) << built.output << built.errors;

  // Both run on the installed library: without an area they say so.
  ScopedEnvironment library("LD_LIBRARY_PATH", libdir.string());
  for (const fs::path& program : {work / "by-pkg-config", build / "coordinator"}) {
    SCOPED_TRACE(program);
    // It makes the area and queues its request; no Tolvane answers, so it
    // is stopped after a few seconds.
    ProgramResult run = RunProgram(program, {"a", "b", "c", "d", "e"}, 3);
    EXPECT_TRUE(Contains(run.output, "queued serial=111")) << run.output << run.errors;
    EXPECT_EQ(yarrowby_remove(nullptr), YARROWBY_OK);
    EXPECT_EQ(RunProgram(program, {}).exitCode, 2);
  }
}

}  // namespace
}  // namespace tolvane::test
