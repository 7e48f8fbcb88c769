/*
 * Installs and removes the daemon as a system-wide systemd service, run as a named account. A
 * command passes the root check, then its arguments are matched exactly. An install next checks
 * the account, its home and the binary, renders the unit text, and only then writes the file and
 * drives systemctl; a removal stops the service first and renames the unit instead of deleting it.
 * Facts about the machine come through Host and systemctl calls through Systemctl, so both can be
 * replaced by the caller. Failures travel back as an error whose kind matters: not_found from
 * systemctl lets a removal go on.
 */
#include "service/systemd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "base/home.hpp"

namespace dudove::systemd {

namespace {

constexpr std::string_view INSTALL_USAGE = "usage: kestrune-dudove install-service --system [--user kestrune]";
constexpr std::string_view UNINSTALL_USAGE = "usage: kestrune-dudove uninstall-service --system";

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Status as the system library words it.
std::string status_text(int status) {
    // Follows the shell convention of 128 plus the signal number: 143 reads as "signal: 15", while
    // 5 reads as "exit status: 5".
    if (status > 128) return fmt::format("signal: {}", status - 128);
    return fmt::format("exit status: {}", status);
}

// The service runs as this account with HOME set to this folder, so the folder must exist and
// belong to it. When the owner cannot be read, owner_of gives nothing, which never equals the uid,
// and the install is refused.
std::expected<void, common::Error> check_home(const Host& host, const Account& account) {
    std::error_code ec;
    if (!fs::exists(account.home, ec))
        return std::unexpected(common::Error::not_found(fmt::format(
            "dossier personnel introuvable : {} (créé par useradd --create-home)", account.home.string())));
    if (host.owner_of(account.home) != std::optional<uid_t>(account.uid))
        return std::unexpected(common::Error::conflict(fmt::format(
            "le dossier personnel {} n'appartient pas à l'utilisateur du service", account.home.string())));
    return {};
}

std::expected<void, common::Error> check_binary(const fs::path& exe) {
    // Compares whole path components: /root/bin/x is refused, /rootfs/x is not. The iterator is
    // checked against the end before each read, so an empty or one-part path gets past this test
    // without reading beyond it.
    auto it = exe.begin();
    if (it != exe.end() && *it == "/" && ++it != exe.end() && *it == "root")
        return std::unexpected(common::Error::conflict(
            fmt::format("binaire sous /root, inaccessible à l'utilisateur du service : {}", exe.string())));
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0)
        return std::unexpected(
            common::Error::unreadable(fmt::format("binaire {} illisible : {}", exe.string(), common::errno_text(errno))));
    // The execute bit for others is the one tested, since nothing here ties the service account to
    // the file's owner or group.
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXOTH) == 0)
        return std::unexpected(common::Error::conflict(fmt::format(
            "binaire {} non exécutable par l'utilisateur du service (attendu : 0755 sous /opt/kestrune)", exe.string())));
    // What systemd runs as the service account must not be replaceable by another local user.
    struct stat dir {};
    // Write access to the folder is enough to rename another file over the binary, so its mode
    // counts as much as the file's. A folder that cannot be read is treated as writable. With 0755
    // the mask 0022 leaves nothing; with 0775 it leaves 0020 and the install is refused.
    const bool dir_open = ::stat(exe.parent_path().c_str(), &dir) != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || dir_open)
        return std::unexpected(common::Error::forbidden(fmt::format(
            "binaire {} modifiable par un autre utilisateur (attendu : 0755 sous /opt/kestrune)", exe.string())));
    return {};
}

// Each step before install_system only reads, so a refusal up to there leaves the disk and systemd
// as they were. The order also feeds the data: the account gives the home, and the home and binary
// path go into the unit.
std::expected<std::string, common::Error> install(const std::vector<std::string>& args, Systemctl& systemctl,
                                                  const fs::path& unit_path, const Host& host) {
    const std::optional<std::string> user = parse_install_args(args);
    if (!user) return std::unexpected(common::Error::invalid(std::string(INSTALL_USAGE)));
    const auto exe = host.exe_path();
    if (!exe) return std::unexpected(common::Error{exe.error().kind, fmt::format("chemin du binaire : {}", exe.error())});
    const auto account = host.lookup_user(*user);
    if (!account) return std::unexpected(account.error());
    if (auto ok = check_home(host, *account); !ok) return std::unexpected(ok.error());
    if (auto ok = check_binary(*exe); !ok) return std::unexpected(ok.error());
    const auto unit = render_unit(*user, account->home, *exe);
    if (!unit) return std::unexpected(unit.error());
    if (auto ok = install_system(systemctl, unit_path, *unit); !ok) return std::unexpected(ok.error());
    return fmt::format("service installé : {} (utilisateur {})", unit_path.string(), *user);
}

std::expected<void, common::Error> write_unit_file(const fs::path& unit_path, std::string_view unit) {
    // The temporary name stays in the unit's own folder, so the rename stays on one filesystem,
    // and the pid keeps two processes apart. For x.service and pid 42 it is x.tmp-42, which does
    // not end in .service.
    const fs::path tmp = fs::path(unit_path).replace_extension(fmt::format("tmp-{}", ::getpid()));
    const auto written = common::file::write_atomic_via(unit_path, tmp, unit, {.mode = 0644});
    if (written) return {};
    using common::file::Step;
    const Step step = written.error().step;
    // The message names the path that matters: the unit itself when the last steps fail, the
    // temporary file when an earlier one does.
    if (step == Step::Chmod || step == Step::Rename)
        return std::unexpected(common::Error::io(
            fmt::format("unité {} non écrite : {}", unit_path.string(), common::errno_text(written.error().err))));
    return std::unexpected(
        common::Error::io(fmt::format("écriture de {}: {}", tmp.string(), common::errno_text(written.error().err))));
}

// Matches systemctl's wording because the exit status alone is not used to tell an absent unit
// from other failures. Lowercasing first lets "Not Found" match too.
bool already_absent(std::string_view error) {
    const std::string lower = common::text::ascii_lower(error);
    return lower.find("not found") != std::string::npos || lower.find("not loaded") != std::string::npos ||
           lower.find("does not exist") != std::string::npos;
}

} // namespace

std::expected<void, common::Error> RealSystemctl::run(const std::vector<std::string>& args) {
    common::process::Spec cmd;
    cmd.program = "systemctl";
    cmd.args = args;
    cmd.in = common::process::Stdio::Null;
    cmd.out = common::process::Stdio::Inherit;
    cmd.err = common::process::Stdio::Pipe;
    // The wait is bounded at two minutes, so a stuck systemctl ends in an error instead of holding
    // the command forever.
    const auto done = common::process::run(std::move(cmd), std::chrono::seconds(120), {}, 2048);
    if (!done) return std::unexpected(common::Error::io(fmt::format("systemctl introuvable : {}", done.error())));
    if (done->timed_out)
        return std::unexpected(common::Error::upstream(fmt::format("systemctl {} : délai dépassé", joined(args))));
    if (done->status == 0) {
        common::log::info("systemctl", {{"args", joined(args)}});
        return {};
    }
    // Text that is not valid UTF-8 is replaced by nothing. It then matches no absence wording, so
    // such a failure is classed as upstream, not not_found.
    const std::string_view err = common::text::is_valid_utf8(done->err) ? common::text::trim(done->err) : "";
    return std::unexpected(systemctl_failure(args, done->status, err));
}

// The kind chosen here steers uninstall_system, which goes on after not_found and stops on
// upstream. Only err is searched, not the full message, so words in the arguments cannot change
// the result.
common::Error systemctl_failure(const std::vector<std::string>& args, int status, std::string_view err) {
    std::string text = fmt::format("systemctl {} a échoué ({}) {}", joined(args), status_text(status), err);
    return already_absent(err) ? common::Error::not_found(std::move(text)) : common::Error::upstream(std::move(text));
}

Host Host::real() {
    Host host;
    host.euid = [] { return ::geteuid(); };
    host.exe_path = []() -> std::expected<fs::path, common::Error> {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(common::Error::io(ec.message()));
        return exe;
    };
    host.lookup_user = [](std::string_view name) -> std::expected<Account, common::Error> {
        // c_str() would end at an embedded NUL, and a shorter name than the one given would be
        // looked up.
        if (name.find('\0') != std::string_view::npos) return std::unexpected(common::Error::invalid("utilisateur invalide"));
        const std::string n(name);
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf returns -1 when the system sets no limit; 16384 bytes are used then.
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // A zero return with found still null means that no such account exists, so both must be
        // tested.
        if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
            return std::unexpected(
                common::Error::not_found(fmt::format("utilisateur {} introuvable (créé par l'installation : useradd)", n)));
        // pw_dir points into buf, which dies with this call, so the home is copied into a path of
        // its own.
        return Account{.uid = pw.pw_uid, .home = pw.pw_dir ? fs::path(pw.pw_dir) : fs::path()};
    };
    host.owner_of = [](const fs::path& path) -> std::optional<uid_t> {
        struct stat st {};
        // stat follows links, so for a linked home this is the owner of the target folder.
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return st.st_uid;
    };
    host.clock = &common::SystemClock::instance();
    return host;
}

std::expected<std::string, common::Error> command(std::string_view name, const std::vector<std::string>& args,
                                                  Systemctl& systemctl, const fs::path& unit_path) {
    return command_with(name, args, systemctl, unit_path, Host::real());
}

std::expected<std::string, common::Error> command_with(std::string_view name, const std::vector<std::string>& args,
                                                       Systemctl& systemctl, const fs::path& unit_path, const Host& host) {
    // The root check precedes the name and argument checks: an ordinary user gets this refusal
    // even with a wrong option, not the usage line.
    if (host.euid() != 0)
        return std::unexpected(common::Error::forbidden(fmt::format("{} --system : à lancer en root (sudo)", name)));
    if (name == "install-service") return install(args, systemctl, unit_path, host);
    if (name != "uninstall-service") return std::unexpected(common::Error::invalid(fmt::format("commande inconnue : {}", name)));
    if (args != std::vector<std::string>{"--system"})
        return std::unexpected(common::Error::invalid(std::string(UNINSTALL_USAGE)));
    const auto moved =
        uninstall_system(systemctl, unit_path, host.clock ? *host.clock : common::SystemClock::instance());
    if (!moved) return std::unexpected(moved.error());
    // The outer value tells success from failure and the inner one whether a unit was there to
    // move; a missing unit is still a success.
    if (!*moved) return std::string("service arrêté ; aucune unité à déplacer");
    return fmt::format("service arrêté ; unité déplacée : {}", (*moved)->string());
}

// Only two exact forms are accepted, in this order of options. A bad user name gives nothing, just
// like a wrong option, so the caller answers both with the usage line.
std::optional<std::string> parse_install_args(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--system") return std::string(DEFAULT_USER);
    if (args.size() == 3 && args[0] == "--system" && args[1] == "--user" && valid_user_name(args[2])) return args[2];
    return std::nullopt;
}

bool valid_user_name(std::string_view name) {
    // An empty name must be turned away before name[0] is read below.
    if (name.empty() || name.size() > 32) return false;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    if (!lower(name[0]) && name[0] != '_') return false;
    return std::ranges::all_of(name.substr(1), [&](char c) {
        return lower(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The path goes unquoted into the unit, where a space would split ExecStart and % starts a
// specifier, so only plain characters pass. Any ".." is refused, even inside a name such as
// /opt/a..b, and an empty path fails the leading slash test.
bool unit_path_ok(const fs::path& path) {
    const std::string& s = path.native();
    if (!s.starts_with('/') || s.find("..") != std::string::npos) return false;
    return std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
}

// Checks its inputs itself, whatever the caller did before, since they become lines of a file that
// systemd obeys. With home /home/k, the agents folder becomes /home/k/.kestrune-agents and PATH
// starts with /home/k/.local/bin.
std::expected<std::string, common::Error> render_unit(std::string_view user, const fs::path& home, const fs::path& exe) {
    if (!valid_user_name(user)) return std::unexpected(common::Error::invalid(fmt::format("utilisateur invalide : {}", user)));
    for (const fs::path& p : {exe, home})
        if (!unit_path_ok(p))
            return std::unexpected(
                common::Error::invalid(fmt::format("chemin refusé dans l'unité systemd : {}", p.string())));
    const std::string h = home.string();
    return fmt::format(
        "[Unit]\n"
        "Description=Kestrune dudove (agents persistants)\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "# Durcissement volontairement minimal : claude a besoin du dossier personnel, du réseau et de /tmp.\n"
        "Type=simple\n"
        "User={0}\n"
        "# Aucune ligne de groupe : le groupe principal du compte s'applique (rien ne suppose un groupe du même nom).\n"
        "Environment=HOME={1}\n"
        "Environment=KESTRUNE_AGENTS_HOME={1}/.kestrune-agents\n"
        "Environment=PATH={1}/.local/bin:/usr/local/bin:/usr/bin:/bin\n"
        "Environment=KESTRUNE_WHISPER_BIN=/opt/kestrune/whisper/bin/whisper-cli\n"
        "Environment=KESTRUNE_WHISPER_MODEL=/opt/kestrune/whisper/models/model.bin\n"
        "Environment=KESTRUNE_FW_PYTHON=/opt/kestrune/faster-whisper/current/venv/bin/python\n"
        "Environment=KESTRUNE_FW_SCRIPT=/opt/kestrune/faster-whisper/current/transcribe.py\n"
        "Environment=KESTRUNE_FW_MODEL=/opt/kestrune/faster-whisper/current/model/model.bin\n"
        "ExecStart={2} serve\n"
        "Restart=always\n"
        "RestartSec=10\n"
        "NoNewPrivileges=true\n"
        "UMask=0077\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        user, h, exe.string());
}

std::expected<void, common::Error> install_system(Systemctl& systemctl, const fs::path& unit_path, std::string_view unit) {
    if (auto ok = write_unit_file(unit_path, unit); !ok) return ok;
    home::sync_parent(unit_path);
    common::log::info("unité systemd écrite", {{"unit", unit_path.string()}});
    const std::string name(UNIT_NAME);
    // The order matters: systemd must reread its units before enable and restart can see the new
    // text. Using restart instead of start makes a service that is already running take up the new
    // unit. The first failure ends the loop and leaves the written file in place.
    for (const std::vector<std::string>& step : {std::vector<std::string>{"daemon-reload"},
                                                 std::vector<std::string>{"enable", name},
                                                 std::vector<std::string>{"restart", name}}) {
        if (auto ok = systemctl.run(step); !ok) return ok;
    }
    common::log::info("service systemd activé et (re)démarré");
    return {};
}

std::expected<std::optional<fs::path>, common::Error> uninstall_system(Systemctl& systemctl, const fs::path& unit_path,
                                                                       const common::Clock& clock) {
    // Stopping and disabling come before the move because systemctl needs the unit file to find
    // its [Install] links. An absent service is no failure, as the file may still be lying there.
    if (auto stopped = systemctl.run({"disable", "--now", std::string(UNIT_NAME)}); !stopped) {
        if (stopped.error().kind != common::ErrorKind::not_found) return std::unexpected(stopped.error());
        common::log::info("service déjà absent de systemd");
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone is still moved away.
    if (::lstat(unit_path.c_str(), &st) != 0) return std::nullopt;
    // The millisecond stamp keeps removals from different moments apart: x.service at
    // 1700000000000 becomes x.service.removed-1700000000000. The new ending means systemd no
    // longer takes the file for a unit.
    const fs::path dest = fmt::format("{}.removed-{}", unit_path.string(), clock.now_ms());
    if (::rename(unit_path.c_str(), dest.c_str()) != 0)
        return std::unexpected(common::Error::io(fmt::format("déplacement de l'unité : {}", common::errno_text(errno))));
    // Until this reload systemd keeps the moved unit in memory. If it fails the caller gets the
    // error, though the file has already been renamed.
    if (auto ok = systemctl.run({"daemon-reload"}); !ok) return std::unexpected(ok.error());
    common::log::info("unité systemd retirée", {{"dest", dest.string()}});
    return dest;
}

} // namespace dudove::systemd
