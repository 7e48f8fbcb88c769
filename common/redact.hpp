#pragma once
// Secret masking for every text that leaves the daemon: log tails, approval cards and journal,
// search results, relayed texts, prompts built from transcripts. Pure, no configuration, never
// fails. Private-key blocks, bearer tokens, well-known vendor tokens and long mixed alphanumeric
// runs become one fixed mask each; everything else stays byte for byte (invalid UTF-8 excepted,
// which is replaced so the result is always valid UTF-8).
#include <string>
#include <string_view>

namespace common::redact {

inline constexpr std::string_view mask = "«…masqué…»";

// The masked copy. A text without secrets comes back identical, so callers may compare the two
// to learn whether anything was masked.
std::string redact(std::string_view text);

// As `redact`, except that a token run that is exactly a hyphenated UUID (8-4-4-4-12 hexadecimal
// digits) is kept: the Chief's mail lists the app's sessions by such ids, and the Chief names them
// back to read or write a session. After "Bearer " or beside a password name it is still masked.
std::string redact_keeping_uuids(std::string_view text);

// At least 32 bytes and at least two of: ASCII lower-case letter, upper-case letter, digit.
bool mixed_long(std::string_view run);

// The token-run pass alone: each maximal run of ASCII letters, digits and "+-/=_" that holds a
// known token form or looks random (see mixed_long) becomes one mask.
std::string redact_runs(std::string_view text);

// Every e-mail address (a local part of letters, digits and "%+-._", then "@" and a dotted domain
// with no empty label) becomes "«e-mail masqué»".
std::string mask_emails(std::string_view text);

} // namespace common::redact
