#include "link/remote_info.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::link::remote_info {

namespace {
constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::string_view UNREADABLE = "dudove.json du VPS illisible";

bool token_ok(const std::string& token) {
    return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}
} // namespace

const std::string_view READ_INFO_SCRIPT =
    "h=$(getent passwd kestrune | cut -d: -f6); f=\"${h:-/home/kestrune}/.kestrune-agents/dudove.json\"; "
    "if [ \"$(id -u)\" = 0 ]; then S=; else S=\"sudo -n\"; fi; $S true || exit 43; $S test -e \"$f\" || exit 42; "
    "$S cat \"$f\"";

std::expected<RemoteInfo, LinkError> read_info(ssh::Runner& runner, const machines::Machine& machine,
                                               std::uint64_t limit_s) {
    auto out = ssh::run_remote_raw(runner, machine, ssh::RemoteCmd::script(std::string(READ_INFO_SCRIPT)), limit_s);
    if (!out)
        return std::unexpected(LinkError{Unlinked::ssh_unreachable, fmt::format("ssh injoignable : {} : {}", UNREADABLE, out.error())});
    if (out->code != 0) {
        const std::string detail = ssh::failure_message("ssh", machine.ssh_host, *out);
        log::info(TARGET, "lecture d'dudove.json en échec",
                  {{"machine", machine.id}, {"code", out->code ? std::to_string(*out->code) : std::string("none")}});
        if (out->code == 255)
            return std::unexpected(LinkError{Unlinked::ssh_unreachable, fmt::format("ssh injoignable : {} : {}", UNREADABLE, detail)});
        const auto [why, cause] = out->code == 42   ? std::pair{Unlinked::not_installed, "dudove pas encore installé sur ce VPS"}
                                  : out->code == 43 ? std::pair{Unlinked::no_sudo, "sudo sans mot de passe indisponible"}
                                                    : std::pair{Unlinked::info_unreadable, "lecture d'dudove.json impossible"};
        return std::unexpected(LinkError{why, fmt::format("{} ({}) : {}", cause, UNREADABLE, detail)});
    }
    auto doc = common::json::parse(common::text::trim_ascii(out->stdout_text));
    if (!doc) return std::unexpected(LinkError::down(std::string(UNREADABLE)));
    RemoteInfo info;
    auto port = common::json::get_int(*doc, "port", 1, 65535);
    if (!port) return std::unexpected(LinkError::down("dudove.json du VPS : port invalide"));
    info.port = static_cast<std::uint16_t>(*port);
    const auto token = doc->is_object() ? doc->find("token") : doc->end();
    if (!doc->is_object() || token == doc->end() || !token->is_string() || !token_ok(token->get_ref<const std::string&>()))
        return std::unexpected(LinkError::down("dudove.json du VPS : jeton invalide"));
    info.token = token->get<std::string>();
    info.version = common::json::text_at(*doc, "version");
    log::info(TARGET, "dudove.json du VPS lu (jeton gardé en mémoire)",
              {{"machine", machine.id}, {"port", std::to_string(info.port)}, {"version", info.version}});
    return info;
}

} // namespace app::link::remote_info
