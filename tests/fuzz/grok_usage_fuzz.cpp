// Grok's plan usage: the login's ~/.grok/auth.json and the service's billing and user answers hold
// any bytes. Each reading ends in a snapshot whose JSON form encodes: read, with a percentage, or
// not read for one of its four reasons. The first byte picks the auth file (even: a good login,
// odd: the input's), the next four the two answers' statuses; the rest is the auth file when it is
// the input's, then the billing and the user bodies, cut at NUL bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/file.hpp"
#include "engines/grok_usage.hpp"
#include "fuzz_home.hpp"
#include "input_pieces.hpp"
#include "reply_server.hpp"

namespace grok = app::engines::grok;

namespace {

// A token with no payload to read an expiry from: the login never expires.
constexpr std::string_view GOOD_AUTH = R"({"grok":{"key":"xai-FuzzToken0123456789"}})";

struct World {
    World() {
        const auto home = test_support::fuzz_home("grok-usage-fuzz");
        std::filesystem::create_directories(home / ".grok");
        auth = home / ".grok" / "auth.json";
        ::setenv("KESTRUNE_GROK_API", service.base().c_str(), 1);
    }
    test_support::ReplyServer service;
    std::filesystem::path auth;
};

World& world() {
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    World& w = world();
    std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
    const std::string_view auth = data[0] & 1 ? test_support::cut(rest) : GOOD_AUTH;
    if (!common::file::write_atomic(w.auth, auth, {.mode = 0600})) std::abort();
    w.service.set("/v1/billing", test_support::status_of(data[1], data[2]), std::string(test_support::cut(rest)));
    w.service.set("/v1/user", test_support::status_of(data[3], data[4]), std::string(test_support::cut(rest)));

    static const common::ManualClock clock{1'800'000'000'000};
    const grok::UsageSnapshot s = grok::grok_usage(clock);
    if (s.ok != s.used_percent.has_value()) std::abort();
    if (!s.ok) {
        const std::string reason = s.reason.value_or("");
        if (reason != "missing" && reason != "expired" && reason != "http" && reason != "parse") std::abort();
    }
    (void)grok::to_json(s).dump();
    return 0;
}
