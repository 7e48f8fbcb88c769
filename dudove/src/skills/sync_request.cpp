#include "skills/sync_request.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/stamp.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "base/outside_text.hpp"

namespace dudove::skills::sync_request {

namespace {

namespace fs = std::filesystem;
namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

constexpr std::size_t REASON_MAX = 200;

std::mutex FILE_MU;
std::mutex WARNED_MU; // taken under FILE_MU, never the other way round
std::vector<fs::path> WARNED;

// The state last read from each file, with the file's stamp at that read: GET /status asks for
// it on every request, and the file only changes when a request or a hand edit rewrites it.
struct Known {
    std::expected<std::optional<common::stamp::Stamp>, int> stamp;
    State state;
};
std::shared_mutex KNOWN_MU;
std::map<fs::path, Known> KNOWN;

fs::path file_of(const home::Home& home) { return home.root / "skills-sync.json"; }

std::expected<State, std::string> parse_state(std::string_view text) {
    auto doc = common::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("objet JSON attendu"));
    State s;
    if (auto r = doc->find("request"); r != doc->end() && !r->is_null()) {
        if (!r->is_object()) return std::unexpected(std::string("invalid type for field `request`: expected an object"));
        auto id = common::json::get_string(*r, "id");
        if (!id) return std::unexpected(id.error());
        auto at = common::json::get_int(*r, "at_ms");
        if (!at) return std::unexpected(at.error());
        auto agent = common::json::get_string(*r, "agent");
        if (!agent) return std::unexpected(agent.error());
        auto reason = common::json::get_string(*r, "reason");
        if (!reason) return std::unexpected(reason.error());
        s.request = Request{std::move(*id), *at, std::move(*agent), std::move(*reason)};
    }
    auto last = common::json::get_opt_int(*doc, "last_done_ms");
    if (!last) return std::unexpected(last.error());
    s.last_done_ms = *last;
    return s;
}

// FILE_MU held.
State load(const home::Home& home) {
    const fs::path path = file_of(home);
    auto bytes = common::file::read_if_exists(path);
    if (!bytes) {
        warn_once(path, "skills-sync.json illisible : traité comme vide", common::errno_text(bytes.error()));
        return {};
    }
    if (!*bytes) {
        clear_warned(path);
        return {};
    }
    auto parsed = parse_state(**bytes);
    if (!parsed) {
        warn_once(path, "skills-sync.json corrompu : traité comme vide", parsed.error());
        return {};
    }
    clear_warned(path);
    return std::move(*parsed);
}

// FILE_MU held.
std::expected<void, std::string> save(const home::Home& home, const State& s) {
    const fs::path path = file_of(home);
    auto written = home::write_private_via(path, home.root / "skills-sync.json.tmp", common::json::pretty(s.to_json()));
    if (written) clear_warned(path);
    return written;
}

std::string fresh_id() {
    std::string hex;
    for (char c : common::uuid::v4())
        if (c != '-' && hex.size() < 16) hex.push_back(c);
    return hex;
}

} // namespace

Ordered State::to_json() const {
    Ordered o = Ordered::object();
    if (request) {
        Ordered r = Ordered::object();
        r["id"] = request->id;
        r["at_ms"] = request->at_ms;
        r["agent"] = request->agent;
        r["reason"] = request->reason;
        o["request"] = std::move(r);
    } else {
        o["request"] = nullptr;
    }
    o["last_done_ms"] = last_done_ms ? Ordered(*last_done_ms) : Ordered(nullptr);
    return o;
}

State state(const home::Home& home) {
    const fs::path path = file_of(home);
    const auto stamp = common::stamp::of(path);
    {
        std::shared_lock lock(KNOWN_MU);
        if (auto it = KNOWN.find(path); it != KNOWN.end() && it->second.stamp == stamp) return it->second.state;
    }
    State s;
    {
        std::lock_guard lock(FILE_MU);
        s = load(home);
    }
    // Taken before the read: a change made meanwhile shows in the next stamp.
    if (common::stamp::settled(stamp, std::chrono::system_clock::now())) {
        std::lock_guard lock(KNOWN_MU);
        KNOWN.insert_or_assign(path, Known{stamp, s});
    }
    return s;
}

std::expected<State, common::Error> request(const home::Home& home, std::string_view agent, std::string_view reason,
                                            std::int64_t now_ms) {
    std::lock_guard lock(FILE_MU);
    State s = load(home);
    const bool replaced = s.request.has_value();
    s.request = Request{fresh_id(), now_ms, std::string(agent), sanitize_reason(reason)};
    if (auto saved = save(home, s); !saved) return std::unexpected(common::Error::io(std::move(saved.error())));
    log::info("synchro des skills demandée", {{"agent", agent}, {"id", s.request->id}, {"replaced", replaced}});
    log::debug("raison de la demande de synchro", {{"agent", agent}, {"reason", common::redact::redact(s.request->reason)}});
    return s;
}

std::expected<bool, common::Error> done(const home::Home& home, std::string_view id, std::int64_t now_ms) {
    std::lock_guard lock(FILE_MU);
    State s = load(home);
    if (!s.request || s.request->id != id) {
        log::info("acquittement de synchro ignoré : id périmé ou absent");
        return false;
    }
    s.request.reset();
    s.last_done_ms = now_ms;
    if (auto saved = save(home, s); !saved) return std::unexpected(common::Error::io(std::move(saved.error())));
    log::info("demande de synchro acquittée", {{"id", id}});
    return true;
}

std::string sanitize_reason(std::string_view text) {
    std::string kept;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || base::outside_text::is_invisible(c))
            continue;
        common::text::append_utf8(kept, c);
    }
    const std::string_view cut = common::text::take_scalars(common::text::trim(kept), REASON_MAX);
    return std::string(common::text::trim(cut));
}

void warn_once(const fs::path& path, std::string_view message, std::string_view error) {
    std::lock_guard lock(WARNED_MU);
    if (std::ranges::find(WARNED, path) != WARNED.end()) {
        log::debug(message, {{"error", error}});
        return;
    }
    WARNED.push_back(path);
    log::warn(message, {{"error", error}});
}

void clear_warned(const fs::path& path) {
    std::lock_guard lock(WARNED_MU);
    std::erase(WARNED, path);
}

} // namespace dudove::skills::sync_request
