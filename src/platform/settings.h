// The station's settings: what the program needs to know that does not
// belong in the control file - where the SSH known-hosts file and the
// station's SSH key are, which certificate authorities mail trusts, the test
// mail's carbon-copy address, how many threads pack and unpack archives.
// They live in "tolvane.conf" in the station folder, one "key = value" a
// line, '#' starting a comment; the environment variable TOLVANE_<KEY> (key
// in capitals) overrides a key. Without a file the defaults apply. Secrets
// never go into it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The keys the program reads, with their meaning.
inline constexpr std::string_view kSettingKnownHosts = "known_hosts";    // SSH known-hosts file
inline constexpr std::string_view kSettingMailCaFile = "mail_ca_file";   // CA bundle for mail TLS
inline constexpr std::string_view kSettingTestMailCc = "test_mail_cc";   // Cc of the test mail
inline constexpr std::string_view kSettingSshIdentity = "ssh_identity";  // the station's SSH key
inline constexpr std::string_view kSettingSshAskpass = "ssh_askpass";    // the password helper
inline constexpr std::string_view kSettingFileThreads = "file_threads";  // packing's workers
// The network transfers' limits (net/transferlimits.h).
inline constexpr std::string_view kSettingTransferStall = "transfer_stall_seconds";
inline constexpr std::string_view kSettingTransferConnect = "transfer_connect_seconds";
inline constexpr std::string_view kSettingTransferRetries = "transfer_retries";
inline constexpr std::string_view kSettingBandwidthLimit = "bandwidth_limit";

// Every key above, for what must name them all (the settings manual page).
inline constexpr std::string_view kSettingKeys[] = {
    kSettingKnownHosts,      kSettingMailCaFile,      kSettingTestMailCc,
    kSettingSshIdentity,     kSettingSshAskpass,      kSettingFileThreads,
    kSettingTransferStall,   kSettingTransferConnect, kSettingTransferRetries,
    kSettingBandwidthLimit};

// The password helper's file name, looked for beside the executable.
inline constexpr const char* kAskpassProgramName = "tolvane-askpass";

inline constexpr const char* kSettingsFileName = "tolvane.conf";

class Settings {
 public:
  Settings() = default;

  // Reads the file; a missing file gives no values and no problems. Lines
  // that are not "key = value" are kept in Problems() and otherwise ignored.
  static Settings ReadFile(const std::filesystem::path& file);

  // The value of a key: the environment variable TOLVANE_<KEY> when it is
  // set, else the file's value, else the fallback.
  [[nodiscard]] std::string Value(std::string_view key, std::string_view fallback = {}) const;

  // The SSH known-hosts file; default ~/.ssh/known_hosts ($HOME, else the
  // account's home directory).
  [[nodiscard]] std::string KnownHostsFile() const;
  // The station's SSH private key file (OpenSSH format); empty means none
  // (an ssh-agent's keys are still offered).
  [[nodiscard]] std::string SshIdentityFile() const;
  // The program that hands a node's password to the SSH client; default
  // tolvane-askpass beside the executable.
  [[nodiscard]] std::string SshAskpassProgram() const;
  // The CA bundle trusted for mail; empty means the system's store.
  [[nodiscard]] std::string MailCaFile() const;
  // The test mail's carbon-copy address, used as written (with its angle
  // brackets); empty means the test mail has no Cc.
  [[nodiscard]] std::string TestMailCcAddress() const;

  [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> problems_;
};

// The settings of this process: "tolvane.conf" in the station folder,
// read on first use. Environment overrides are looked up on every call to
// Value(), so they may change while the process runs.
const Settings& ProgramSettings();

}  // namespace tolvane
