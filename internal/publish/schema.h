// What a publisher may sign: the manifest and the signing-keys document, checked more strictly
// than a device decodes them. A device ignores unknown keys, matches keys ignoring letter case and
// takes a missing key for zero, so a misspelt `rollout_percnt` or a forgotten `expires` signs
// fine and then silently skips or refuses on every device. These checks refuse such a document
// before it is signed, naming the field.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace tavrel::ctl {

// A document with a top-level "keys" or "version" member is taken for a signing-keys document,
// anything else for a manifest.
bool IsSigningKeysDocument(const json::Value& doc);

// Manifest rules, first failure reported:
//   every key is one of the format's keys, spelt exactly (a key that differs only in letter case
//   is refused with the right spelling);
//   schema 1; seq an integer of 1 or more; expires an RFC 3339 date-time not before `now_nanos`;
//   issued, when present, an RFC 3339 date-time; min_agent_version and sig strings;
//   signing_keys_url, when not empty, an absolute http or https URL;
//   channels a non-empty object of {version: non-empty string, rollout_percent: 0..100}, every
//   channel offering the same version (the manifest carries one build per platform), none of them
//   below min_agent_version;
//   artifacts a non-empty object of {url: absolute http(s) URL, sha256: 64 hex digits, size >= 1}.
// Errors name the field: "missing field expires", "unknown field channels[\"stable\"].rollout_percnt",
// "field seq: want an integer, got string", "field expires: 2020-01-01T00:00:00Z is in the past".
Error CheckManifest(const json::Value& doc, int64_t now_nanos);

// Signing-keys document rules: only the keys schema, version, expires, keys and sig; schema 1;
// version an integer of 1 or more; expires an RFC 3339 date-time not before `now_nanos`; keys a
// non-empty array of PEM Ed25519 public keys; sig a string.
Error CheckSigningKeys(const json::Value& doc, int64_t now_nanos);

// Parses `raw` and applies the check for its kind. Errors: ReadSignedDocument's ("not JSON: ...",
// "duplicate key ...") and the checks' own.
Error CheckDocument(std::string_view raw, int64_t now_nanos);

}  // namespace tavrel::ctl
