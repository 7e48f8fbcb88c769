#pragma once
// A session's report card: checked field by field, merged over the stored card on request, and
// kept as reports/<terminal id>.json in the data root, which the app's report watcher reads. This
// module is the format's one writer and its one reader.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::report {

namespace fs = std::filesystem;

// The card's limits: the checks, the tool's schema and its description all read this one table.
struct Limits {
    std::size_t headline = 200;
    std::size_t metrics = 12;
    std::size_t metric_label = 40;
    std::size_t metric_value = 60;
    std::size_t metric_delta = 20;
    std::size_t blockers = 12;
    std::size_t blocker_text = 300;
    std::size_t next = 12;
    std::size_t next_item = 200;
    std::size_t actions = 8;
    std::size_t action_label = 40;
    std::size_t action_prompt = 4000;
    std::size_t widgets = 12;
    int progress_min = 0;
    int progress_max = 100;
    std::size_t term_id = 128;
};
inline constexpr Limits LIMITS{};

inline constexpr std::string_view STATUSES[] = {"working", "waiting", "blocked", "done"};
inline constexpr std::string_view TONES[] = {"neutral", "good", "warn", "bad", "accent"};

struct Metric {
    std::string label, value;
    std::optional<std::string> delta, tone;
    bool operator==(const Metric&) const = default;
};
struct Blocker {
    std::string text;
    std::optional<std::string> tone;
    bool operator==(const Blocker&) const = default;
};
struct Action {
    std::string label, prompt;
    bool operator==(const Action&) const = default;
};

struct Report {
    std::string headline, status;
    std::optional<std::uint8_t> progress;
    std::vector<Metric> metrics;
    std::vector<Blocker> blockers;
    std::vector<std::string> next;
    std::vector<Action> actions;
    std::vector<nlohmann::json> widgets; // objects, kept as given (written with sorted keys)
    bool operator==(const Report&) const = default;
};

struct StoredReport {
    Report card;
    std::uint64_t reported_ms = 0;
    std::optional<std::string> project_id, session_id;
    bool operator==(const StoredReport&) const = default;
};

using Json = nlohmann::json;
template <class T> using Result = std::expected<T, std::string>;

Result<std::string> sanitize_term_id(std::string_view term_id);
Result<std::string> validate_string(const Json& value, std::string_view name, std::size_t min, std::size_t max);
Result<std::string> validate_tone(const Json& value, std::string_view name);
Result<std::vector<Metric>> validate_metrics(const Json& value);
Result<std::vector<Blocker>> validate_blockers(const Json& value);
Result<std::vector<std::string>> validate_next(const Json& value);
Result<std::vector<Action>> validate_actions(const Json& value);
Result<std::vector<Json>> validate_widgets(const Json& value);
Result<Report> validate_and_merge(const Json& args, const std::optional<StoredReport>& previous, bool merge);

// ~/.kestrune/reports; "no home dir" without a home folder.
Result<fs::path> reports_dir();
Result<fs::path> report_path_in(const fs::path& dir, std::string_view term_id);

// The file's bytes: pretty, UTF-8 written raw, no final newline.
std::string to_file(const StoredReport& stored);
// A stored card as the file holds it; none for anything damaged (a repeated key included).
std::optional<StoredReport> parse_stored(std::string_view text);

Result<StoredReport> store_report_in(const fs::path& dir, std::string_view term_id, const Json& args, bool merge,
                                     const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& session_id, std::uint64_t now_ms);
Result<StoredReport> store_report(std::string_view term_id, const Json& args, bool merge,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& session_id);

} // namespace app::report
