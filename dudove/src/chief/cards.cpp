/*
 * Keeps the owner's decision on each filed request as a record in one JSON file, from posting to
 * spending. A card is posted undecided, takes one answer, is listed for carrying until marked
 * done, and an accepted one can be spent once as proof. Everything that changes cards goes through
 * one helper that holds the lock across read, change and write, while the listing and the quota
 * check read without it. A request is found by machine and id, and its fingerprint ties the answer
 * to the content the owner saw. Carrying and spending are separate flags, so neither waits for the
 * other.
 */
#include "chief/cards.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "chief/kind.hpp"
#include "chief/mail.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"
#include "base/outside_text.hpp"

namespace dudove::chief::mail {

namespace {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

// A request that is not an object, a missing key and a value of another type all give the
// fallback, so callers can pass unchecked input.
std::string string_or(const Json& request, const char* key, std::string_view fallback) {
    if (!request.is_object()) return std::string(fallback);
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Another agent's words: secrets masked, every line framed as data.
std::string framed(const Json& request, const char* key) {
    // Masking comes before quoting, so the redactor sees the text as filed and not with quote
    // marks inside it.
    return base::outside_text::quote_body(common::redact::redact(string_or(request, key, "?")));
}

// Under the lock: read the cards, change them, write them back whatever the change did.
template <class Change>
auto change_request_cards(const home::Home& home, Change change)
    -> std::expected<std::invoke_result_t<Change, std::vector<Card>&>, common::Error> {
    // Held until the write ends: two callers that read the same list would otherwise each write
    // back their own version, and the later write would lose the earlier change.
    std::lock_guard lock(LOCK);
    auto cards = read_cards(home);
    if (!cards) return std::unexpected(cards.error());
    auto result = change(*cards);
    // The result is handed out only after a successful write. A caller told "decided" or "spent"
    // can therefore rely on the file saying so; on failure the changed list is dropped with the
    // error.
    if (auto written = write_records(home.root / CARDS_FILE, *cards, card_json); !written)
        return std::unexpected(written.error());
    return result;
}

} // namespace

// The three identifying strings are required, and a value the getters reject fails the whole card
// with their message. Optional fields that come back empty take defaults: an empty fingerprint,
// false flags, time 0.
std::expected<Card, common::Error> card_from(const Json& value) {
    namespace json = common::json;
    if (!value.is_object()) return std::unexpected(common::Error::invalid("objet JSON attendu"));
    Card c;
    auto card = json::get_string(value, "card");
    if (!card) return std::unexpected(common::Error::invalid(std::move(card.error())));
    auto machine = json::get_string(value, "machine");
    if (!machine) return std::unexpected(common::Error::invalid(std::move(machine.error())));
    auto id = json::get_string(value, "id");
    if (!id) return std::unexpected(common::Error::invalid(std::move(id.error())));
    auto fp = json::get_opt_string(value, "fp");
    if (!fp) return std::unexpected(common::Error::invalid(std::move(fp.error())));
    auto accept = json::get_opt_bool(value, "accept");
    if (!accept) return std::unexpected(common::Error::invalid(std::move(accept.error())));
    auto done = json::get_opt_bool(value, "done");
    if (!done) return std::unexpected(common::Error::invalid(std::move(done.error())));
    auto used = json::get_opt_bool(value, "used");
    if (!used) return std::unexpected(common::Error::invalid(std::move(used.error())));
    auto at = json::get_opt_int(value, "at_ms");
    if (!at) return std::unexpected(common::Error::invalid(std::move(at.error())));
    c.card = std::move(*card);
    c.machine = std::move(*machine);
    c.id = std::move(*id);
    c.fp = fp->value_or("");
    // Copied as an optional, without a default: none means undecided and must stay distinct from
    // false, which is a refusal.
    c.accept = *accept;
    c.done = done->value_or(false);
    c.used = used->value_or(false);
    c.at_ms = at->value_or(0);
    return c;
}

Ordered card_json(const Card& c) {
    Ordered o = Ordered::object();
    o["card"] = c.card;
    o["machine"] = c.machine;
    o["id"] = c.id;
    o["fp"] = c.fp;
    o["accept"] = c.accept ? Ordered(*c.accept) : Ordered(nullptr);
    o["done"] = c.done;
    o["used"] = c.used;
    o["at_ms"] = c.at_ms;
    return o;
}

std::expected<std::vector<Card>, common::Error> read_cards(const home::Home& home) {
    return read_records(home.root / CARDS_FILE, card_from);
}

std::string fingerprint(std::string_view type, std::string_view needs, const Json& files) {
    // Needs that the cleaner rejects count as empty text, so the fingerprint is still computed.
    const std::string cleaned = events::clean_mission(needs).value_or("");
    std::string digests;
    if (files.is_array()) {
        bool first = true;
        for (const Json& file : files) {
            if (!file.is_object()) continue;
            // Entries without a text digest are skipped and leave no stray comma: digests "aa",
            // none, "bb" give "aa,bb".
            auto sha = file.find("sha256");
            if (sha == file.end() || !sha->is_string()) continue;
            if (!first) digests += ',';
            digests += sha->get_ref<const std::string&>();
            first = false;
        }
    }
    std::string bytes;
    bytes.reserve(type.size() + cleaned.size() + digests.size() + 2);
    // The zero bytes mark where each part ends. Without them type "a" with needs "bc" would hash
    // the same as type "ab" with needs "c".
    bytes.append(type).append(1, '\0').append(cleaned).append(1, '\0').append(digests);
    return common::crypto::hex(common::crypto::sha256(bytes));
}

std::string fingerprint_of(const Json& request) {
    // Stands in for missing files; it must outlive the pointer, which may still refer to it in the
    // call below.
    const Json none;
    const Json* files = &none;
    if (request.is_object())
        if (auto it = request.find("fichiers"); it != request.end()) files = &*it;
    return fingerprint(string_or(request, "type", ""), string_or(request, "besoin", ""), *files);
}

std::expected<bool, common::Error> card_allowed(const home::Home& home, std::string_view machine, std::string_view id,
                                                std::int64_t now_ms) {
    auto cards = read_cards(home);
    if (!cards) return std::unexpected(cards.error());
    // With now_ms at 100,000,000 the window opens at 13,600,000; a card made exactly then no
    // longer counts, one made a millisecond later does.
    const std::int64_t since = std::max<std::int64_t>(now_ms, 0) - CARD_WINDOW_MS;
    std::size_t recent = 0;
    for (const Card& c : *cards) {
        // The loop must run to the end before refusing, because the request's own card may come
        // after the machine's twentieth recent one, and having a card lifts the limit.
        if (c.machine == machine && c.id == id) return true;
        if (c.machine == machine && c.at_ms > since) ++recent;
    }
    return recent < CARDS_PER_DAY;
}

std::expected<Posted, common::Error> card(const home::Home& home, std::string_view machine, std::string_view id,
                                          std::string_view fp, bool strict, std::int64_t now_ms) {
    return change_request_cards(home, [&](std::vector<Card>& cards) {
        const auto same = [&](const Card& c) { return c.machine == machine && c.id == id; };
        if (auto found = std::find_if(cards.begin(), cards.end(), same); found != cards.end()) {
            // Strict compares content alone, so a card already carried is returned again while its
            // text is unchanged. Otherwise content is ignored and just a carried card is replaced.
            if (strict ? found->fp == fp : !found->done) return Posted{found->card, false};
            log::warn("chief: carte remplacée (contenu changé, ou décision déjà portée)",
                      {{"machine", machine}, {"id", id}});
            // Invalidates `found`, hence the return above comes first. The old card id goes too,
            // so a late answer naming it matches nothing and cannot decide the new content.
            std::erase_if(cards, same);
        }
        Card fresh;
        fresh.card = common::uuid::hex(8);
        fresh.machine = std::string(machine);
        fresh.id = std::string(id);
        fresh.fp = std::string(fp);
        fresh.at_ms = std::max<std::int64_t>(now_ms, 0);
        cards.push_back(fresh);
        // One card is added per call, so dropping one is enough to hold the limit: 100 cards
        // become 101, then the front one goes, whatever its state.
        if (cards.size() > MAX_CARDS) cards.erase(cards.begin());
        return Posted{fresh.card, true};
    });
}

std::expected<bool, common::Error> decide_card(const home::Home& home, std::string_view card_id, bool accept) {
    return change_request_cards(home, [&](std::vector<Card>& cards) {
        // The test is on whether an answer exists, not on its value: a refused card holds false
        // and is as final as an accepted one.
        for (Card& c : cards)
            if (c.card == card_id && !c.accept) {
                c.accept = accept;
                return true;
            }
        return false;
    });
}

std::expected<Shown, common::Error> decide_card_shown(const home::Home& home, std::string_view card_id, bool accept,
                                                      std::string_view fp) {
    return change_request_cards(home, [&](std::vector<Card>& cards) {
        auto found = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.card == card_id; });
        if (found == cards.end()) return Shown::already_decided;
        // Checked before the existing answer, so a card that is both decided and different from
        // the shown text reports the changed text.
        if (found->fp != fp) return Shown::text_changed;
        if (found->accept) return Shown::already_decided;
        found->accept = accept;
        return Shown::recorded;
    });
}

std::expected<Ordered, common::Error> decided(const home::Home& home) {
    auto cards = read_cards(home);
    if (!cards) return std::unexpected(cards.error());
    Ordered out = Ordered::array();
    for (const Card& c : *cards) {
        // Refusals are listed as well as accords, since the requesting machine needs either
        // answer. A card keeps appearing here until card_done marks it, so an interrupted carry
        // can be retried.
        if (c.done || !c.accept) continue;
        Ordered o = Ordered::object();
        o["accept"] = *c.accept;
        o["card"] = c.card;
        o["id"] = c.id;
        o["machine"] = c.machine;
        out.push_back(std::move(o));
    }
    return out;
}

std::expected<void, common::Error> card_done(const home::Home& home, std::string_view card_id) {
    auto marked = change_request_cards(home, [&](std::vector<Card>& cards) {
        for (Card& c : cards)
            if (c.card == card_id) {
                c.done = true;
                break;
            }
        // The value carries no meaning; the helper needs a non-void result to build its return
        // type, and the caller looks at the error alone.
        return true;
    });
    if (!marked) return std::unexpected(marked.error());
    return {};
}

// Finding the accord and marking it used happen under one lock, so two passes asking at once
// cannot both get true. The fingerprint must match as well, so an accord given for one text does
// not serve another.
bool take_proof(const home::Home& home, std::string_view machine, std::string_view id, std::string_view fp) {
    auto taken = change_request_cards(home, [&](std::vector<Card>& cards) {
        for (Card& c : cards)
            if (c.machine == machine && c.id == id && c.fp == fp && c.accept == true && !c.used) {
                c.used = true;
                return true;
            }
        return false;
    });
    if (!taken) {
        log::warn("chief: cartes illisibles, aucune preuve", {{"error", taken.error()}});
        return false;
    }
    return *taken;
}

std::string card_text(const Json& request) {
    const std::string requester =
        events::clean_session_name(string_or(request, "demandeur_nom", "")).value_or("?");
    std::string kind = string_or(request, "type", "?");
    // A type that the parser does not know is shown as "?", so free text from the requester never
    // reaches this unframed line.
    if (!Kind::parse(kind)) kind = "?";
    // Counts every array entry, including those the fingerprint skips for lack of a digest;
    // anything but an array shows 0.
    std::size_t files = 0;
    if (request.is_object())
        if (auto it = request.find("fichiers"); it != request.end() && it->is_array()) files = it->size();
    return fmt::format("🛠 Demande de {} ({}), à toi de décider\n{}\n\nRaison :\n{}\n\n{} fichier(s)", requester, kind,
                       framed(request, "besoin"), framed(request, "raison"), files);
}

} // namespace dudove::chief::mail
