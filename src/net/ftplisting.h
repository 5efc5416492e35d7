// The FTP client's reading of a directory listing: MLSD's facts lines, or
// LIST's lines in Unix or DOS form. Listings come from the server as they
// are, so any bytes may arrive; a line that is no entry is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

struct FtpEntry {
  std::string name;
  bool isDirectory = false;
};

// The entries of a listing, in its order. Lines end in LF or CR LF; "." and
// ".." and lines without a name are left out. machineListing: MLSD's form
// ("type=dir;size=0;modify=...; name"), else LIST's.
std::vector<FtpEntry> ParseFtpListing(std::string_view listing, bool machineListing);

}  // namespace tolvane
