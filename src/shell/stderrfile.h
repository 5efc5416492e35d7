// Standard error handed to a file of the station once start-up is over
// (--stderr-file): the mail library's trace and the SSH client's messages
// then go where the log's mail lines point, while start-up's own messages
// stay where whoever started Tolvane reads them (under systemd the journal,
// which `systemctl status` shows). A missing station folder can then never
// keep the service manager from starting Tolvane, which says what is wrong.
#pragma once

#include <string>

namespace tolvane {

// Appends standard error, from now on, to the file `name` (a relative name
// is taken from the station folder), made with mode 0600 when missing. When
// it cannot be opened, or is no regular file, this is said on standard
// error, which then stays where it was.
void AppendStandardErrorTo(const std::string& name);

}  // namespace tolvane
