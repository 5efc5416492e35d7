// scripts/build-packages.sh around the package build itself: what it leaves
// in dist/. The build and lintian are stood in for by scripts that make the
// files dpkg-buildpackage makes, and the check of the library's packages
// by a script that passes, so that this runs in a moment; `make package`
// runs the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "testsupport.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

void WriteChangelog(const fs::path& tree, const std::string& version) {
  WriteWholeFile(tree / "debian/changelog",
                 "tolvane (" + version +
                     ") unstable; urgency=medium\n\n  * A version.\n\n"
                     " -- Tolvane developers <tolvane@example.org>  Wed, 16 Dec 2026 10:00:00 "
                     "+0000\n");
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackageBuild, DistHoldsTheLastBuiltVersionOnly) {
  TempDir tree;
  fs::create_directories(tree / "scripts");
  fs::create_directories(tree / "debian");
  fs::copy_file(fs::path(TOLVANE_SOURCE_DIR) / "scripts/build-packages.sh",
                tree / "scripts/build-packages.sh");
  WriteWholeFile(tree / "scripts/check-library-packages.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(tree / "scripts/check-library-packages.sh", fs::perms::owner_all);
  // What dpkg-buildpackage -b leaves beside the tree it builds.
  TempDir tools;
  WriteWholeFile(
      tools / "dpkg-buildpackage",
      "#!/bin/sh\nset -e\nv=$(dpkg-parsechangelog -S Version)\n"
      "for p in tolvane tolvane-window tolvane-dbgsym; do : > ../${p}_${v}_amd64.deb; done\n"
      ": > ../tolvane_${v}_amd64.buildinfo\n: > ../tolvane_${v}_amd64.changes\n");
  WriteWholeFile(tools / "lintian", "#!/bin/sh\nexit 0\n");
  for (const char* tool : {"dpkg-buildpackage", "lintian"})
    fs::permissions(tools / tool, fs::perms::owner_all);
  ScopedEnvironment path("PATH", tools.str() + ":" + std::getenv("PATH"));

  for (const std::string version : {"0.7", "0.7.1"}) {
    WriteChangelog(tree.path(), version);
    ProgramResult built = RunProgram("/bin/bash", {(tree / "scripts/build-packages.sh").string()});
    ASSERT_EQ(built.exitCode, 0) << built.output << built.errors;
  }
  std::vector<std::string> expected = {
      "tolvane-dbgsym_0.7.1_amd64.deb", "tolvane-window_0.7.1_amd64.deb",
      "tolvane_0.7.1_amd64.buildinfo", "tolvane_0.7.1_amd64.changes", "tolvane_0.7.1_amd64.deb"};
  EXPECT_EQ(FilesIn(tree / "dist"), expected);
}

}  // namespace
}  // namespace tolvane::test
