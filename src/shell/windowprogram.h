// How the tolvane process comes to its window. The window is a program of
// its own, tolvane-window: the same process with Qt linked in, installed
// apart so that a station without a display needs no Qt at all. tolvane
// hands over to it (exec, so the process keeps its id) when a display can
// be opened and the window is there.
#pragma once

#include <filesystem>

namespace tolvane {

inline constexpr const char* WindowProgramName = "tolvane-window";

// True when Qt can be expected to open a display: DISPLAY or
// WAYLAND_DISPLAY is set, or QT_QPA_PLATFORM names a platform of its own
// (such as offscreen).
bool WindowDisplayAvailable();

// The window program beside the running executable (a build tree, a
// station folder holding both), else in `installedFolder` taken from the
// executable's folder (the installed layout); empty when neither exists.
std::filesystem::path FindWindowProgram(const std::filesystem::path& installedFolder);

// True when the running executable lies in an installed layout: the file
// `installedMarker`, taken from the executable's folder, exists (the user
// unit that the same installation put in place). The folder of installed
// programs is never a station, whatever it holds.
bool RunsFromInstalledLayout(const std::filesystem::path& installedMarker);

}  // namespace tolvane
