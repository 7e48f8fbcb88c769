/*
 * Sets up the process-wide logger and decides, line by line, what goes into it. init opens the log
 * file, prunes old ones, reads KESTRUNE_LOG, then installs the filter and the default spdlog
 * logger, which writes to stderr and to the file. Each write asks enabled, which compares the
 * line's level with the filter's level for its target. The Guard that init returns owns the file's
 * writer, so it must be kept for as long as lines should reach the file.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/storage.hpp"
#include "common/log_files.hpp"
#include "common/text.hpp"

namespace app::log {

namespace fs = std::filesystem;

namespace {

// The Z is a literal letter: it is true only because the formatters below are built with
// pattern_time_type::utc.
constexpr std::string_view LOG_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %l %v";
// %^ and %$ bound the coloured part, here the level alone.
constexpr std::string_view COLOUR_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v";

// Case and outer blanks do not matter. An unknown name gives nothing, which is how parse_filter
// tells a bare target from a level.
std::optional<Level> level_named(std::string_view name) {
    const std::string lower = common::text::ascii_lower(common::text::trim_ascii(name));
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

spdlog::level::level_enum spd(Level level) {
    switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Set once by `init`, read by every line.
std::mutex filter_mu;
// Starts as a default Filter, so a line written before init still has one to be checked against.
std::shared_ptr<const Filter> installed_filter = std::make_shared<Filter>();
std::atomic<bool> installed{false};

// The lock covers only the copy of the pointer. The caller's copy keeps its filter alive even if
// init installs another meanwhile.
std::shared_ptr<const Filter> current_filter() {
    std::lock_guard lock(filter_mu);
    return installed_filter;
}

} // namespace

Level Filter::level_for(std::string_view target) const {
    std::size_t best = 0;
    Level level = fallback;
    for (const auto& [t, l] : targets) {
        // The "::" test makes a target cover whole segments: "kestrune::chat" covers
        // "kestrune::chat::x" but not "kestrune::chatter".
        const bool covers = target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
        // The longest matching target wins whatever its place in the list, and >= lets the later
        // of two equal ones win. With kestrune=warn and kestrune::chat=debug, a line from
        // kestrune::chat gets debug.
        if (covers && t.size() >= best) {
            best = t.size();
            level = l;
        }
    }
    return level;
}

// "warn,kestrune::jsonl=debug" gives a fallback of warn and one target at debug. Empty pieces are
// skipped, but one malformed piece rejects the whole text.
std::optional<Filter> parse_filter(std::string_view directives) {
    Filter filter;
    bool any = false;
    for (std::string_view piece : common::text::split(directives, ',')) {
        piece = common::text::trim_ascii(piece);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(piece)) {
                filter.fallback = *level;
            } else {
                // A bare target enables everything under it.
                const std::string_view target = piece;
                if (target.find_first_of(" []{}") != std::string_view::npos) return std::nullopt;
                filter.targets.emplace_back(std::string(target), Level::trace);
            }
            any = true;
            continue;
        }
        const std::string_view target = common::text::trim_ascii(piece.substr(0, eq));
        const auto level = level_named(piece.substr(eq + 1));
        // Only the first "=" splits, so "a=b=info" is rejected: "b=info" is not a level.
        if (target.empty() || !level || target.find_first_of(" []{}") != std::string_view::npos) return std::nullopt;
        filter.targets.emplace_back(std::string(target), *level);
        any = true;
    }
    if (!any) return std::nullopt;
    return filter;
}

struct Guard::State {
    common::log_files::NonBlocking writer;
};

// The constructor, moves and destructor are defined here because State is complete only in this
// file, and unique_ptr needs that to destroy it.
Guard::Guard(std::unique_ptr<State> state) : state_(std::move(state)) {}
Guard::Guard(Guard&&) noexcept = default;
Guard& Guard::operator=(Guard&&) noexcept = default;
Guard::~Guard() {
    // A Guard that was moved from has no state and nothing to close.
    if (!state_) return;
    // The logger is flushed first, while the writer is still there to take what it hands over.
    if (auto logger = spdlog::default_logger()) logger->flush();
    state_->writer.guard.reset(); // writes out the queue, joins the writer
}

std::pair<std::size_t, std::uintmax_t> prune_old(const fs::path& dir, fs::file_time_type now,
                                                 std::chrono::seconds max_age) {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    const auto cutoff = now - max_age;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".log") continue;
        std::error_code meta;
        if (!fs::exists(fs::status(it->path(), meta)) || meta) continue;
        auto when = fs::last_write_time(it->path(), meta);
        // A file whose age cannot be read counts as new and is kept.
        if (meta) when = now;
        // Only strictly older files go: one exactly max_age old stays.
        if (when >= cutoff) continue;
        std::error_code size_ec;
        // Read before the removal, after which there would be no size left to ask for.
        const auto size = fs::file_size(it->path(), size_ec);
        std::error_code rm;
        if (fs::remove(it->path(), rm) && !rm) {
            ++count;
            if (!size_ec) bytes += size;
        }
    }
    return {count, bytes};
}

std::expected<Guard, std::string> init() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(std::string("home dir"));
    const fs::path dir = *home / ".kestrune" / "logs";
    if (auto made = storage::make_private_dirs(dir); !made) return std::unexpected("create log dir: " + made.error().text);

    auto file = common::log_files::DailyFileSink::open(dir, {"kestrune.", ".log", 7}, spdlog::log_clock::now());
    if (!file) return std::unexpected("build rolling file appender: " + file.error().text);

    // 604'800 seconds is 7 × 86'400, seven days.
    const auto [pruned, pruned_bytes] = prune_old(dir, fs::file_time_type::clock::now(), std::chrono::seconds(604'800));
    // Printed straight to stderr because the logger does not exist yet. The division rounds down,
    // so less than 1'048'576 bytes shows as 0 MB.
    if (pruned > 0)
        std::fprintf(stderr, "[kestrune] pruned %zu old log file(s) (%ju MB)\n", pruned, pruned_bytes / 1'048'576);

    auto writer = common::log_files::non_blocking(*file, "kestrune");
    (*file)->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(LOG_PATTERN), spdlog::pattern_time_type::utc));

    Filter filter;
    if (const char* var = std::getenv("KESTRUNE_LOG"))
        if (auto parsed = parse_filter(var)) filter = std::move(*parsed);

    // The exchange lets one call through, even among several threads; a later one gets the error
    // and the logger already installed stays in place.
    if (installed.exchange(true)) return std::unexpected(std::string("failed to set global default subscriber"));

    const char* no_color = std::getenv("NO_COLOR");
    std::shared_ptr<spdlog::sinks::sink> err;
    // An empty NO_COLOR counts as unset.
    if (no_color && *no_color) {
        err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(LOG_PATTERN), spdlog::pattern_time_type::utc));
    } else {
        auto colour = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        colour->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(COLOUR_PATTERN), spdlog::pattern_time_type::utc));
        err = colour;
    }
    auto logger = std::make_shared<spdlog::logger>("kestrune", spdlog::sinks_init_list{err, writer.logger->sinks().front()});
    // Replaces spdlog's default handler, which would print logging errors to stderr.
    logger->set_error_handler([](const std::string&) {});
    // The logger lets through the lowest level any directive asks for; each line checks its own.
    Level lowest = filter.fallback;
    // Relies on Level running from trace up to off. With "warn,kestrune::jsonl=debug" the logger
    // is set to debug; at warn it would drop the debug lines that enabled lets through.
    for (const auto& [_, l] : filter.targets) lowest = std::min(lowest, l);
    logger->set_level(spd(lowest));
    logger->flush_on(spdlog::level::err);
    {
        // The filter goes in before the logger, so the first line through the new logger already
        // meets the parsed levels.
        std::lock_guard lock(filter_mu);
        installed_filter = std::make_shared<Filter>(std::move(filter));
    }
    spdlog::set_default_logger(logger);
    info("kestrune::boot", "logging initialized", {{"path", dir.native()}});
    return Guard(std::make_unique<Guard::State>(Guard::State{std::move(writer)}));
}

bool enabled(Level level, std::string_view target) {
    // off is the highest level, so without this test a line marked off would pass every filter.
    if (level == Level::off) return false;
    return level >= current_filter()->level_for(target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<common::log::Field> fields) {
    // Checked first, so a line that is filtered out costs no formatting.
    if (!enabled(level, target)) return;
    auto logger = spdlog::default_logger();
    if (!logger) return;
    // The message is an argument, not the format string, so braces in it are printed as they are.
    logger->log(spd(level), "{}: {}", target, common::log::line(message, fields));
}

} // namespace app::log
