// Start-up of the core: what the window's initialisation does besides its
// controls, and the start-up listing.
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "common/programidentity.h"
#include "net/email.h"
#include "platform/stationfolder.h"
#include "shell/startbanner.h"
#include "shell/tolvanecore.h"

namespace tolvane {

std::string AttachFailedText(int error) {
  return "Unable to attach message area; error " + std::to_string(error) +
         "\nTolvane will operate stand-alone";
}

std::string ControlFileFailedText() {
  return std::string("Unable to read, or errors in, control file ") + ControlFileName +
         "\nExiting";
}

std::string NoControlFileText(const StationFolder& station) {
  return "Tolvane: looked for " + std::string(ControlFileName) + " in " + station.path.string() +
         " (" + std::string(StationSourceText(station.source)) +
         "), which holds none.\nName the station's folder with --station DIR or " +
         kStationEnvironmentName + "=DIR, and write its control file there with " +
         "tolvane-setup encrypt.\n";
}

TolvaneCore::TolvaneCore(CMessageArea& area, MessageBoxes& boxes, LogClock clock)
    : area(area), boxes(boxes), log(std::move(clock)), ftp(std::make_unique<FtpClient>()) {
  // The services report through this pointer to a member, so it must not outlive the core; the
  // destructor takes it back.
  SetProgressReport(&progress);
}

TolvaneCore::~TolvaneCore() {
  StopStatusPublishing();
  // Cleared only while it still points here, so a core that registered its own progress later
  // keeps it.
  if (&Progress() == &progress) SetProgressReport(nullptr);
}

// The order matters: the folder is entered before the control file is opened by its relative name,
// and the listing needs both the control data and the start time. An unusable control file does
// not cut this short: the log is still started and the listing written, and only the result tells
// the caller.
bool TolvaneCore::Initialise(int delay) {
  startupDelay = delay;
  ComputeZoneOffsetText();

  // From here on every relative path, the control file's first, refers to
  // the station folder.
  StationFolder station = CurrentStationFolder();
  // With no station folder the current directory stays as it is. A failed change is not reported
  // here, and relative names then still refer to the old directory.
  if (!station.path.empty()) {
    std::error_code ignored;
    std::filesystem::current_path(station.path, ignored);
  }

  bool controlUsable = ReadControlFile(ControlFileName, control, boxes);
  if (!controlUsable) {
    boxes.Show(ControlFileFailedText(), MessageBoxIcon::Error);
    std::error_code ignored;
    // The longer hint goes to stderr only when the file is not found; one that exists but has
    // errors gets the message box alone.
    if (!std::filesystem::exists(ControlFileName, ignored))
      std::fputs(NoControlFileText(station).c_str(), stderr);
  }

  log.StartLogFile();
  clock_gettime(CLOCK_REALTIME, &pgmStartTime);
  WriteStartupListing();
  return controlUsable;
}

// More than output: it also chooses `mailNode` from the network list, so it has to run after the
// control file is read.
void TolvaneCore::WriteStartupListing() {
  log.Log("Starting %s %s", ProgramName, ProgramVersionText().c_str());
  log.Log("Startup delay was %d sec", startupDelay);
  log.Log("%s", FormatStartBanner(pgmStartTime).c_str());
  if (area.IsAttached())
    log.Log("Drovan has allocated shared memory");
  else
    log.Log("Tolvane is running stand-alone");
  log.Log("Variables from control file, %s:", ControlFileName);
  log.Log("MessageDirectory is \"%s\"", control.messageDirectory.c_str());

  // Reset first, so that -1 remains when no node uses SMTP and a repeated listing does not keep an
  // old choice.
  mailNode = -1;
  const NetworkList& network = control.network;
  for (int i = 0; i < network.count; ++i) {
    const NetworkNode& node = network.nodes[i];
    // The asterisk marks the node that is this machine.
    log.Log("%2d%c Name = \"%s\"  Protocol = %s", i, node.thisMachine ? '*' : ' ',
            node.name.c_str(), ProtocolName(node.protocol));
    if (node.protocol == ProtocolSmtp) {
      log.Log("       default 'to' = \"%s\"", node.toAddrDefault.c_str());
      log.Log("       default 'from' = \"%s\"", node.fromAddrDefault.c_str());
      // The first SMTP node wins: with SMTP at nodes 1 and 3, both are listed with their defaults
      // but `mailNode` stays 1.
      if (mailNode < 0) mailNode = i;
    }
  }
  if (mailNode >= 0)
    log.Log("SMTP server is \"%s\"", network.nodes[mailNode].name.c_str());
  else
    log.Log("No SMTP server; email will not be functional");
}

void TolvaneCore::Exit() { log.CloseLog("TOLVANE"); }

void TolvaneCore::WritePendingLog() { log.AddLogLine("", log.State().current, true); }

}  // namespace tolvane
