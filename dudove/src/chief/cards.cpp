#include "chief/cards.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "chief/mail.hpp"
#include "common/redact.hpp"
#include "events/msg.hpp"
#include "base/outside_text.hpp"

namespace dudove::chief::mail {

namespace {

using common::json::Json;
using common::json::Ordered;

// The request types a card names; any other word shows as "?".
constexpr std::array<std::string_view, 6> KINDS{"montage", "rendu", "calcul", "analyse", "lien_connexion", "autre"};

std::string string_or(const Json& request, const char* key, std::string_view fallback) {
    if (!request.is_object()) return std::string(fallback);
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Another agent's words: secrets masked, every line framed as data.
std::string framed(const Json& request, const char* key) {
    return base::outside_text::quote_body(common::redact::redact(string_or(request, key, "?")));
}

} // namespace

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

std::expected<bool, common::Error> decide_card(const home::Home& home, std::string_view card_id, bool accept) {
    std::lock_guard lock(LOCK);
    auto cards = read_cards(home);
    if (!cards) return std::unexpected(cards.error());
    bool decided = false;
    for (Card& c : *cards)
        if (c.card == card_id && !c.accept) {
            c.accept = accept;
            decided = true;
            break;
        }
    if (auto written = write_records(home.root / CARDS_FILE, *cards, card_json); !written)
        return std::unexpected(written.error());
    return decided;
}

std::string card_text(const Json& request) {
    const std::string requester =
        events::clean_session_name(string_or(request, "demandeur_nom", "")).value_or("?");
    std::string kind = string_or(request, "type", "?");
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) kind = "?";
    std::size_t files = 0;
    if (request.is_object())
        if (auto it = request.find("fichiers"); it != request.end() && it->is_array()) files = it->size();
    return fmt::format("🛠 Demande de {} ({}), à toi de décider\n{}\n\nRaison :\n{}\n\n{} fichier(s)", requester, kind,
                       framed(request, "besoin"), framed(request, "raison"), files);
}

} // namespace dudove::chief::mail
