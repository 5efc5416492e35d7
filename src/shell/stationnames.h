// Names of the station's named objects: the YARROWBY_NAMESPACE prefix, then
// the system's own name, so that two stations (or two tests) can share one
// machine.
#pragma once

#include <string>

namespace tolvane {

std::string StationObjectName(const std::string& name);

}  // namespace tolvane
