#pragma once
// The shared skill library: skills/<name>/SKILL.md in the home, seen by every agent, with the
// history of its writes in skills/.history. `apply` is its one writer; reads take no lock and see
// the old or the new SKILL.md whole, since a write puts the file in place by a rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::skills {

// Held by `apply` from the preview to the rename: a base fingerprint checked under it is the file
// that gets replaced.
extern std::mutex WRITES;

// The fingerprint of a skill that does not exist.
inline constexpr std::string_view ABSENT = "absent";

struct HistoryEntry {
    std::int64_t ms = 0;
    std::string author; // agent id, or "app"
    std::string action; // "created", "updated" or "patched"
    std::uint64_t bytes = 0;
    bool previous = false; // the replaced text is kept as <ms>.md
    common::json::Ordered to_json() const;
    bool operator==(const HistoryEntry&) const = default;
};

struct WriteOutcome {
    std::string name;
    std::string action;
    std::optional<std::int64_t> archived_ms;
    std::uint64_t bytes = 0;
    common::json::Ordered to_json() const;
};

struct SkillInfo {
    std::string name;
    std::string description;
    std::uint64_t bytes = 0;
    std::int64_t modified_ms = 0;
    bool conforming = true;
    std::optional<std::string> reason;
    common::json::Ordered to_json() const;
};

// A whole new SKILL.md, or one passage replaced.
struct WriteOp {
    enum class Kind { Full, Patch };
    Kind kind = Kind::Full;
    std::string content; // Full
    std::string old_text, new_text; // Patch
    static WriteOp full(std::string content) { return {Kind::Full, std::move(content), {}, {}}; }
    static WriteOp patch(std::string old_text, std::string new_text) {
        return {Kind::Patch, {}, std::move(old_text), std::move(new_text)};
    }
};

struct Preview {
    std::string base_sha; // of the current SKILL.md, or "absent"
    std::string text;     // the canonical text the write would store
};

// Decides on (base fingerprint, new text's fingerprint) whether the write goes on.
using Check = std::function<std::expected<void, common::Error>(std::string_view base_sha, std::string_view sha)>;

std::filesystem::path library_dir(const home::Home& home);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// The text of skills/<name>/SKILL.md: "skill {} introuvable" when the folder or the file is not a
// real one, "skill {} illisible : {}" when it cannot be read.
std::expected<std::string, common::Error> read(const home::Home& home, std::string_view name);

// Every folder with a valid name, sorted by name; non-conforming ones carry their reason.
std::vector<SkillInfo> list(const home::Home& home);
// "- {name} : {description}" per conforming skill, or "(aucun skill pour l'instant)".
std::string catalog(const home::Home& home);

// What a write would store, without writing anything.
std::expected<Preview, common::Error> preview(const home::Home& home, std::string_view name, const WriteOp& op);

// The one writer. `check` runs under the write lock once the new text is known, before anything is
// written; its message is returned unchanged. `author` none is the app.
std::expected<WriteOutcome, common::Error> apply(const home::Home& home, std::string_view name, const WriteOp& op,
                                                 const std::optional<std::string>& author, const Check& check,
                                                 std::int64_t now_ms = home::now_ms());

// Newest first; unreadable entries are skipped (with a warning) by `history` and fail
// `history_strict`.
std::expected<std::vector<HistoryEntry>, common::Error> history(const home::Home& home, std::string_view name);
std::expected<std::vector<HistoryEntry>, common::Error> history_strict(const home::Home& home, std::string_view name);
// The text that the write at `ms` replaced.
std::expected<std::string, common::Error> history_version(const home::Home& home, std::string_view name,
                                                          std::int64_t ms);

// The first free version number from `now_ms` on (neither <ms>.md nor <ms>.json taken).
std::expected<std::int64_t, common::Error> next_history_ms(const home::Home& home, std::string_view name,
                                                           std::int64_t now_ms);
// Keeps the current SKILL.md as .history/<name>/<ms>.md.
std::expected<void, common::Error> archive(const home::Home& home, std::string_view name, std::int64_t ms);

} // namespace dudove::skills
