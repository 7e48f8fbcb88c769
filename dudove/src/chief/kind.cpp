/*
 * Converts request types to their text names and back through one table, so that parsing and
 * naming agree.
 */
#include "chief/kind.hpp"

#include "common/names.hpp"

namespace dudove::chief {

namespace {

// A new type needs a row here, a larger array size and its name in parse's refusal text.
constexpr common::NameTable<Kind::Value, 6> NAMES{{
    {Kind::montage, "montage"},
    {Kind::rendu, "rendu"},
    {Kind::calcul, "calcul"},
    {Kind::analyse, "analyse"},
    {Kind::lien_connexion, "lien_connexion"},
    {Kind::autre, "autre"},
}};

} // namespace

std::expected<Kind, common::Error> Kind::parse(std::string_view text) {
    if (auto value = common::named_in(NAMES, text)) return Kind(*value);
    return std::unexpected(common::Error::invalid("type : montage, rendu, calcul, analyse, lien_connexion ou autre"));
}

std::string_view Kind::name() const { return common::name_in(NAMES, value_); }

} // namespace dudove::chief
