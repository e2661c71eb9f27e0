// The device's configuration file: a YAML mapping read over compiled-in defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrel::config {

inline constexpr const char* kDefaultPath = "/etc/tavrel/agent.yaml";
inline constexpr const char* kPathEnv = "TAVREL_CONFIG";

// A duration as the operator wrote it: a positive integer followed by s, m or h ("90s", "15m",
// "2h"). Nanos 0 (and an empty text): none.
struct Duration {
  int64_t Nanos = 0;
  std::string Text;

  bool operator==(const Duration&) const = default;
};

// Parses a duration: "0" is none; anything but a positive integer followed by s, m or h, or one
// longer than a year, is an error naming what is wrong.
Result<Duration> ParseDuration(std::string_view text);

// A value-initialised Config (empty texts, both flags false, no roots) is the zero record.
struct Config {
  // api_base: the update service's base URL (default https://update.tavrel.io); set empty, the
  // supervisor makes no update checks.
  std::string APIBase;        // api_base
  std::string ControlWSSURL;  // control_wss_url
  std::string AgentGWAddr;    // agent_gw_addr
  std::string UpdateChannel;  // update_channel
  bool AllowReboot = false;   // allow_reboot
  std::vector<std::string> FSRoots;  // fs_roots
  std::string LogLevel;       // log_level
  bool ManageFirewall = false;  // manage_firewall
  // commit_deadline: how long a run of a build that has not proven itself may go without a commit;
  // none by default (absent, null or 0).
  Duration CommitDeadline;
  // ca_file: a PEM bundle whose certificates replace the system's trusted roots for every request
  // of the update checker; empty (the default): the system's roots.
  std::string CAFile;

  bool operator==(const Config&) const = default;
};

// $TAVREL_CONFIG when set and not empty, else kDefaultPath.
std::string Path();

// The compiled-in defaults.
Config Defaults();

// Reads the file at `path` over the defaults.
//  - No file there (ENOENT, or ENOTDIR for a path component): the defaults.
//  - No YAML document in the file (empty, blank, comments only) or a null document: the defaults.
//  - Another read failure: "read config PATH: <os error>".
//  - Malformed YAML, a key not in the record, a key given twice, a value of the wrong kind:
//    "parse config PATH: yaml: line N: ..." (the line is 1-based; an unknown key is named).
// On error no record is returned: callers that need one use the zero record, Config{}, never a
// partly read one. Only the first document of the file is read. Logs nothing.
Result<Config> LoadFrom(const std::string& path);

// LoadFrom(Path()).
Result<Config> Load();

}  // namespace tavrel::config
