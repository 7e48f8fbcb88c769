#include "skills/sync_request.hpp"

#include "common/file.hpp"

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
    auto bytes = common::file::read(home.root / "skills-sync.json");
    if (!bytes) return s;
    auto parsed = common::json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return s;
    if (auto r = parsed->find("request"); r != parsed->end() && r->is_object()) s.request = *r;
    if (auto d = common::json::get_opt_int(*parsed, "last_done_ms"); d) s.last_done_ms = *d;
    return s;
}

} // namespace dudove::skills::sync_request
