#pragma once
// Project icons: an image among the project's own files (sent as a data URI), else an emoji the
// AI chose once for the project, else nothing (the front end draws a letter avatar). The icon
// cache lives in ~/.kestrune/project-icons.json; the per-launch sets and the image memo only in
// memory. Lock order: the write lock, then the state lock; no file is touched under the latter.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "base/ai_oneshot.hpp"
#include "base/state.hpp"
#include "common/clock.hpp"
#include "shell/bridge.hpp"

namespace app::workspace::icons {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_ICON_BYTES = 524'288;
inline constexpr std::size_t SNIFF_BYTES = 4096;
inline constexpr std::uint32_t SMALL_PX = 64;
inline constexpr std::string_view UPDATED_EVENT = "project-icon-updated";

enum class ImageKind { Svg, Png, Jpeg, Ico, Webp };
std::string_view media_type(ImageKind kind);
std::string_view kind_name(ImageKind kind);

// The format of a file's first bytes; `svg_name` when its name ends in ".svg".
std::optional<ImageKind> sniff(std::string_view head, bool svg_name);
// The largest side among the first 64 entries of an ICO directory (a side of 0 means 256).
std::uint32_t ico_largest(std::string_view head);

struct Candidate {
    fs::path path; // canonical
    std::string rel;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
    ImageKind kind = ImageKind::Png;
    std::uint32_t px = UINT32_MAX;
};

// The relative paths tried, in order, under the canonical project folder.
std::vector<std::string> candidate_list(const fs::path& root);
std::optional<Candidate> check_candidate(const fs::path& root, const std::string& rel);
// The first candidate that passes; a small one gives way to a later larger image of its folder.
std::optional<Candidate> detect(const fs::path& root);

// The answer as the emoji to store, or nothing when it is not one emoji.
std::optional<std::string> validate_emoji(std::string_view answer);
// The context of the AI request from the project's package.json and README, at most 2000 bytes.
std::string gather_context(const fs::path& root);
std::string emoji_prompt(std::string_view name, std::string_view context);

enum class IconSource { file, ai, none };

struct IconCacheEntry {
    IconSource source = IconSource::none;
    std::optional<std::string> path = {};
    std::optional<std::uint64_t> mtime_ms = {}, size = {};
    std::optional<std::string> emoji = {};
    std::uint64_t checked_ms = 0;
    std::optional<std::uint64_t> ai_asked_ms = {};

    bool operator==(const IconCacheEntry&) const = default;
};

nlohmann::ordered_json to_json(const IconCacheEntry& e);
std::expected<IconCacheEntry, common::Error> entry_from_json(const nlohmann::ordered_json& o);

// Pushes "project-icon-updated" for a project id.
using Announcer = std::function<void(const std::string& project_id)>;
// Queues a one-shot AI job: "queued" or "not queued: {why}"; `done` runs at most once.
using Submit = std::function<std::string(std::string key, std::string prompt, ai_oneshot::OneShotQueue::Done done)>;

class IconService : public std::enable_shared_from_this<IconService> {
public:
    IconService(fs::path cache_file, Submit submit, const common::Clock& clock = common::SystemClock::instance())
        : file_(std::move(cache_file)), submit_(std::move(submit)), clock_(clock) {}

    // The process-wide service over the data root and the one-shot queue, made on first use.
    static std::expected<std::shared_ptr<IconService>, common::Error> global();

    void ensure_loaded();
    void persist();
    // The answer for one project: {"kind":"image"|"emoji"|"none", …}.
    nlohmann::ordered_json resolve(const state::Project& project, const Announcer& announce);
    void ask_ai(const state::Project& project, const Announcer& announce);
    void on_answer(const std::string& id, ai_oneshot::RunResult answer, const Announcer& announce);
    std::optional<std::string> image(const Candidate& c);

    std::map<std::string, IconCacheEntry> cache() const;

private:
    std::uint64_t now() const;

    const fs::path file_;
    const Submit submit_;
    const common::Clock& clock_;

    std::mutex write_mu_;
    mutable std::mutex mu_;
    bool loaded_ = false;
    std::map<std::string, IconCacheEntry> cache_;
    std::set<std::string> detected_, asked_;
    struct Memo {
        std::string uri;
        std::uint64_t size = 0, mtime_ms = 0;
    };
    std::map<std::string, Memo> memo_;
};

shell::Outcome project_icon(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::workspace::icons
