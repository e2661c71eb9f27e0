// The configuration file: defaults, the YAML rules and the two error forms.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "tests/unit/testutil.h"

namespace tavrel::config {
namespace {

// The two braced blocks end each override's scope before the next one starts, so the settings
// never overlap. A null and an empty setting must both lead to the built-in path, so an empty
// variable is not taken as a path of its own. Any other text is returned unchanged, without the
// file having to exist.
TEST(Config, PathFromEnvironment) {
  {
    ScopedEnv env(kPathEnv, nullptr);
    EXPECT_EQ(Path(), "/etc/tavrel/agent.yaml");
  }
  {
    ScopedEnv env(kPathEnv, "");
    EXPECT_EQ(Path(), "/etc/tavrel/agent.yaml");
  }
  ScopedEnv env(kPathEnv, "/tmp/x.yaml");
  EXPECT_EQ(Path(), "/tmp/x.yaml");
}

// Fixes the built-in values that the load tests below use as their baseline through Defaults().
// Those tests compare against whatever Defaults() returns, so a changed default is caught here and
// not there.
TEST(Config, DefaultsAreCompleteAndOwnTheirList) {
  Config a = Defaults();
  EXPECT_EQ(a.APIBase, "https://update.tavrel.io");
  EXPECT_EQ(a.CAFile, "") << "the system's roots";
  EXPECT_TRUE(a.ControlWSSURL.starts_with("wss://"));
  EXPECT_TRUE(a.ControlWSSURL.ends_with("/v1/agent"));
  EXPECT_TRUE(a.AgentGWAddr.ends_with(":443"));
  EXPECT_EQ(a.UpdateChannel, "canary");
  EXPECT_FALSE(a.AllowReboot);
  EXPECT_EQ(a.FSRoots, std::vector<std::string>{"/home"});
  EXPECT_EQ(a.LogLevel, "info");
  EXPECT_TRUE(a.ManageFirewall);
  // Grows the list in this copy, then asks for fresh defaults. If Defaults() handed out a shared
  // list, the second result would hold "/data" as well and one caller's edit would leak into the
  // next.
  a.FSRoots.push_back("/data");
  EXPECT_EQ(Defaults().FSRoots, std::vector<std::string>{"/home"});
}

// Nine levels of ten aliases each: about 450 bytes that stand for 10^9 scalars.
std::string aliasBomb() {
  // Level 0 holds the plain scalars. Each later level is a sequence of ten aliases to the level
  // below, so the expansion grows tenfold per line while the text grows by a fixed amount.
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Appended piece by piece: a literal + std::string temporary trips GCC 12's false -Wrestrict at -O3.
  for (int i = 1; i <= 9; ++i) {
    // For i = 1 these are "1" and "0", which gives the line "a1: &a1 [*a0, *a0, ...]". The level
    // below is defined one line earlier, so each alias refers to an anchor that already exists.
    const std::string level = std::to_string(i), below = std::to_string(i - 1);
    s.append("a").append(level).append(": &a").append(level).append(" [");
    // The separator goes in front of all items but the first (j = 0), so the sequence has no
    // leading or trailing comma.
    for (int j = 0; j < 10; ++j) s.append(j ? ", *a" : "*a").append(below);
    s += "]\n";
  }
  return s;
}

// One row of the load table. A row expects either success, described by `change`, or failure,
// described by `error`; a non-null `error` decides which branch the loop takes.
struct LoadCase {
  const char* name;
  // An absent value and an empty string are different inputs: the first leaves no file at all, the
  // second writes a file of zero bytes. Both are expected to give the defaults.
  std::optional<std::string> content;  // nullopt: no file at the path
  std::function<void(Config&)> change;  // applied to the defaults; unused when `error` is set
  // Success rows leave this out and get nullptr. Error rows pass nullptr for `change`, which makes
  // an empty std::function that must not be called.
  const char* error = nullptr;           // expected message after "parse config PATH: "
};

TEST(Config, LoadFromTable) {
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, [](Config&) {}},
      {"empty file", "", [](Config&) {}},
      {"comments and blank lines", "# settings\n\n   \n# none yet\n", [](Config&) {}},
      {"null document", "~\n", [](Config&) {}},
      {"bare document marker", "---\n", [](Config&) {}},
      {"only the channel", "update_channel: stable\n", [](Config& c) { c.UpdateChannel = "stable"; }},
      {"two roots replace the default", "fs_roots:\n  - /data\n  - /srv\n",
       [](Config& c) { c.FSRoots = {"/data", "/srv"}; }},
      {"empty sequence", "fs_roots: []\n", [](Config& c) { c.FSRoots.clear(); }},
      {"null roots", "fs_roots:\n", [](Config& c) { c.FSRoots.clear(); }},
      {"null entry", "fs_roots: [/a, ~]\n", [](Config& c) { c.FSRoots = {"/a", ""}; }},
      {"nulls keep text and flag defaults",
       "api_base:\ncontrol_wss_url: ~\nagent_gw_addr: null\nupdate_channel: Null\n"
       "log_level: NULL\nallow_reboot:\nmanage_firewall: ~\nca_file:\n",
       [](Config&) {}},
      {"scalars taken as written",
       "update_channel: 42\nlog_level: 1.50\napi_base: 0x10\nagent_gw_addr: true\n"
       "control_wss_url: 'null'\n",
       [](Config& c) {
         // Plain scalars keep their spelling: 1.50 does not become 1.5, and 0x10 does not become
         // 16. The quoted 'null' is ordinary text, while the unquoted forms in the row above keep
         // the default.
         c.UpdateChannel = "42";
         c.LogLevel = "1.50";
         c.APIBase = "0x10";
         c.AgentGWAddr = "true";
         c.ControlWSSURL = "null";
       }},
      {"empty text is accepted", "api_base: \"\"\n", [](Config& c) { c.APIBase = ""; }},
      {"every key",
       "api_base: http://127.0.0.1:8080\ncontrol_wss_url: wss://c.example/v1/agent\n"
       "agent_gw_addr: gw.example:443\nupdate_channel: beta\nallow_reboot: yes\n"
       "fs_roots: [/x]\nlog_level: debug\nmanage_firewall: off\ncommit_deadline: 15m\n"
       "ca_file: /etc/tavrel/fleet-ca.pem\n",
       [](Config& c) {
         // The values differ from the defaults, so a key that was accepted but not stored would
         // show up. The flags are flipped both ways: allow_reboot from false to true,
         // manage_firewall from true to false.
         c.APIBase = "http://127.0.0.1:8080";
         c.ControlWSSURL = "wss://c.example/v1/agent";
         c.AgentGWAddr = "gw.example:443";
         c.UpdateChannel = "beta";
         c.AllowReboot = true;
         c.FSRoots = {"/x"};
         c.LogLevel = "debug";
         c.ManageFirewall = false;
         // Uses the parser itself for the expected value, so this row only shows that the key
         // reaches the field. The CommitDeadline test below spells out the numbers for "15m" by
         // hand.
         c.CommitDeadline = ParseDuration("15m").value();
         c.CAFile = "/etc/tavrel/fleet-ca.pem";
       }},
      {"later documents are ignored, even malformed ones",
       "update_channel: one\n---\nupdate_channel: two\nbogus: [\n",
       [](Config& c) { c.UpdateChannel = "one"; }},

      {"misspelled key fails the whole load", "update_channel: beta\napi-base: http://x\n", nullptr,
       "yaml: line 2: unknown key \"api-base\""},
      {"keys match case exactly", "Update_Channel: beta\n", nullptr,
       "yaml: line 1: unknown key \"Update_Channel\""},
      {"key given twice", "log_level: info\n\nlog_level: debug\n", nullptr,
       "yaml: line 3: key \"log_level\" already given at line 1"},
      {"flag that is not a flag", "allow_reboot: maybe\n", nullptr,
       "yaml: line 1: allow_reboot: \"maybe\" is not a flag (true/false, yes/no, on/off, y/n)"},
      {"flag as a sequence", "\nmanage_firewall: [true]\n", nullptr,
       "yaml: line 2: manage_firewall: want a flag, got a sequence"},
      {"sequence where a text goes", "update_channel:\n  - a\n", nullptr,
       "yaml: line 2: update_channel: want a text, got a sequence"},
      {"mapping where a text goes", "api_base: {host: x}\n", nullptr,
       "yaml: line 1: api_base: want a text, got a mapping"},
      {"sequence as the CA bundle", "ca_file: [/a.pem]\n", nullptr,
       "yaml: line 1: ca_file: want a text, got a sequence"},
      {"scalar where the roots go", "fs_roots: /home\n", nullptr,
       "yaml: line 1: fs_roots: want a sequence of texts, got a text"},
      {"mapping as a root entry", "fs_roots:\n  - /a\n  - {b: c}\n", nullptr,
       "yaml: line 3: fs_roots entry: want a text, got a mapping"},
      {"sequence at the top", "- api_base\n", nullptr,
       "yaml: line 1: want a mapping at the top level, got a sequence"},
      {"scalar at the top", "\nhello\n", nullptr,
       "yaml: line 2: want a mapping at the top level, got a text"},
      {"sequence as a key", "? [a]\n: b\n", nullptr, "yaml: line 1: want a text as key, got a sequence"},
      {"syntax error", "log_level: info\nfs_roots: [/a\n", nullptr,
       "yaml: line 3, column 1: end of sequence flow not found"},
      {"unclosed double quote", "update_channel: \"beta\nlog_level: info\n", nullptr,
       "yaml: line 1, column 17: unterminated quoted scalar"},
      {"unclosed single quote in a list", "fs_roots:\n  - /a\n  - '/b\n", nullptr,
       "yaml: line 3, column 5: unterminated quoted scalar"},
      // Anchors and aliases are refused before any tree is built or walked: an alias can make a
      // cycle (endless recursion) or a few hundred bytes that stand for billions of nodes.
      {"anchor and alias", "update_channel: &ch beta\nlog_level: *ch\n", nullptr,
       "yaml: line 1: anchors are not allowed"},
      {"alias loop", "api_base: &a [*a]\n", nullptr, "yaml: line 1: anchors are not allowed"},
      {"anchor on a mapping", "fs_roots: [/a]\nx: &m {a: b}\n", nullptr, "yaml: line 2: anchors are not allowed"},
      {"alias bomb", aliasBomb(), nullptr, "yaml: line 1: anchors are not allowed"},
      {"deep nesting", "fs_roots: " + std::string(60000, '[') + "\n", nullptr,
       "yaml: line 1: nested deeper than 16 levels"},
      {"quotes with escapes close", "update_channel: \"a\\\"b\"\nlog_level: 'it''s'\n",
       [](Config& c) {
         // After C++ unescaping the file holds "a\"b" and 'it''s'. An escaped or doubled quote
         // must not end the scalar, nor make the check for unterminated quotes refuse a valid
         // file.
         c.UpdateChannel = "a\"b";
         c.LogLevel = "it's";
       }},
  };
  TempDir dir;
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // All rows share one path, so the file left by the previous row is removed first; otherwise a
    // row without content would load old settings. The result of unlink is ignored because there
    // may be nothing to remove, as on the first row.
    const std::string path = dir.path() + "/agent.yaml";
    ::unlink(path.c_str());
    if (tc.content) writeFile(path, *tc.content);
    Result<Config> got = LoadFrom(path);
    if (tc.error != nullptr) {
      // ASSERT leaves the whole test on failure, so error() is not read from a successful result.
      // The price is that the remaining rows do not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "parse config " + path + ": " + tc.error);
      // Skips the success checks, which would call the empty `change` of an error row and throw
      // std::bad_function_call.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Starts from fresh defaults for each row and compares the whole Config, so a key that also
    // disturbed an unrelated field fails the row.
    Config want = Defaults();
    tc.change(want);
    EXPECT_EQ(*got, want);
  }
}

// commit_deadline: a positive integer and a unit, or 0 (none); null keeps the default, none.
TEST(Config, CommitDeadline) {
  // Nanoseconds in a second, the unit of the expected counts: 15m is 900 * kS. The longest
  // accepted value, 8784h, is 366 days or about 3.2e16 ns, which fits easily in int64_t.
  constexpr int64_t kS = 1'000'000'000;
  struct Case {
    // Raw YAML placed after the key, quotes included: '10m' in quotes reaches the parser as 10m,
    // and an empty string makes the value null.
    std::string value;
    int64_t nanos;
    // The spelling is kept next to the count, so "010m" has the same 600 seconds as "10m" but a
    // different text. Zero and null have an empty text.
    const char* text;
    const char* error;  // after "yaml: line 1: commit_deadline: "
  } cases[] = {
      {"90s", 90 * kS, "90s", nullptr},
      {"15m", 900 * kS, "15m", nullptr},
      {"2h", 7200 * kS, "2h", nullptr},
      {"'10m'", 600 * kS, "10m", nullptr},
      {"010m", 600 * kS, "010m", nullptr},
      {"8784h", 8784 * 3600 * kS, "8784h", nullptr},
      {"0", 0, "", nullptr},
      {"", 0, "", nullptr},
      {"~", 0, "", nullptr},
      {"null", 0, "", nullptr},
      {"600", 0, "", "\"600\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"0s", 0, "", "\"0s\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"-5m", 0, "", "\"-5m\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"+5m", 0, "", "\"+5m\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"1.5h", 0, "", "\"1.5h\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"'10 m'", 0, "", "\"10 m\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"10M", 0, "", "\"10M\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"10ms", 0, "", "\"10ms\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"1d", 0, "", "\"1d\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"m", 0, "", "\"m\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"no", 0, "", "\"no\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; 0 for none)"},
      {"8785h", 0, "", "\"8785h\" is longer than a year"},
      {"99999999999999999999999s", 0, "", "\"99999999999999999999999s\" is longer than a year"},
      {"[10m]", 0, "", "want a duration, got a sequence"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/agent.yaml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    writeFile(path, "commit_deadline: " + c.value + "\n");
    auto got = LoadFrom(path);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "parse config " + path + ": yaml: line 1: commit_deadline: " + c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Checks count and spelling together; the count alone would not notice "010m" being rewritten
    // as "10m".
    EXPECT_EQ(got->CommitDeadline, (Duration{c.nanos, c.text}));
    Config want = Defaults();
    // Takes over the deadline already checked above, so the comparison that follows covers the
    // other fields against the defaults.
    want.CommitDeadline = got->CommitDeadline;
    EXPECT_EQ(*got, want) << "only the deadline changes";
  }
  EXPECT_EQ(Defaults().CommitDeadline, Duration{}) << "no deadline by default";
}

TEST(Config, FlagSpellings) {
  TempDir dir;
  const std::string path = dir.path() + "/agent.yaml";
  // Accepted words come in lower case, capitalised or all upper case. Both flags get the same word
  // because their defaults differ: here allow_reboot has to change from false, and in the next
  // loop manage_firewall has to change from true.
  for (const char* t : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    SCOPED_TRACE(t);
    writeFile(path, std::string("allow_reboot: ") + t + "\nmanage_firewall: " + t + "\n");
    auto got = LoadFrom(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->AllowReboot);
    EXPECT_TRUE(got->ManageFirewall);
  }
  for (const char* f : {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    SCOPED_TRACE(f);
    writeFile(path, std::string("allow_reboot: ") + f + "\nmanage_firewall: " + f + "\n");
    auto got = LoadFrom(path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(got->AllowReboot);
    EXPECT_FALSE(got->ManageFirewall);
  }
  // Digits, mixed case such as "tRUE", and the short "t" are refused even though "y" and "n" are
  // accepted. The message quotes the word as it was written.
  for (const char* bad : {"1", "0", "tRUE", "yES", "oN", "t", "enabled"}) {
    SCOPED_TRACE(bad);
    writeFile(path, std::string("manage_firewall: ") + bad + "\n");
    auto got = LoadFrom(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "parse config " + path + ": yaml: line 1: manage_firewall: \"" + bad +
                  "\" is not a flag (true/false, yes/no, on/off, y/n)");
  }
}

TEST(Config, ReadFailuresAndMissingPaths) {
  TempDir dir;
  // A directory where the file should be is a read failure, with the OS message as cause.
  auto got = LoadFrom(dir.path());
  ASSERT_FALSE(got.has_value());
  // The path appears twice because the config error wraps the file error, and each names it. The
  // errno of the inner error must survive the wrapping, as the next check shows.
  EXPECT_EQ(got.error().message(), "read config " + dir.path() + ": read " + dir.path() + ": Is a directory");
  EXPECT_EQ(got.error().errnum(), EISDIR);

  // The file is read up to 64 KiB: a longer one is refused before the YAML reader sees it.
  const std::string padded = dir.path() + "/padded.yaml";
  const std::string line = "update_channel: stable\n";
  // Pads with a YAML comment to exactly the limit. The setting takes 23 bytes, so 65536 - 23 - 1 =
  // 65512 '#' characters and a final newline make 65536 bytes, which must still load.
  writeFile(padded, line + std::string(kConfigMaxBytes - line.size() - 1, '#') + "\n");
  auto fits = LoadFrom(padded);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->UpdateChannel, "stable");
  // The first text has one '#' more and is 65537 bytes, the smallest size refused. The second is 1
  // MiB of open brackets, which would give a nesting error if it were parsed, so the size message
  // shows that the length check comes first.
  for (const std::string& text : {line + std::string(kConfigMaxBytes - line.size(), '#') + "\n",
                                  std::string(1 << 20, '[')}) {
    writeFile(padded, text);
    auto big = LoadFrom(padded);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message(),
              "read config " + padded + ": read " + padded + ": file too large (more than 65536 bytes)");
  }

  // A missing directory, or a file standing where a directory should be, means no file.
  const std::string blocker = dir.path() + "/plain";
  writeFile(blocker, "x");
  // On POSIX the two paths fail differently, ENOENT for the missing directory and ENOTDIR for the
  // plain file used as one. Both must give the defaults, unlike the directory above, which is an
  // error.
  for (const std::string& p : {dir.path() + "/missing/agent.yaml", blocker + "/agent.yaml"}) {
    SCOPED_TRACE(p);
    auto d = LoadFrom(p);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, Defaults());
  }
}

TEST(Config, LoadUsesTheEnvironmentPath) {
  TempDir dir;
  const std::string path = dir.path() + "/custom.yaml";
  writeFile(path, "update_channel: stable\n");
  // Load() takes no path, so the variable is the only link to this file. "stable" differs from the
  // default "canary", so falling back to the defaults would fail the check. `path` is declared
  // before the override and therefore outlives it.
  ScopedEnv env(kPathEnv, path.c_str());
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->UpdateChannel, "stable");
}

}  // namespace
}  // namespace tavrel::config
