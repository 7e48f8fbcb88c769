// A remote machine's dudove.json, read over ssh, and what ssh says beside it hold any bytes: the
// file may be cut, replaced or written by another version, and the remote shell's words are its
// own. A reading gives a port from 1 to 65535 and a token of 64 lower-case hex digits, or a failure
// with a reason and words that name no token the file held. The first byte picks how the remote
// command ended (0, 42, 43, 255, another code, a signal, ssh not started, ssh past its limit); the
// rest is its output, then after a NUL byte its error output.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_home.hpp"
#include "link/remote_info.hpp"
#include "link/ssh.hpp"

namespace al = app::link;

namespace {

class Scripted final : public al::ssh::Runner {
public:
    std::expected<al::ssh::Output, common::Error> reply;
    std::expected<al::ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                        std::chrono::milliseconds) override {
        return reply;
    }
};

bool hex_token(std::string_view t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Every run of 64 lower-case hex digits in `text`.
std::vector<std::string_view> tokens_in(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i + 64 <= text.size();)
        if (hex_token(text.substr(i, 64))) {
            out.push_back(text.substr(i, 64));
            i += 64;
        } else {
            ++i;
        }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (test_support::fuzz_home("remote-info-fuzz"), true);
    (void)quiet;
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto nul = rest.find('\0');
    al::ssh::Output out{std::string(rest.substr(0, nul)),
                          nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1)), 0};
    Scripted runner;
    switch (data[0] % 8) {
    case 0: break;
    case 1: out.code = 42; break;
    case 2: out.code = 43; break;
    case 3: out.code = 255; break;
    case 4: out.code = static_cast<std::int32_t>(data[0]); break;
    case 5: out.code = std::nullopt; break;
    case 6: runner.reply = std::unexpected(common::Error::io("ssh introuvable")); break;
    default: runner.reply = std::unexpected(common::Error::upstream("délai dépassé")); break;
    }
    if (runner.reply) runner.reply = out;

    al::machines::Machine machine;
    machine.id = "m1";
    machine.label = "vps";
    machine.ssh_host = "vps.example";
    auto info = al::remote_info::read_info(runner, machine, 5);
    if (info) {
        if (info->port == 0 || !hex_token(info->token)) std::abort();
        if (!common::text::is_valid_utf8(info->version)) std::abort();
        return 0;
    }
    if (info.error().text.empty()) std::abort();
    for (std::string_view token : tokens_in(out.stdout_text))
        if (out.stderr_text.find(token) == std::string::npos && info.error().text.find(token) != std::string::npos)
            std::abort();
    return 0;
}
