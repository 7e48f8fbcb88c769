#pragma once
// A record written as JSON from the one list of its fields: each a key and the member it reads,
// written in the list's order. An empty optional is written as null, so every key is always there.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace app::record {

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

template <class V>
nlohmann::ordered_json value_of(const V& value) {
    return nlohmann::ordered_json(value);
}

template <class V>
nlohmann::ordered_json value_of(const std::optional<V>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

template <class T, class... M>
nlohmann::ordered_json to_json(const T& record, const Field<T, M>&... fields) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    ((out[std::string(fields.key)] = value_of(record.*fields.member)), ...);
    return out;
}

// The same list kept as a tuple, for a record declared once and written by more than one writer.
template <class T, class... M>
nlohmann::ordered_json to_json(const T& record, const std::tuple<Field<T, M>...>& fields) {
    return std::apply([&](const auto&... f) { return to_json(record, f...); }, fields);
}

// Hands each field's key and value to `put`, in the list's order: for a writer of its own.
template <class T, class... M, class Put>
void each(const T& record, const std::tuple<Field<T, M>...>& fields, Put&& put) {
    std::apply([&](const auto&... f) { (put(f.key, record.*f.member), ...); }, fields);
}

} // namespace app::record
