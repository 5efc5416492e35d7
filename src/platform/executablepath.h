// Where the running program's file lies (/proc/self/exe): start-up makes
// its folder current, and the control file and the settings file are found
// there.
#pragma once

#include <filesystem>

namespace tolvane {

// Full path of the running executable; empty when the system cannot say.
std::filesystem::path ExecutablePath();

// The folder of the running executable; empty when the system cannot say.
std::filesystem::path ExecutableDirectory();

}  // namespace tolvane
