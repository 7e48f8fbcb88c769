// The daemon's quota guard reads the subscription's usage endpoint and a login's credentials file,
// both outside input: any status and body may come back, any bytes may stand in the file. A
// reading holds two percentages in [0, 100] and its JSON form encodes; a failure is words that
// never hold the token sent; the file's token is the one its JSON names, and an expired one is
// never given. The first two bytes pick the status; the rest is the endpoint's body, then after a
// NUL byte the credentials file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude/usage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_home.hpp"
#include "reply_server.hpp"

namespace quota = dudove::quota;

namespace {

constexpr std::string_view TOKEN = "sk-ant-oat01-FuzzToken0123456789";
constexpr std::int64_t NOW = 1'800'000'000'000;

class NoKeychain final : public quota::Keychain {
public:
    std::optional<std::string> query(std::string_view, const std::optional<std::string>&) const override { return std::nullopt; }
};

struct World {
    test_support::ReplyServer endpoint;
    std::filesystem::path credentials = test_support::fuzz_home("claude-usage-fuzz") / ".credentials.json";
};

World& world() {
    static World w;
    return w;
}

void reading(World& w, int status, std::string body) {
    w.endpoint.set(std::string(quota::USAGE_PATH), status, std::move(body));
    auto got = quota::fetch(w.endpoint.base(), TOKEN, NOW);
    if (!got) {
        if (!common::text::is_valid_utf8(got.error()) || got.error().find(TOKEN) != std::string::npos) std::abort();
        return;
    }
    for (double pct : {got->five_hour_pct, got->week_pct})
        if (!(pct >= 0 && pct <= 100)) std::abort();
    if (got->fetched_ms != NOW) std::abort();
    (void)common::json::compact(quota::to_json(*got));
}

void credentials(World& w, std::string_view bytes) {
    if (!common::file::write_atomic(w.credentials, bytes, {.mode = 0600})) std::abort();
    const NoKeychain none;
    auto read = quota::read_token(quota::CredSource::file(w.credentials), NOW, none);
    const auto named = quota::token_of(bytes);
    const bool fresh = named && (named->expires_ms == 0 || NOW + 60'000 < named->expires_ms);
    if (read.has_value() != fresh) std::abort();
    if (read && *read != named->token) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    World& w = world();
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto nul = rest.find('\0');
    reading(w, test_support::status_of(data[0], data[1]), std::string(rest.substr(0, nul)));
    credentials(w, nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    return 0;
}
