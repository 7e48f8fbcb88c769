#pragma once
// The types of request an agent may file to the Chief.
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/error.hpp"

namespace dudove::chief {

class Kind {
public:
    enum Value : std::uint8_t { montage, rendu, calcul, analyse, lien_connexion, autre };

    // Exactly one of the six names; anything else is invalid with the list of them.
    static std::expected<Kind, common::Error> parse(std::string_view text);

    constexpr Kind(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    std::string_view name() const;

    bool operator==(const Kind&) const = default;

private:
    Value value_;
};

} // namespace dudove::chief
