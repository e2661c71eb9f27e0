#include "internal/config/config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <sstream>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace tavrel::config {

std::string Path() {
  const char* p = std::getenv(kPathEnv);
  return p != nullptr && *p != '\0' ? p : kDefaultPath;
}

Config Defaults() {
  Config c;
  c.APIBase = "https://update.tavrel.io";
  c.ControlWSSURL = "wss://control.tavrel.io/v1/agent";
  c.AgentGWAddr = "gw.tavrel.io:443";
  c.UpdateChannel = "canary";
  c.AllowReboot = false;
  c.FSRoots = {"/home"};
  c.LogLevel = "info";
  c.ManageFirewall = true;
  return c;
}

Result<Duration> ParseDuration(std::string_view text) {
  if (text == "0") return Duration{};
  auto bad = [&] {
    return Fail(Errorf("\"{}\" is not a duration (a positive integer followed by s, m or h, as in 90s, 15m or 2h; "
                       "0 for none)",
                       text));
  };
  if (text.size() < 2) return bad();
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return bad();
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  // A year is more than any deadline needs, and keeps the nanoseconds far from overflowing.
  constexpr int64_t kMaxSeconds = 366LL * 24 * 3600;
  int64_t seconds = 0;
  for (char c : digits) {
    seconds = seconds * 10 + (c - '0');
    if (seconds * unit > kMaxSeconds) return Fail(Errorf("\"{}\" is longer than a year", text));
  }
  if (seconds == 0) return bad();
  return Duration{seconds * unit * 1'000'000'000, std::string(text)};
}

namespace {

// YAML 1.1 flag spellings; nothing else is a flag.
constexpr std::array<std::string_view, 11> kTrue = {"true", "True", "TRUE", "y",  "Y",  "yes",
                                                    "Yes",  "YES",  "on",   "On", "ON"};
constexpr std::array<std::string_view, 11> kFalse = {"false", "False", "FALSE", "n",  "N",  "no",
                                                     "No",    "NO",    "off",   "Off", "OFF"};

const char* kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return "a text";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "nothing";
  }
}

// The 1-based line of `n`, or of `fallback` when `n` carries no position (an empty value).
int lineOf(const YAML::Node& n, const YAML::Node& fallback) {
  const YAML::Mark m = n.Mark();
  return (m.is_null() ? fallback.Mark().line : m.line) + 1;
}

template <typename... Args>
Error yamlErr(int line, fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format("yaml: line {}: {}", line, fmt::format(f, std::forward<Args>(args)...)));
}

// A null keeps the default; any scalar is taken as written.
Error readText(std::string_view key, const YAML::Node& k, const YAML::Node& v, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsScalar()) return yamlErr(lineOf(v, k), "{}: want a text, got {}", key, kindName(v));
  out = v.Scalar();
  return {};
}

Error readFlag(std::string_view key, const YAML::Node& k, const YAML::Node& v, bool& out) {
  if (v.IsNull()) return {};
  if (v.IsScalar()) {
    const std::string& s = v.Scalar();
    for (std::string_view t : kTrue) {
      if (s == t) {
        out = true;
        return {};
      }
    }
    for (std::string_view f : kFalse) {
      if (s == f) {
        out = false;
        return {};
      }
    }
    return yamlErr(lineOf(v, k), "{}: \"{}\" is not a flag (true/false, yes/no, on/off, y/n)", key, Clip(s));
  }
  return yamlErr(lineOf(v, k), "{}: want a flag, got {}", key, kindName(v));
}

// The sequence replaces the list as a whole; a null gives an empty list, a null entry an empty text.
Error readTextList(std::string_view key, const YAML::Node& k, const YAML::Node& v,
                   std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (v.IsNull()) {
    out = std::move(list);
    return {};
  }
  if (!v.IsSequence()) return yamlErr(lineOf(v, k), "{}: want a sequence of texts, got {}", key, kindName(v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const YAML::Node item = *it;
    if (item.IsNull()) {
      list.emplace_back();
      continue;
    }
    if (!item.IsScalar())
      return yamlErr(lineOf(item, v), "{} entry: want a text, got {}", key, kindName(item));
    list.push_back(item.Scalar());
  }
  out = std::move(list);
  return {};
}

// A null keeps the default (none).
Error readDuration(std::string_view key, const YAML::Node& k, const YAML::Node& v, Duration& out) {
  if (v.IsNull()) return {};
  if (!v.IsScalar()) return yamlErr(lineOf(v, k), "{}: want a duration, got {}", key, kindName(v));
  auto d = ParseDuration(v.Scalar());
  if (!d) return yamlErr(lineOf(v, k), "{}: {}", key, d.error().message());
  out = *d;
  return {};
}

Error readKey(const std::string& key, const YAML::Node& k, const YAML::Node& v, Config& c) {
  if (key == "api_base") return readText(key, k, v, c.APIBase);
  if (key == "control_wss_url") return readText(key, k, v, c.ControlWSSURL);
  if (key == "agent_gw_addr") return readText(key, k, v, c.AgentGWAddr);
  if (key == "update_channel") return readText(key, k, v, c.UpdateChannel);
  if (key == "allow_reboot") return readFlag(key, k, v, c.AllowReboot);
  if (key == "fs_roots") return readTextList(key, k, v, c.FSRoots);
  if (key == "log_level") return readText(key, k, v, c.LogLevel);
  if (key == "manage_firewall") return readFlag(key, k, v, c.ManageFirewall);
  if (key == "commit_deadline") return readDuration(key, k, v, c.CommitDeadline);
  if (key == "ca_file") return readText(key, k, v, c.CAFile);
  return yamlErr(lineOf(k, k), "unknown key \"{}\"", Clip(key));
}

// Whether the quoted scalar that starts at raw[pos] has its closing quote.
bool quoteCloses(std::string_view raw, size_t pos) {
  const char q = raw[pos];
  for (size_t i = pos + 1; i < raw.size(); ++i) {
    if (q == '"' && raw[i] == '\\') {
      ++i;
    } else if (raw[i] == q) {
      if (q == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

// yaml-cpp accepts a quoted scalar whose closing quote never comes, running it to the end of the
// input; for the author of the file that is a syntax error.
Error checkQuotes(const YAML::Node& n, std::string_view raw) {
  if (n.IsScalar()) {
    const YAML::Mark m = n.Mark();
    if (m.is_null() || m.pos < 0 || static_cast<size_t>(m.pos) >= raw.size()) return {};
    const size_t pos = static_cast<size_t>(m.pos);
    if ((raw[pos] == '"' || raw[pos] == '\'') && !quoteCloses(raw, pos))
      return Errorf("yaml: line {}, column {}: unterminated quoted scalar", m.line + 1, m.column + 1);
    return {};
  }
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (n.IsMap()) {
      if (Error e = checkQuotes(it->first, raw)) return e;
      if (Error e = checkQuotes(it->second, raw)) return e;
    } else if (Error e = checkQuotes(*it, raw)) {
      return e;
    }
  }
  return {};
}

// A first pass over the parser's events, before any tree is built: the file has no use for anchors
// and aliases, and refusing them leaves every later walk a tree (an alias can make a cycle, or a few
// hundred bytes that expand to billions of nodes). Nesting is bounded too: the deepest valid file
// is a list inside the top-level mapping.
class Screen : public YAML::EventHandler {
 public:
  static constexpr int kMaxDepth = 16;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { anchor(m, a); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { refuse(m, "aliases are not allowed"); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t a, const std::string&) override {
    anchor(m, a);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    open(m, a);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t a, YAML::EmitterStyle::value) override {
    open(m, a);
  }
  void OnMapEnd() override { --depth_; }
  void OnAnchor(const YAML::Mark& m, const std::string&) override { refuse(m, "anchors are not allowed"); }

  Error err;

 private:
  struct Stop {};
  [[noreturn]] void refuse(const YAML::Mark& m, std::string_view what) {
    err = yamlErr(m.line + 1, "{}", what);
    throw Stop{};
  }
  void anchor(const YAML::Mark& m, YAML::anchor_t a) {
    if (a != YAML::NullAnchor) refuse(m, "anchors are not allowed");
  }
  void open(const YAML::Mark& m, YAML::anchor_t a) {
    anchor(m, a);
    if (++depth_ > kMaxDepth) refuse(m, fmt::format("nested deeper than {} levels", kMaxDepth));
  }
  int depth_ = 0;

 public:
  // Runs the screen over the first document of `text`; a YAML syntax error is left to the loader.
  static Error Run(const std::string& text) {
    Screen s;
    std::istringstream in(text);
    try {
      YAML::Parser p(in);
      p.HandleNextDocument(s);
    } catch (const Stop&) {
      return s.err;
    } catch (const YAML::Exception&) {
      return {};
    }
    return {};
  }
};

// Applies the document's top-level mapping onto `c`.
Error decodeInto(const YAML::Node& doc, Config& c) {
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return yamlErr(lineOf(doc, doc), "want a mapping at the top level, got {}", kindName(doc));
  std::vector<std::pair<std::string, int>> seen;  // key, line
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    const int line = lineOf(k, v);
    if (!k.IsScalar()) return yamlErr(line, "want a text as key, got {}", kindName(k));
    const std::string& key = k.Scalar();
    for (const auto& [name, at] : seen) {
      if (name == key) return yamlErr(line, "key \"{}\" already given at line {}", Clip(key), at);
    }
    seen.emplace_back(key, line);
    if (Error e = readKey(key, k, v, c)) return e;
  }
  return {};
}

}  // namespace

Result<Config> LoadFrom(const std::string& path) {
  Config c = Defaults();
  auto bytes = ReadFile(path, kConfigMaxBytes);
  if (!bytes) {
    const int err = bytes.error().errnum();
    if (err == ENOENT || err == ENOTDIR) return c;
    return Fail(Wrapf(bytes.error(), "read config {}", path));
  }
  Error err;
  try {
    // Load stops after the first document; later ones are never parsed.
    err = Screen::Run(*bytes);
    if (err) return Fail(Wrapf(err, "parse config {}", path));
    const YAML::Node doc = YAML::Load(*bytes);
    err = checkQuotes(doc, *bytes);
    if (!err) err = decodeInto(doc, c);
  } catch (const YAML::Exception& e) {
    err = e.mark.is_null() ? Error::New("yaml: " + e.msg)
                           : Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  if (err) return Fail(Wrapf(err, "parse config {}", path));
  return c;
}

Result<Config> Load() { return LoadFrom(Path()); }

}  // namespace tavrel::config
