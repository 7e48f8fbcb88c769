#pragma once
// A record written as JSON from the one list of its fields: each a key and the member it reads,
// written in the list's order. An empty optional is written as null, so every key is always there.
// A member that is itself a record with a list (found as `record_fields(const T*)`) is written by
// its own list; vectors of them as arrays.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace common::record {

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return {key, member};
}

// A member written through a function of its value: an enum by its name.
template <class T, class M, class Show>
struct Shown {
    std::string_view key;
    M T::*member;
    Show show;
};

template <class T, class M, class Show>
constexpr Shown<T, M, Show> field(std::string_view key, M T::*member, Show show) {
    return {key, member, show};
}

template <class T, class M>
const M& value_at(const T& record, const Field<T, M>& f) {
    return record.*f.member;
}

template <class T, class M, class Show>
auto value_at(const T& record, const Shown<T, M, Show>& f) {
    return f.show(record.*f.member);
}

template <class V>
concept Listed = requires(const V* v) { record_fields(v); };

template <class V>
nlohmann::ordered_json value_of(const V& value);
template <class V>
nlohmann::ordered_json value_of(const std::optional<V>& value);
template <class V>
nlohmann::ordered_json value_of(const std::vector<V>& values);
template <class V>
nlohmann::ordered_json value_of(const std::map<std::string, V>& values);

template <class T, class F, class... More>
nlohmann::ordered_json to_json(const T& record, const F& first, const More&... more) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out[std::string(first.key)] = value_of(value_at(record, first));
    ((out[std::string(more.key)] = value_of(value_at(record, more))), ...);
    return out;
}

// The same list kept as a tuple, for a record declared once and written by more than one writer.
template <class T, class... F>
nlohmann::ordered_json to_json(const T& record, const std::tuple<F...>& fields) {
    return std::apply([&](const auto&... f) { return common::record::to_json(record, f...); }, fields);
}

// A record whose list is found beside its type.
template <Listed T>
nlohmann::ordered_json to_json(const T& record) {
    return to_json(record, record_fields(static_cast<const T*>(nullptr)));
}

template <class V>
nlohmann::ordered_json value_of(const V& value) {
    if constexpr (Listed<V>) return common::record::to_json(value);
    else return nlohmann::ordered_json(value);
}

template <class V>
nlohmann::ordered_json value_of(const std::optional<V>& value) {
    return value ? value_of(*value) : nlohmann::ordered_json();
}

template <class V>
nlohmann::ordered_json value_of(const std::vector<V>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : values) out.push_back(value_of(v));
    return out;
}

template <class V>
nlohmann::ordered_json value_of(const std::map<std::string, V>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, v] : values) out[key] = value_of(v);
    return out;
}

// Hands each field's key and value to `put`, in the list's order: for a writer of its own.
template <class T, class... F, class Put>
void each(const T& record, const std::tuple<F...>& fields, Put&& put) {
    std::apply([&](const auto&... f) { (put(f.key, value_at(record, f)), ...); }, fields);
}

} // namespace common::record
