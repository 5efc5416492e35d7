// Listings as servers send them: MLSD facts, Unix and DOS LIST lines.
#include "net/ftplisting.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Feeds whole listing texts to ParseFtpListing and compares the names and directory flags it
// returns, in listing order. Each case also carries lines that must yield no entry, such as "."
// and "total 8", or lines cut off before the name.
TEST(FtpListing, ReadsEveryFormAndLeavesOutWhatIsNoEntry) {
  struct Case {
    const char* what;
    std::string listing;
    // True for MLSD facts, false for LIST text, where the parser gets no hint whether the lines
    // are Unix or DOS.
    bool machine;
    std::vector<std::pair<std::string, bool>> entries;
  } cases[] = {
      {"MLSD",
       "type=cdir;perm=el; /x\r\ntype=pdir;perm=el; /\r\n"
       "type=dir;modify=20240101000000; sub dir\r\n"
       "Type=File;Size=12; a b.txt\r\nsize=3;type=file; last\n",
       true,
       {{"sub dir", true}, {"a b.txt", false}, {"last", false}}},
      {"MLSD without facts or name", "nofacts\r\ntype=file; \r\n\r\n", true, {}},
      {"Unix",
       "total 8\r\n"
       "drwxr-xr-x    2 ftp ftp  4096 Jan  1 00:00 sub dir\r\n"
       "-rw-r--r--    1 ftp ftp    12 Jan  1  2023 a  b.txt\r\n"
       "lrwxrwxrwx    1 ftp ftp     4 Jan  1 00:00 link -> target\r\n"
       "drwxr-xr-x    2 ftp ftp  4096 Jan  1 00:00 .\r\n"
       "-rw-r--r--    1 ftp ftp    12 Jan  1\r\n",
       false,
       {{"sub dir", true}, {"a  b.txt", false}, {"link", false}}},
      {"DOS",
       "01-01-24  10:00AM       <DIR>          sub dir\r\n"
       "01-01-24  10:00AM                   12 a.txt\r\n"
       "01-01-24  10:00AM\r\n",
       false,
       {{"sub dir", true}, {"a.txt", false}}},
      {"no final line end", "type=file; only", true, {{"only", false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, bool>> got;
    // Reduced to pairs so that one comparison covers count, order, names and flags.
    for (const FtpEntry& entry : ParseFtpListing(c.listing, c.machine))
      got.emplace_back(entry.name, entry.isDirectory);
    EXPECT_EQ(got, c.entries) << c.what;
  }
}

}  // namespace
}  // namespace tolvane
