// GitHub's REST replies (or a proxy's in front of it) hold any status and any bytes: opening a
// pull request and merging one read them. Each call gives a value or a failure with a text, and
// nothing an agent gets back ever holds the owner's token, which GitHub's reply may echo. The
// first byte picks the call, the next two the first reply's status; the rest is the first and
// the second reply's bodies, cut at the first NUL byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "fuzz_home.hpp"
#include "github.hpp"
#include "repos/github.hpp"

namespace repos = dudove::repos;
using common::json::Json;

namespace {

constexpr std::string_view TOKEN = "ghp_FuzzToken0123456789abcdefghijklmnopq";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "github_reply_fuzz: %s\n", what);
    std::abort();
}

struct World {
    std::unique_ptr<fakes::FakeGithub> github;
    dudove::home::Home home;
    repos::Endpoints ep;
};

World& world() {
    static World w = [] {
        World made;
        made.home.root = test_support::fuzz_home("github-reply-fuzz") / "home";
        if (!made.home.ensure_layout()) fail("the fixture's home was not laid out");
        const std::string secrets = common::json::compact(Json{{"github", {{"token", std::string(TOKEN)}}}});
        if (!common::file::write_atomic(made.home.root / "secrets.json", secrets, {.mode = 0600})) fail("the fixture's secrets were not written");
        auto started = fakes::FakeGithub::start();
        if (!started) fail("the GitHub stand-in did not start");
        made.github = std::move(*started);
        // No origin: a merge's mirror refresh fails at once.
        made.ep = {"file:///nonexistent", made.github->base()};
        return made;
    }();
    return w;
}

void clean(std::string_view text) {
    if (text.find(TOKEN) != std::string_view::npos || text.find(TOKEN.substr(4)) != std::string_view::npos)
        fail("the token reached what the agent gets");
}

void checked(const repos::Result<Json>& result) {
    if (result) clean(common::json::compact(*result));
    else clean(result.error().message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    World& w = world();
    const int status = 100 + (data[1] | (data[2] << 8)) % 500;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const auto nul = rest.find('\0');
    const std::string first(rest.substr(0, nul));
    const std::string second(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
    const repos::Repo grant{"web", "acme/site", "main"};
    if (data[0] % 2 == 0) {
        w.github->answer("POST", "/repos/acme/site/pulls", status, first);
        w.github->answer("GET", "/repos/acme/site/pulls?state=open&head=acme:a1/fix", 200, second);
        checked(repos::open_pr(w.home, "a1", grant, "a1/fix", "Titre", "corps", w.ep));
    } else {
        w.github->answer("GET", "/repos/acme/site/pulls/12", status, first);
        w.github->answer("PUT", "/repos/acme/site/pulls/12/merge", 200, second);
        checked(repos::merge_pr(w.home, "a1", grant, 12, w.ep));
    }
    (void)repos::api_message(common::json::parse(first).value_or(Json()));
    return 0;
}
