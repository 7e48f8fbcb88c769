#pragma once
// The one fixed screen every request to the Chief passes: on its own, to the owner, or never.
// A pure function of the request's type and text.
#include <cstdint>
#include <string>
#include <string_view>

#include "chief/kind.hpp"

namespace dudove::chief::policy {

struct Route {
    enum Verdict : std::uint8_t { Auto, AskOwner, Refuse };
    Verdict verdict = Auto;
    std::string_view reason; // static text; empty for Auto

    bool operator==(const Route&) const = default;
};

inline constexpr std::string_view REFUSE_SECRET = "secret, droit ou configuration d'agent : jamais par une demande";
inline constexpr std::string_view ASK_COMMAND = "commande ou consigne dans le texte";
inline constexpr std::string_view ASK_PERSONAL_PATH = "chemin personnel ou système dans le texte";
inline constexpr std::string_view ASK_SITE_PATH = "chemin de site dans le texte";
inline constexpr std::string_view ASK_OFF_LIST = "type hors liste";

// "{need} {reason}" lower-cased (full Unicode), white-space runs as one space, ends trimmed.
std::string normalise(std::string_view need, std::string_view reason);

Route route(Kind type, std::string_view need, std::string_view reason);

// "Auto", "AskOwner", "Refuse": for logs.
std::string_view verdict_name(Route::Verdict verdict);

} // namespace dudove::chief::policy
