#pragma once
// The owner-only files of the browser folder: every secret of the browser (keys, vault, pins) and
// its records live there. A folder or file found open to others is never trusted: a folder is set
// aside and renewed, a key destroyed and renewed, any other private file quarantined, and the
// browser folder's own problems are recorded in repair.json for the owner.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;
using common::secret::Wiped;

// Read caps of the browser's files.
inline constexpr std::size_t key_cap = 32;
inline constexpr std::size_t small_cap = 65'536;        // signers.json, repair.json
inline constexpr std::size_t record_cap = 4'194'304;    // sites.json, marks.json, journals
inline constexpr std::size_t vault_cap = 268'435'456;   // vault.bin

// A key file: destroyed, never quarantined, and destroyed too inside a folder set aside.
bool is_key_file_name(std::string_view name);

struct RepairStatus {
    bool needs_repair_pairing = false;
    std::vector<std::string> reasons; // each once, in the order first met
    std::int64_t since_ms = 0;
    bool operator==(const RepairStatus&) const = default;
};

// What reading a private file found.
struct Private {
    enum class Kind { Absent, Data, Exposed };
    Kind kind = Kind::Absent;
    Wiped data; // for Data
};

// Makes `dir` a real 0700 folder of ours, setting aside one that is too open or too closed. With
// `browser_root` (the browser folder itself) it also records a set-aside for repair, excludes the
// folder from Time Machine on the Mac, destroys the keys of older set-aside folders and of the
// quarantine, the stale temporaries of key replacements, and trims the quarantine.
std::expected<void, common::Error> ensure_dir(const fs::path& dir, bool browser_root);

// Reads a regular file of ours with no group or other bit, not through a link, up to `cap` bytes.
std::expected<Private, common::Error> read_private_file(const fs::path& path, std::size_t cap);
// The same for `dir`/`name`; a file too open is destroyed (a key) or quarantined, recorded for
// repair and reported as missing, so that the caller starts afresh.
std::expected<std::optional<Wiped>, common::Error> load_private(const fs::path& dir, std::string_view name,
                                                               std::size_t cap);
// A key of exactly `len` bytes; nothing when missing or when a replacement left it zeroed.
std::expected<std::optional<Wiped>, common::Error> load_key(const fs::path& dir, std::string_view name,
                                                           std::size_t len);
// Writes the new key beside the old one, zeroes the old one, then renames the new one over it.
std::expected<void, common::Error> replace_key(const fs::path& dir, std::string_view name,
                                               std::span<const std::uint8_t> key);
// Zeroes, flushes and removes `file`, which must lie inside `folder` with no "..". False when
// there was no file.
std::expected<bool, common::Error> destroy_file(const fs::path& folder, const fs::path& file);
// Overwrites a file of ours with zeros where it lies, to the medium; false when there is none.
std::expected<bool, common::Error> zero_in_place(const fs::path& file);
// Destroys every key file in `dir` and its sub-folders down to depth 4; how many were destroyed.
std::size_t destroy_keys_under(const fs::path& dir, int depth);
// Moves a private file into `dir`/quarantine under "<tag>-<ms>-<n>"; its new path.
std::expected<fs::path, common::Error> quarantine(const fs::path& dir, const fs::path& file, std::string_view tag);
// Keeps the three newest files of each group of a quarantine folder.
void cap_quarantine(const fs::path& folder);
// Records `reason` in `dir`/repair.json; a failed write is only logged.
void flag_repair(const fs::path& dir, std::string_view reason);
RepairStatus repair_status(const fs::path& dir);
// `size` bytes of the system's random source.
std::expected<Wiped, common::Error> random_bytes(std::size_t size);

// The Time Machine exclusion written on the Mac: a binary property list of "com.apple.backupd".
std::span<const std::uint8_t, 61> time_machine_value();

} // namespace dudove::browser
