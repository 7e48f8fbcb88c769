#include "common/json_view.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <vector>

#include "common/json.hpp"

namespace common::json_view {

namespace {

namespace dom = simdjson::dom;

// A parser grown past this by one long line is dropped rather than kept: each holds ~15 bytes a
// byte of its capacity.
constexpr std::size_t KEEP_CAPACITY = 64 * 1024;
constexpr std::size_t IDLE_PARSERS = 4;
// Deeper than the strict reader's limit, so that the walk below, not simdjson, refuses first.
constexpr std::size_t PARSER_DEPTH = common::json::max_depth + 2;

struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<dom::parser>> idle;
};

Pool& pool() {
    static Pool p;
    return p;
}

std::unique_ptr<dom::parser> borrow() {
    Pool& p = pool();
    {
        std::lock_guard lock(p.mu);
        if (!p.idle.empty()) {
            auto parser = std::move(p.idle.back());
            p.idle.pop_back();
            return parser;
        }
    }
    return std::make_unique<dom::parser>();
}

void give_back(std::unique_ptr<dom::parser> parser) {
    if (!parser || parser->capacity() > KEEP_CAPACITY) return;
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.idle.size() < IDLE_PARSERS) p.idle.push_back(std::move(parser));
}

bool distinct_keys(dom::object object) {
    std::array<std::string_view, 32> few;
    std::vector<std::string_view> many;
    std::size_t n = 0;
    for (auto field : object) {
        if (n < few.size()) few[n] = field.key;
        else {
            if (many.empty()) many.assign(few.begin(), few.end());
            many.push_back(field.key);
        }
        ++n;
    }
    auto unique = [](auto first, auto last) {
        std::sort(first, last);
        return std::adjacent_find(first, last) == last;
    };
    return many.empty() ? unique(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(n)) : unique(many.begin(), many.end());
}

// What simdjson takes and the strict reader refuses: a key twice in one object, containers nested
// deeper than its limit. `depth` counts the containers around `e`.
bool strict(Element e, std::size_t depth) {
    dom::array array;
    if (e.get(array) == simdjson::SUCCESS) {
        if (depth >= common::json::max_depth) return false;
        for (Element item : array)
            if (!strict(item, depth + 1)) return false;
        return true;
    }
    dom::object object;
    if (e.get(object) != simdjson::SUCCESS) return true;
    if (depth >= common::json::max_depth || !distinct_keys(object)) return false;
    for (auto field : object)
        if (!strict(field.value, depth + 1)) return false;
    return true;
}

bool read_into(dom::parser& parser, std::string_view text, Element& root) {
    if (parser.capacity() < text.size() && parser.allocate(std::bit_ceil(std::max<std::size_t>(text.size(), 512)), PARSER_DEPTH))
        return false;
    return parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS;
}

} // namespace

Document::Document(std::string_view text) : parser_(borrow()) {
    if (read_into(*parser_, text, root_)) {
        if (strict(root_, 0)) return;
        auto refused = common::json::parse_ordered(text);
        error_ = refused ? std::string("valeur JSON attendue à la ligne 1, colonne 1") : std::move(refused.error());
        return;
    }
    // The strict reader decides. What it takes and simdjson does not (a byte order mark, a NUL
    // ending the text, an integer beyond 64 bits, which it reads as a float) is read again as that
    // reader writes it.
    auto taken = common::json::parse_ordered(text);
    if (!taken) {
        error_ = std::move(taken.error());
        return;
    }
    if (!read_into(*parser_, common::json::compact(*taken), root_)) error_ = "valeur JSON attendue à la ligne 1, colonne 1";
}

Document::~Document() { give_back(std::move(parser_)); }

Value Document::root() const {
    if (error_) return Value(simdjson::EMPTY);
    return Value(Element(root_));
}

} // namespace common::json_view
