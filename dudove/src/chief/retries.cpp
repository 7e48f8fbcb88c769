/*
 * Keeps the file of asks that wait for the app's watcher: `retry_request` adds one and hands back
 * its `n`, and `retry_done` takes it out by that `n`. Both load the whole list, edit it in memory
 * and write it back while holding `LOCK`, so two callers in this process cannot lose each other's
 * change. `retry_requests` takes no lock, which lets both call it under theirs. `retry_from` and
 * `retry_json` are the two directions of one record and must agree on its keys.
 */
#include "chief/retries.hpp"

#include <algorithm>
#include <mutex>

#include "base/outside_text.hpp"
#include "chief/mail.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"

namespace dudove::chief::mail {

namespace {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

constexpr std::size_t ASKER_CHARS = 60;

// 1 to 64 ASCII letters, digits, "-" and "_": it may end up in a route path.
bool safe_identifier(std::string_view text) {
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::expected<RetryRequest, std::string> retry_from(const Json& value) {
    namespace json = common::json;
    if (!value.is_object()) return std::unexpected(std::string("objet JSON attendu"));
    RetryRequest r;
    // The pairs tie each JSON key to the member it fills, so the first key that fails to read ends
    // the parse with its own error and no partly filled record gets out.
    for (auto [key, field] : {std::pair{"n", &r.n}, {"machine", &r.machine}, {"id", &r.id}, {"by", &r.by}}) {
        auto text = json::get_string(value, key);
        if (!text) return std::unexpected(text.error());
        *field = std::move(*text);
    }
    auto ms = json::get_int(value, "ms");
    if (!ms) return std::unexpected(ms.error());
    r.ms = *ms;
    return r;
}

} // namespace

Ordered retry_json(const RetryRequest& r) {
    Ordered o = Ordered::object();
    o["n"] = r.n;
    o["machine"] = r.machine;
    o["id"] = r.id;
    o["by"] = r.by;
    o["ms"] = r.ms;
    return o;
}

std::expected<std::vector<RetryRequest>, common::Error> retry_requests(const home::Home& home) {
    return read_records(home.root / RETRIES_FILE, retry_from);
}

std::expected<std::string, common::Error> retry_request(const home::Home& home, std::string_view machine,
                                                        std::string_view id, std::string_view asker,
                                                        std::int64_t now_ms) {
    // Checked before the lock and the file are touched, so a refused name costs no read or write.
    if (!safe_identifier(machine) || !safe_identifier(id))
        return std::unexpected(
            common::Error::invalid("machine et id : identifiants attendus (lettres, chiffres, - et _)"));
    const std::string by = base::outside_text::clean_line(asker, ASKER_CHARS);
    std::expected<std::string, common::Error> result;
    {
        std::lock_guard lock(LOCK);
        auto asks = retry_requests(home);
        if (!asks) return std::unexpected(asks.error());
        // Looked for before the limit is tested: with 100 asks waiting, a repeat of one of them
        // still gets its `n`. The waiting ask keeps its first `by` and `ms`.
        auto waiting = std::find_if(asks->begin(), asks->end(),
                                    [&](const RetryRequest& r) { return r.machine == machine && r.id == id; });
        if (waiting != asks->end()) {
            result = waiting->n;
        } else if (asks->size() >= MAX_RETRIES) {
            result = std::unexpected(common::Error::too_many("trop de relances en attente"));
        } else {
            asks->push_back(RetryRequest{common::uuid::hex(8), std::string(machine), std::string(id), by, now_ms});
            result = asks->back().n;
        }
        // Written back in every case: a failed write outranks the answer.
        if (auto written = write_records(home.root / RETRIES_FILE, *asks, retry_json); !written)
            return std::unexpected(written.error());
    }
    if (result)
        log::info("chief: relance demandée, en attente du veilleur",
                  {{"machine", machine}, {"id", id}, {"n", *result}, {"by", by}});
    return result;
}

std::expected<bool, common::Error> retry_done(const home::Home& home, std::string_view n) {
    bool gone = false;
    {
        std::lock_guard lock(LOCK);
        auto asks = retry_requests(home);
        if (!asks) return std::unexpected(asks.error());
        // An `n` that is already gone is no error: the list is written back as it was and the
        // answer is false.
        gone = std::erase_if(*asks, [&](const RetryRequest& r) { return r.n == n; }) > 0;
        if (auto written = write_records(home.root / RETRIES_FILE, *asks, retry_json); !written)
            return std::unexpected(written.error());
    }
    log::info("chief: relance retirée de la file du veilleur", {{"n", n}, {"gone", gone}});
    return gone;
}

} // namespace dudove::chief::mail
