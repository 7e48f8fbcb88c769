#include "service/launchd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "base/home.hpp"

namespace dudove::service {

namespace {

constexpr std::string_view NO_USER_HOME = "dossier personnel introuvable";

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::string domain() { return fmt::format("gui/{}", ::getuid()); }

std::string status_text(int status) {
    if (status > 128) return fmt::format("signal: {}", status - 128);
    return fmt::format("exit status: {}", status);
}

std::string outcome_text(const std::expected<int, common::Error>& outcome) {
    return outcome ? status_text(*outcome) : outcome.error().text;
}

} // namespace

std::expected<int, common::Error> RealLaunchctl::run(const std::vector<std::string>& args) {
    common::process::Spec cmd;
    cmd.program = "launchctl";
    cmd.args = args;
    cmd.in = common::process::Stdio::Null;
    cmd.out = common::process::Stdio::Inherit;
    cmd.err = common::process::Stdio::Inherit;
    auto child = common::process::spawn(cmd);
    if (!child) return std::unexpected(common::Error::io(child.error()));
    return child->wait();
}

fs::path plist_path_in(const fs::path& user_home) {
    return user_home / "Library/LaunchAgents" / fmt::format("{}.plist", LAUNCHD_LABEL);
}

std::expected<fs::path, common::Error> plist_path() {
    const auto user_home = home::user_home();
    if (!user_home) return std::unexpected(common::Error::not_found(std::string(NO_USER_HOME)));
    return plist_path_in(*user_home);
}

std::expected<std::string, common::Error> launchd_plist(const fs::path& exe, const home::Home& home) {
    const auto user_home = home::user_home();
    if (!user_home) return std::unexpected(common::Error::not_found(std::string(NO_USER_HOME)));
    return launchd_plist_for(exe, home, *user_home);
}

std::string launchd_plist_for(const fs::path& exe, const home::Home& home, const fs::path& user_home) {
    const std::string bin = xml_escape(text_of(exe));
    const std::string root = xml_escape(text_of(home.root));
    const std::string user = xml_escape(text_of(user_home));
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key><string>{0}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{1}</string>\n"
        "    <string>serve</string>\n"
        "  </array>\n"
        "  <key>EnvironmentVariables</key>\n"
        "  <dict>\n"
        "    <key>KESTRUNE_AGENTS_HOME</key><string>{2}</string>\n"
        "    <key>PATH</key><string>{3}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>\n"
        "  </dict>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><true/>\n"
        "  <key>StandardOutPath</key><string>{2}/logs/dudove.stdout.log</string>\n"
        "  <key>StandardErrorPath</key><string>{2}/logs/dudove.stderr.log</string>\n"
        "</dict>\n"
        "</plist>\n",
        LAUNCHD_LABEL, bin, root, user);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::expected<void, common::Error> write_plist(const fs::path& path, std::string_view text) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(common::Error::io(fmt::format("create {}: {}", home::quoted(dir), ec.message())));

    const fs::path tmp = fs::path(path).replace_extension(fmt::format("tmp-{}", ::getpid()));
    const auto written =
        common::file::write_atomic_via(path, tmp, text, {.mode = 0666, .mode_before_umask = true});
    if (written) return {};
    const std::string_view verb = written.error().step == common::file::Step::Rename ? "rename" : "write";
    return std::unexpected(
        common::Error::io(fmt::format("{} {}: {}", verb, home::quoted(tmp), common::errno_text(written.error().err))));
}

std::expected<std::string, common::Error> install_launchd(const fs::path& exe, const home::Home& home,
                                                          Launchctl& launchctl) {
    const auto path = plist_path();
    if (!path) return std::unexpected(path.error());
    const auto text = launchd_plist(exe, home);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_plist(*path, *text); !written)
        return std::unexpected(common::Error::io(fmt::format("écriture du plist: {}", written.error())));

    const std::string gui = domain();
    const std::string plist = text_of(*path);
    // Unloads an agent loaded before; whether there was one does not matter.
    (void)launchctl.run({"bootout", gui, plist});
    const auto st = launchctl.run({"bootstrap", gui, plist});
    common::log::info("launchctl bootstrap", {{"plist", plist}, {"st", outcome_text(st)}});
    if (!st) return std::unexpected(common::Error::io(fmt::format("launchctl introuvable ou inutilisable: {}", st.error())));
    if (*st != 0)
        return std::unexpected(common::Error::upstream(
            fmt::format("launchctl bootstrap a échoué ({}); plist écrit : {}", status_text(*st), plist)));
    return fmt::format("service installé : {}", plist);
}

std::expected<std::optional<std::string>, common::Error> uninstall_launchd(const home::Home& home, Launchctl& launchctl,
                                                                           const common::Clock& clock) {
    const auto path = plist_path();
    if (!path) return std::unexpected(path.error());
    const std::string plist = text_of(*path);
    const auto st = launchctl.run({"bootout", domain(), plist});
    common::log::info("service launchd arrêté", {{"plist", plist}, {"st", outcome_text(st)}});

    struct stat sb {};
    if (::lstat(path->c_str(), &sb) != 0) return std::nullopt;
    const fs::path dest = home.trash_dir() / fmt::format("{}-{}.plist", LAUNCHD_LABEL, clock.now_ms());
    if (::rename(path->c_str(), dest.c_str()) != 0)
        return std::unexpected(common::Error::io(fmt::format("déplacement du plist: {}", common::errno_text(errno))));
    return fmt::format("plist déplacé : {}", text_of(dest));
}

} // namespace dudove::service
