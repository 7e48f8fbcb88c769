// Prints the app's command table as JSON for the page's typed client to be checked against:
// [{"name": …, "args": [{"key": …, "kind": …, "optional": …}, …]}, …], the injected states left out.
// With --codes, the machine codes an error may begin with instead: ["SESSION_DEAD", …].
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core.hpp"
#include "base/machine_codes.hpp"

namespace {

namespace arg = app::shell::arg;

// A row's own check (a record of a fixed shape, a range) reads as "shape": its key and presence
// are what the page declares.
std::string_view kind_of(app::shell::Check check) {
    if (check == arg::is_text) return "text";
    if (check == arg::is_bool) return "bool";
    if (check == arg::is_u64) return "u64";
    if (check == arg::is_u32) return "u32";
    if (check == arg::is_u16) return "u16";
    if (check == arg::is_any) return "any";
    if (check == arg::is_texts) return "texts";
    if (check == arg::is_object) return "object";
    return "shape";
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--codes") {
        nlohmann::ordered_json codes = nlohmann::ordered_json::array();
        for (const auto code : app::codes::ALL) codes.push_back(code);
        std::puts(codes.dump().c_str());
        return 0;
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : app::table()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& a : row.args) {
            if (a.state) continue;
            args.push_back({{"key", a.key}, {"kind", kind_of(a.check)}, {"optional", a.optional}});
        }
        rows.push_back({{"name", row.name}, {"args", std::move(args)}});
    }
    std::puts(rows.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}
