// Access-log lines, as `tavrelctl fleet` and the health gate read them: the line parser, the
// report in its request target, and the counts they add up to. Each input line is one log line.
#include <string>

#include "fuzz/fuzz.h"
#include "internal/publish/fleet.h"
#include "internal/status/events.h"

using namespace tavrel;
using namespace tavrel::publish;

namespace {

// Accepts up to 128 bytes, each from 0x21 to 0x7e, so a space, a control byte, DEL or a multibyte
// UTF-8 character fails. An empty version passes.
bool safeVersion(std::string_view v) {
  if (v.size() > 128) return false;
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  return true;
}

bool knownReason(std::string_view r) {
  if (r.empty() || r == "other") return true;
  for (std::string_view w : ReasonWords())
    if (w == r) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Input(data, size);
  // The tally is new for each input and spans all its lines, so a broken count can be replayed
  // from that input alone.
  FleetTally tally(64);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    // Without a line feed nl is npos: substr takes the rest and the next statement empties in,
    // which ends the loop. "a\nb" gives "a", then "b".
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto l = ParseAccessLine(line);
    if (!l) continue;
    fuzz::Require(l->Status >= 0 && l->Status <= 999, "a status has three digits");
    fuzz::Require(l->Target.size() <= line.size(), "undoing escapes never lengthens the request");
    Report r;
    if (ParseReport(l->Target, r) != ReportParse::Ok) continue;
    fuzz::Require(safeVersion(r.Version), "a counted version is printable without quoting");
    fuzz::Require(knownReason(r.Reason), "a counted reason is a known word or other");
    (void)tally.Add(r);
  }
  for (const auto& [version, c] : tally.Counts()) {
    fuzz::Require(safeVersion(version), "a counted version is printable without quoting");
    // A device that did both counts once in Tried, so 3 installed and 2 reverted allow a Tried
    // from 3 to 5.
    fuzz::Require(c.Tried >= c.Installed && c.Tried >= c.Reverted && c.Tried <= c.Installed + c.Reverted,
                  "the share's base is the devices that installed or reverted");
    const auto share = c.RevertedPercent();
    fuzz::Require(!share || (*share >= 0 && *share <= 100), "a share is a percentage");
  }
  return 0;
}
