#pragma once
// An enum's wire names, kept in one table so that writing and reading a state cannot drift apart.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace common {

template <class E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

// The name of `value`; "?" for a value the table forgot (a table test keeps that from happening).
template <class E, std::size_t N>
constexpr std::string_view name_in(const NameTable<E, N>& table, E value) {
    for (const auto& [v, name] : table)
        if (v == value) return name;
    return "?";
}

template <class E, std::size_t N>
constexpr std::optional<E> named_in(const NameTable<E, N>& table, std::string_view text) {
    for (const auto& [v, name] : table)
        if (name == text) return v;
    return std::nullopt;
}

} // namespace common
