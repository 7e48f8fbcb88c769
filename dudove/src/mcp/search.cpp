/*
 * Searches the agent's message index, or scrolls around one message, and formats the hits as
 * quoted blocks. search_tool takes the process-wide index from shared_index, then run_search or
 * run_scroll reads the arguments, queries it for the agent and passes the hits to quote_hits.
 * Finding nothing is a normal answer for a search but an error for a scroll, which was asked about
 * one given message.
 */
#include "mcp/search.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/redact.hpp"
#include "base/outside_text.hpp"

namespace dudove::mcp {

namespace fs = std::filesystem;
using common::json::Json;

namespace {

constexpr std::size_t DEFAULT_LIMIT = 10;
constexpr std::size_t DEFAULT_AROUND = 5;

// A signed 64-bit integer; a fraction, a string or a number beyond the range is none.
std::optional<std::int64_t> int64_of(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The JSON library can hold an integer as unsigned, so the bound is tested before the cast:
    // 9223372036854775807 passes, 9223372036854775808 gives none.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    return value.get<std::int64_t>();
}

// A count argument: a non-negative integer, else the default (the index bounds it).
std::size_t count_of(const Json& args, std::string_view key, std::size_t fallback) {
    // A bad count does not fail the call: -3, 2.5 or "4" give the fallback, while 0 is kept as
    // given.
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
    const auto n = it->get<std::int64_t>();
    return n < 0 ? fallback : static_cast<std::size_t>(n);
}

TextOutcome run_search(index::Index& index, std::string_view agent, std::string_view tool, const Json& args) {
    auto query = arg(args, "query");
    if (!query) return std::unexpected(query.error());
    auto hits = index.search(*query, agent, count_of(args, "limit", DEFAULT_LIMIT));
    if (!hits) return std::unexpected(hits.error());
    common::log::info("mcp: recherche", {{"agent", agent}, {"tool", tool}, {"hits", hits->size()}});
    if (hits->empty()) return std::string("aucun résultat");
    return quote_hits(*hits);
}

TextOutcome run_scroll(index::Index& index, std::string_view agent, std::string_view tool, const Json& args) {
    std::optional<std::int64_t> id;
    // A missing id and one of the wrong type both leave the optional empty, so they get the same
    // refusal.
    if (args.is_object())
        if (auto it = args.find("id"); it != args.end()) id = int64_of(*it);
    if (!id) return std::unexpected(std::string("argument manquant: id"));
    auto hits = index.scroll(agent, *id, count_of(args, "before", DEFAULT_AROUND),
                             count_of(args, "after", DEFAULT_AROUND));
    if (!hits) return std::unexpected(hits.error());
    if (hits->empty()) return std::unexpected(fmt::format("message {} introuvable", *id));
    common::log::info("mcp: recherche", {{"agent", agent}, {"tool", tool}, {"hits", hits->size()}});
    return quote_hits(*hits);
}

} // namespace

std::shared_ptr<index::Index> shared_index(const fs::path& home_root) {
    static std::mutex mu;
    static std::map<fs::path, std::shared_ptr<index::Index>> opened;
    const fs::path path = home_root / "state.db";
    // The lock covers both the lookup and the opening, so two threads asking for the same path
    // share one index and do not open two.
    std::lock_guard lock(mu);
    std::shared_ptr<index::Index>& entry = opened[path];
    // A null entry means a first call for this path. When a degraded index is replaced, callers
    // still holding the old pointer keep that object alive until they drop it.
    if (!entry || entry->degraded()) {
        entry = index::Index::open(path);
        common::log::debug("mcp: index de recherche ouvert", {{"available", !entry->degraded()}});
    }
    return entry;
}

TextOutcome search_tool(const fs::path& home_root, std::string_view agent, std::string_view tool, const Json& args) {
    // Holding the shared pointer for the whole call keeps the index alive even if another thread
    // replaces the map entry meanwhile.
    std::shared_ptr<index::Index> index = shared_index(home_root);
    if (tool == "session_search") return run_search(*index, agent, tool, args);
    return run_scroll(*index, agent, tool, args);
}

std::string quote_hits(const std::vector<index::Hit>& hits) {
    std::string out;
    for (const index::Hit& hit : hits) {
        if (!out.empty()) out += "\n\n";
        // The index masked the text already; masking again costs little and keeps the promise here.
        out += fmt::format("#{} · {} · {} ({})\n{}", hit.id, date_label(hit.ms), hit.role, hit.source,
                           base::outside_text::quote_body(common::redact::redact(hit.text)));
    }
    return out;
}

std::string date_label(std::int64_t ms) { return date_label(ms, clock::Local()); }

std::string date_label(std::int64_t ms, const clock::Tz& tz) {
    const clock::Civil c = clock::to_civil(ms, tz);
    // Zero padding keeps the width fixed: 9 March 2025 at 7:05 reads "2025-03-09 07:05".
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

} // namespace dudove::mcp
