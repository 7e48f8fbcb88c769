// The Chief's connection link: the owner's env file and the Post for Me service's two answers (the
// account lookup and the link) hold any bytes. A link is given only as one http(s) address with no
// white space, any other end is a failure with words and what to do, and neither ever holds the
// key. The first byte picks the env file (even: a good one, odd: the input's) and the platform,
// the next four the two answers' statuses; the rest is the env file when it is the input's, then
// the lookup's and the link's bodies, cut at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chief/link.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "fuzz_home.hpp"
#include "input_pieces.hpp"
#include "reply_server.hpp"

namespace cl = dudove::chief::link;

namespace {

constexpr std::string_view KEY = "pfm_FuzzKey0123456789abcdef";
constexpr std::string_view PLATFORMS[] = {"instagram", "facebook", "tiktok", "tiktok_business", "youtube", "threads", "pinterest"};

struct World {
    test_support::ReplyServer service;
    std::filesystem::path env = test_support::fuzz_home("chief-link-fuzz") / "postforme.env";
};

World& world() {
    static World w;
    return w;
}

void checked(std::string_view text, bool key_known) {
    if (!common::text::is_valid_utf8(text)) std::abort();
    if (key_known && text.find(KEY) != std::string_view::npos) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    World& w = world();
    std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);
    const bool own_env = data[0] & 1;
    const std::string env = own_env ? std::string(test_support::cut(rest)) : "export POSTFORME_API_KEY=\"" + std::string(KEY) + "\"\n";
    if (!common::file::write_atomic(w.env, env, {.mode = 0600})) std::abort();
    w.service.set("/v1/social-accounts", test_support::status_of(data[1], data[2]), std::string(test_support::cut(rest)));
    w.service.set("/v1/social-accounts/auth-url", test_support::status_of(data[3], data[4]), std::string(test_support::cut(rest)));

    const cl::Conf conf{w.service.base(), {w.env}};
    const std::string_view platform = PLATFORMS[(data[0] >> 1) % std::size(PLATFORMS)];
    auto made = cl::generate(conf, platform, "acme.site");
    if (made) {
        const std::string_view url = *made;
        if (!url.starts_with("https://") && !url.starts_with("http://")) std::abort();
        for (char c : url)
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') std::abort();
        if (!common::text::is_valid_utf8(url)) std::abort();
    } else {
        if (made.error().what.empty() || made.error().hint.empty()) std::abort();
        checked(made.error().what, !own_env);
        checked(made.error().hint, !own_env);
    }
    return 0;
}
