#include "tasks/ledger.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "store/store.hpp"

namespace dudove::proactive {

std::expected<Priority, common::Error> parse_priority(std::optional<std::string_view> text) {
    if (!text) return Priority::Normal;
    const std::string word = common::text::to_lower(common::text::trim(*text));
    if (word == "normal" || word == "normale") return Priority::Normal;
    if (word == "urgent" || word == "urgente") return Priority::Urgent;
    return std::unexpected(common::Error::invalid("priorite : normale ou urgente"));
}

} // namespace dudove::proactive

namespace dudove::proactive::ledger {

namespace json = common::json;
namespace log = common::log;

namespace {

constexpr std::int64_t DAY_S = 86'400;

std::uint32_t owner_hour(std::int64_t now_ms, const clock::Tz& tz) {
    const std::int64_t local = clock::floor_div(now_ms, 1000) + tz.offset_s(now_ms);
    return static_cast<std::uint32_t>(clock::floor_mod(local, DAY_S) / 3600);
}

bool quiet(std::uint32_t hour) { return hour < 8 || hour >= 22; }

// A key of the file, when present, must have exactly its type: null is no default.
template <class T>
std::expected<void, std::string> field(const json::Json& obj, std::string_view key, T& out);

template <>
std::expected<void, std::string> field(const json::Json& obj, std::string_view key, std::uint32_t& out) {
    if (!obj.contains(key)) return {};
    auto n = json::get_int(obj, key, 0, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    out = static_cast<std::uint32_t>(*n);
    return {};
}

template <>
std::expected<void, std::string> field(const json::Json& obj, std::string_view key, std::string& out) {
    if (!obj.contains(key)) return {};
    auto s = json::get_string(obj, key);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

std::expected<const json::Json*, std::string> array_field(const json::Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (!it->is_array()) return std::unexpected(fmt::format("invalid type for field `{}`: expected an array", key));
    return &*it;
}

} // namespace

std::string day_key(std::int64_t ms, const clock::Tz& tz) {
    const std::int64_t local = clock::floor_div(ms, 1000) + tz.offset_s(ms);
    const clock::Date d = clock::civil_from_days(clock::floor_div(local, DAY_S));
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

void Ledger::roll(std::int64_t now_ms, const clock::Tz& tz) {
    const std::string today = day_key(now_ms, tz);
    // Byte order: a zone moved west across midnight gives an earlier key, which resets nothing.
    if (today > day) {
        day = today;
        fires = updates = urgent = asks = 0;
        peer.clear();
    }
    std::erase_if(refusals, [&](const Refusal& r) { return r.until_ms <= now_ms; });
}

namespace {

constexpr common::NameTable<HoldReason, 2> HOLD_REASONS{{
    {HoldReason::quiet, "quiet"},
    {HoldReason::cap, "cap"},
}};

} // namespace

std::string_view name(HoldReason reason) { return common::name_in(HOLD_REASONS, reason); }

std::optional<HoldReason> hold_reason_named(std::string_view text) { return common::named_in(HOLD_REASONS, text); }

Verdict Ledger::admit_update(std::string_view name, std::string_view text, bool is_urgent, std::int64_t now_ms,
                             const clock::Tz& tz) {
    if (is_urgent && urgent == 0) {
        urgent = 1;
        log::debug("point urgent envoyé", {{"urgent", urgent}});
        return {Verdict::Kind::Send, fmt::format("🚨 **Urgent — {}**\n\n{}", name, text)};
    }
    if (quiet(owner_hour(now_ms, tz))) {
        push_digest(now_ms, text);
        log::debug("point mis de côté (heures calmes)", {{"waiting", digest.size()}});
        return {Verdict::Kind::Hold, {}, HoldReason::quiet};
    }
    if (updates >= MAX_UPDATES) {
        push_digest(now_ms, text);
        log::debug("point mis de côté (plafond du jour)", {{"waiting", digest.size()}});
        return {Verdict::Kind::Hold, {}, HoldReason::cap};
    }
    ++updates;
    log::debug("point envoyé", {{"updates", updates}, {"waiting", digest.size()}});
    if (digest.empty()) return {Verdict::Kind::Send, fmt::format("📌 **Point de {}**\n\n{}", name, text)};
    const std::string grouped = drain_digest(name, tz);
    return {Verdict::Kind::Send, fmt::format("{}\n\n— {} (maintenant) : {}", grouped, clock::hhmm(now_ms, tz), text)};
}

void Ledger::push_digest(std::int64_t now_ms, std::string_view text) {
    digest.push_back({now_ms, std::string(text)});
    while (digest.size() > MAX_DIGEST) {
        digest.erase(digest.begin());
        if (digest_dropped != std::numeric_limits<std::uint32_t>::max()) ++digest_dropped;
    }
}

std::string Ledger::drain_digest(std::string_view name, const clock::Tz& tz) {
    std::string out = fmt::format("📌 **Points regroupés de {}** ({})", name, digest.size());
    for (const DigestItem& item : digest) out += fmt::format("\n\n— {} : {}", clock::hhmm(item.ms, tz), item.text);
    if (digest_dropped != 0) out += fmt::format("\n\n(+{} points plus anciens non repris)", digest_dropped);
    digest.clear();
    digest_dropped = 0;
    return out;
}

std::optional<std::string> Ledger::take_flush(std::string_view name, std::int64_t now_ms, const clock::Tz& tz) {
    if (digest.empty() || updates >= MAX_UPDATES || quiet(owner_hour(now_ms, tz))) return std::nullopt;
    ++updates;
    log::debug("points regroupés envoyés", {{"items", digest.size()}, {"dropped", digest_dropped}});
    return drain_digest(name, tz);
}

bool Ledger::take_daily_wake() {
    if (urgent != 0) return false;
    urgent = 1;
    return true;
}

bool Ledger::count_peer_send(std::string_view target) {
    std::uint32_t& n = peer[std::string(target)];
    if (n >= MAX_PEER) return false;
    ++n;
    return true;
}

json::Ordered Ledger::to_json() const {
    json::Ordered o;
    o["day"] = day;
    o["fires"] = fires;
    o["updates"] = updates;
    o["urgent"] = urgent;
    o["asks"] = asks;
    o["digest"] = json::Ordered::array();
    for (const auto& item : digest) o["digest"].push_back(json::Ordered{{"ms", item.ms}, {"text", item.text}});
    o["digest_dropped"] = digest_dropped;
    o["refusals"] = json::Ordered::array();
    for (const auto& r : refusals)
        o["refusals"].push_back(json::Ordered{{"target", r.target}, {"until_ms", r.until_ms}});
    o["secrets_pending"] = secrets_pending;
    if (!peer.empty()) {
        json::Ordered p = json::Ordered::object();
        for (const auto& [k, v] : peer) p[k] = v;
        o["peer"] = std::move(p);
    }
    return o;
}

std::expected<Ledger, Error> Ledger::parse(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(Error::unreadable(doc.error()));
    if (!doc->is_object()) return std::unexpected(Error::unreadable("invalid type: expected an object"));
    const json::Json& o = *doc;
    Ledger l;
    using Counter = std::pair<std::string_view, std::uint32_t*>;
    for (auto [key, out] : std::initializer_list<Counter>{{"fires", &l.fires},
                                                          {"updates", &l.updates},
                                                          {"urgent", &l.urgent},
                                                          {"asks", &l.asks},
                                                          {"digest_dropped", &l.digest_dropped}})
        if (auto ok = field(o, key, *out); !ok) return std::unexpected(Error::unreadable(ok.error()));
    if (auto ok = field(o, "day", l.day); !ok) return std::unexpected(Error::unreadable(ok.error()));

    auto digest = array_field(o, "digest");
    if (!digest) return std::unexpected(Error::unreadable(digest.error()));
    for (const auto& item : *digest ? **digest : json::Json::array()) {
        if (!item.is_object())
            return std::unexpected(Error::unreadable("invalid type for a digest item: expected an object"));
        auto ms = json::get_int(item, "ms");
        if (!ms) return std::unexpected(Error::unreadable(ms.error()));
        auto t = json::get_string(item, "text");
        if (!t) return std::unexpected(Error::unreadable(t.error()));
        l.digest.push_back({*ms, std::move(*t)});
    }
    auto refusals = array_field(o, "refusals");
    if (!refusals) return std::unexpected(Error::unreadable(refusals.error()));
    for (const auto& item : *refusals ? **refusals : json::Json::array()) {
        if (!item.is_object())
            return std::unexpected(Error::unreadable("invalid type for a refusal: expected an object"));
        auto target = json::get_string(item, "target");
        if (!target) return std::unexpected(Error::unreadable(target.error()));
        auto until = json::get_int(item, "until_ms");
        if (!until) return std::unexpected(Error::unreadable(until.error()));
        l.refusals.push_back({std::move(*target), *until});
    }
    auto secrets = array_field(o, "secrets_pending");
    if (!secrets) return std::unexpected(Error::unreadable(secrets.error()));
    for (const auto& item : *secrets ? **secrets : json::Json::array()) {
        if (!item.is_string())
            return std::unexpected(Error::unreadable("invalid type for field `secrets_pending`: expected strings"));
        l.secrets_pending.push_back(item.get<std::string>());
    }
    if (auto it = o.find("peer"); it != o.end()) {
        if (!it->is_object())
            return std::unexpected(Error::unreadable("invalid type for field `peer`: expected an object"));
        for (const auto& [k, v] : it->items()) {
            std::uint32_t n = 0;
            if (auto ok = field(*it, k, n); !ok) return std::unexpected(Error::unreadable(ok.error()));
            l.peer[k] = n;
        }
    }
    return l;
}

std::filesystem::path path(const home::Home& home, std::string_view agent) {
    return home.agent_dir(agent) / "proactive.json";
}

std::expected<Ledger, Error> load(const home::Home& home, std::string_view agent) {
    if (auto rec = store::get(home, agent); !rec) return std::unexpected(rec.error());
    auto bytes = common::file::read_if_exists(path(home, agent));
    std::expected<Ledger, Error> parsed;
    if (!bytes) parsed = std::unexpected(Error::unreadable(common::errno_text(bytes.error())));
    else if (!*bytes) return Ledger{};
    else parsed = Ledger::parse(**bytes);
    if (parsed) return std::move(*parsed);
    log::warn("proactive.json illisible — jamais réécrit", {{"agent", agent}, {"error", parsed.error().text}});
    return std::unexpected(Error::unreadable(fmt::format("proactive.json de {} illisible : {}", agent, parsed.error())));
}

std::expected<Ledger, Error> read(const home::Home& home, std::string_view agent, std::int64_t now_ms,
                                  const clock::Tz& tz) {
    std::lock_guard guard(detail::lock());
    auto l = load(home, agent);
    if (l) l->roll(now_ms, tz);
    return l;
}

namespace detail {

std::mutex& lock() {
    static std::mutex mu;
    return mu;
}

std::expected<void, Error> store(const home::Home& home, std::string_view agent, const Ledger& ledger) {
    const auto target = path(home, agent);
    const auto tmp = home.agent_dir(agent) / "proactive.json.tmp";
    if (auto ok = home::write_private_via(target, tmp, json::pretty(ledger.to_json())); !ok)
        return std::unexpected(Error::io(ok.error()));
    log::info("registre proactif écrit", {{"agent", agent},
                                           {"day", ledger.day},
                                           {"fires", ledger.fires},
                                           {"updates", ledger.updates},
                                           {"urgent", ledger.urgent},
                                           {"asks", ledger.asks},
                                           {"waiting", ledger.digest.size()},
                                           {"refusals", ledger.refusals.size()}});
    return {};
}

} // namespace detail

} // namespace dudove::proactive::ledger
