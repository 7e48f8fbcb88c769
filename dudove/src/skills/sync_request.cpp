#include "skills/sync_request.hpp"

#include <fstream>
#include <sstream>

namespace dudove::skills::sync_request {

common::json::Ordered State::to_json() const {
    common::json::Ordered o = common::json::Ordered::object();
    o["request"] = common::json::Ordered::parse(request.dump());
    if (last_done_ms)
        o["last_done_ms"] = *last_done_ms;
    else
        o["last_done_ms"] = nullptr;
    return o;
}

State state(const home::Home& home) {
    State s{nullptr, std::nullopt};
    std::ifstream in(home.root / "skills-sync.json", std::ios::binary);
    if (!in) return s;
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = common::json::parse(text.str());
    if (!parsed || !parsed->is_object()) return s;
    if (auto r = parsed->find("request"); r != parsed->end() && r->is_object()) s.request = *r;
    if (auto d = common::json::get_opt_int(*parsed, "last_done_ms"); d) s.last_done_ms = *d;
    return s;
}

} // namespace dudove::skills::sync_request
