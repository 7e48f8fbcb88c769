#include "install/probe.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"

namespace app::install {

namespace {


bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Each part ends its own command, so the script travels as one line.
std::string one_line(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ascii_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !ascii_space(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string printable_cut(std::string_view word, std::size_t max) {
    std::string out;
    for (char c : word)
        if (c >= 0x21 && c <= 0x7E && out.size() < max) out += c;
    return out;
}

std::optional<std::uint64_t> number(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

bool safe_path(std::string_view v) {
    if (v.empty() || v[0] != '/' || v.find("..") != std::string_view::npos) return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string last_word(std::string_view v) {
    const auto w = words(v);
    return w.empty() ? std::string() : std::string(w.back());
}

} // namespace

const std::string PROBE_SCRIPT = one_line({
    R"SH(wdirok() { case "$1" in /opt/kestrune/whisper/b5454-*/whisper-cli) ;; *) return 1 ;; esac;)SH",
    R"SH(d=${1%/whisper-cli}; n=${d#/opt/kestrune/whisper/}; case "$n" in */*) return 1 ;; esac;)SH",
    R"SH(t=${n#b5454-}; s=${t%%-*}; p=${t#*-}; [ ${#s} -eq 14 ] || return 1;)SH",
    R"SH(case "$s" in *[!0-9]*) return 1 ;; esac; [ "$p" != "$t" ] && [ -n "$p" ] || return 1;)SH",
    R"SH(case "$p" in *[!0-9]*) return 1 ;; esac; [ -d "$d" ] && [ ! -L "$d" ] && [ -f "$1" ] && [ ! -L "$1" ]; };)SH",
    R"SH(echo "uname=$(uname -sm)"; echo "uid=$(id -u)";)SH",
    R"SH(if [ "$(id -u)" = 0 ]; then R=root; elif sudo -n true >/dev/null 2>&1; then R=sudo; else R=; fi;)SH",
    R"SH(if [ -n "$R" ]; then echo root=yes; else echo root=no; fi;)SH",
    R"SH(if [ "$R" = sudo ]; then S="sudo -n"; else S=; fi;)SH",
    R"SH(if [ -d /opt ]; then o=/opt; else o=/; fi;)SH",
    R"SH(echo "disk_kb=$(df -Pk "$o" 2>/dev/null | awk 'NR==2{print $4}')";)SH",
    R"SH(echo "tmp_kb=$(df -Pk /tmp 2>/dev/null | awk 'NR==2{print $4}')";)SH",
    R"SH(h=$(getent passwd kestrune | cut -d: -f6); echo "home=$h";)SH",
    R"SH(c=; for x in "${h:-/home/kestrune}/.local/bin/claude" /usr/local/bin/claude /usr/bin/claude;)SH",
    R"SH(do if $S test -x "$x"; then c=$x; break; fi; done; echo "claude=$c";)SH",
    R"SH(if [ -n "$c" ] && [ -n "$h" ] && [ -n "$R" ]; then)SH",
    R"SH(echo "claude_version=$(cd / && $S timeout -k 2 10 runuser -u kestrune -- env HOME="$h" "$c" --version 2>/dev/null | head -n 1)"; fi;)SH",
    R"SH(if [ -x /opt/kestrune/kestrune-dudove ]; then echo dudove=yes; fi;)SH",
    R"SH(if command -v systemctl >/dev/null 2>&1; then echo systemd=yes; fi;)SH",
    R"SH(for t in curl bwrap socat; do if command -v $t >/dev/null 2>&1; then echo "$t=yes"; fi; done;)SH",
    R"SH(echo "userns_restrict=$(sysctl -n kernel.apparmor_restrict_unprivileged_userns 2>/dev/null)";)SH",
    R"SH(if [ -e /etc/apparmor.d/bwrap ]; then echo bwrap_profile=yes; fi;)SH",
    R"SH(if [ -r /etc/os-release ]; then echo "os_id=$(sed -n 's/^ID=//p' /etc/os-release | tr -d '"')";)SH",
    R"SH(echo "os_like=$(sed -n 's/^ID_LIKE=//p' /etc/os-release | tr -d '"')"; fi;)SH",
    R"SH(if [ -n "$h" ] && [ -n "$R" ] && command -v bwrap >/dev/null 2>&1; then)SH",
    R"SH(if (cd / && $S runuser -u kestrune -- bwrap --ro-bind / / true) >/dev/null 2>&1; then echo bwrap_run=yes; else echo bwrap_run=no; fi; fi;)SH",
    R"SH(for f in /usr/local/bin/ffmpeg /usr/bin/ffmpeg /bin/ffmpeg; do if [ -x "$f" ]; then echo ffmpeg=yes; break; fi; done;)SH",
    R"SH(O=$(readlink /opt/kestrune/whisper/bin/whisper-cli 2>/dev/null);)SH",
    R"SH(if [ -n "$O" ] && wdirok "$O" && [ -x "$O" ]; then echo whisper=yes; if [ -n "$h" ] && [ -n "$R" ]; then)SH",
    R"SH(if (cd / && $S timeout -k 2 10 runuser -u kestrune -- /opt/kestrune/whisper/bin/whisper-cli --help) >/dev/null 2>&1;)SH",
    R"SH(then echo whisper_run=yes; else echo whisper_run=no; fi; fi; fi;)SH",
    R"SH(if [ -n "$R" ]; then echo "voice_trash_mb=$($S du -sm /opt/kestrune/whisper/.trash 2>/dev/null | cut -f1)"; fi;)SH",
    R"SH(echo "voice_model_name=$(readlink /opt/kestrune/whisper/models/model.bin 2>/dev/null)";)SH",
    R"SH(echo "voice_model_bytes=$(stat -L -c %s /opt/kestrune/whisper/models/model.bin 2>/dev/null)";)SH",
    R"SH(echo "voice_check=$(cat /opt/kestrune/whisper/.last-check 2>/dev/null)";)SH",
    R"SH(echo "glibc=$(getconf GNU_LIBC_VERSION 2>/dev/null)";)SH",
    R"SH(echo "mem_kb=$(awk '/^MemTotal:/{print $2}' /proc/meminfo 2>/dev/null)";)SH",
    R"SH(B=/opt/kestrune/browser/current/chrome-headless-shell; if [ -x "$B" ]; then echo browser=yes;)SH",
    R"SH(echo "browser_version=$(cd / && timeout -k 2 5 "$B" --version 2>/dev/null | head -n 1)"; if [ -n "$h" ] && [ -n "$R" ]; then)SH",
    R"SH(if (cd / && $S timeout -k 2 20 runuser -u kestrune -- "$B" --dump-dom about:blank) >/dev/null 2>&1;)SH",
    R"SH(then echo browser_run=yes; else echo browser_run=no; fi; fi; fi;)SH",
    R"SH(P=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null); echo "python3=$P";)SH",
    R"SH(F=$(readlink /opt/kestrune/faster-whisper/current 2>/dev/null);)SH",
    R"SH(case "$F" in /opt/kestrune/faster-whisper/fw121-536b0662-[0-9]*) if [ -d "$F" ] && [ -x "$F/venv/bin/python" ])SH",
    R"SH(&& [ -d "$F/venv/lib/python$P/site-packages" ] && [ -f "$F/transcribe.py" ] && [ -f "$F/model/model.bin" ];)SH",
    R"SH(then echo faster_whisper=yes; fi ;; esac;)SH",
    "true",
});

nlohmann::ordered_json Probe::to_json() const {
    using common::record::field;
    return common::record::to_json(*this, field("os", &Probe::os),
                                field("arch", &Probe::arch),
                                field("is_root", &Probe::is_root),
                                field("can_root", &Probe::can_root),
                                field("disk_kb", &Probe::disk_kb),
                                field("tmp_kb", &Probe::tmp_kb),
                                field("user_home", &Probe::user_home),
                                field("claude", &Probe::claude),
                                field("claude_version", &Probe::claude_version),
                                field("dudove_installed", &Probe::dudove_installed),
                                field("systemd", &Probe::systemd),
                                field("curl", &Probe::curl),
                                field("bwrap", &Probe::bwrap),
                                field("socat", &Probe::socat),
                                field("userns_restricted", &Probe::userns_restricted),
                                field("bwrap_profile", &Probe::bwrap_profile),
                                field("os_id", &Probe::os_id),
                                field("os_like", &Probe::os_like),
                                field("bwrap_run", &Probe::bwrap_run),
                                field("ffmpeg", &Probe::ffmpeg),
                                field("whisper", &Probe::whisper),
                                field("whisper_run", &Probe::whisper_run),
                                field("voice_model_name", &Probe::voice_model_name),
                                field("voice_model_bytes", &Probe::voice_model_bytes),
                                field("voice_model_sha_ok", &Probe::voice_model_sha_ok),
                                field("voice_check_failed", &Probe::voice_check_failed),
                                field("glibc", &Probe::glibc),
                                field("mem_kb", &Probe::mem_kb),
                                field("voice_trash_mb", &Probe::voice_trash_mb),
                                field("python3", &Probe::python3),
                                field("faster_whisper", &Probe::faster_whisper),
                                field("browser", &Probe::browser),
                                field("browser_version", &Probe::browser_version),
                                field("browser_run", &Probe::browser_run));
}

std::string clean_words(std::string_view text) {
    std::string out;
    for (std::string_view w : words(text)) {
        std::string kept;
        for (char c : w)
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') kept += c;
        if (kept.empty()) continue;
        if (!out.empty()) out += ' ';
        out += kept;
    }
    if (out.size() > 64) out.resize(64);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_glibc(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view major = text.substr(0, dot);
    std::string_view minor = text.substr(dot + 1);
    if (const auto second = minor.find('.'); second != std::string_view::npos) minor = minor.substr(0, second);
    if (!digits(major, 1, 4) || !digits(minor, 1, 4)) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(*number(major)), static_cast<std::uint32_t>(*number(minor))};
}

std::optional<Version3> parse_claude_version(std::string_view text) {
    std::size_t i = 0;
    auto separator = [](char c) { return ascii_space(c) || c == '(' || c == ')' || c == ','; };
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !separator(text[j])) ++j;
        std::string_view token = text.substr(i, j - i);
        i = j;
        if (token.empty()) continue;
        if (token[0] == 'v') token.remove_prefix(1);
        std::uint64_t parts[3];
        std::size_t count = 0;
        bool ok = true;
        for (std::size_t from = 0; ok;) {
            const auto dot = token.find('.', from);
            const std::string_view part = token.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
            if (count == 3 || !digits(part, 1, 9)) ok = false;
            else parts[count++] = *number(part);
            if (dot == std::string_view::npos) break;
            from = dot + 1;
        }
        if (ok && count == 3) return Version3{parts[0], parts[1], parts[2]};
    }
    return std::nullopt;
}

std::expected<std::string, common::Error> target_triple(const Probe& probe) {
    if (probe.os == "Linux") {
        if (probe.arch == "x86_64" || probe.arch == "amd64") return std::string("x86_64-unknown-linux-gnu");
        if (probe.arch == "aarch64" || probe.arch == "arm64") return std::string("aarch64-unknown-linux-gnu");
    }
    return std::unexpected(
        common::Error::invalid(fmt::format("système non pris en charge : {} {} (Linux x86_64 ou aarch64)", probe.os, probe.arch)));
}

PkgManager pkg_manager(const Probe& probe) {
    std::vector<std::string_view> all = words(probe.os_id);
    for (auto w : words(probe.os_like)) all.push_back(w);
    for (auto w : all)
        if (w == "debian" || w == "ubuntu") return PkgManager::apt_get;
    for (auto w : all)
        if (w == "rhel" || w == "rocky" || w == "fedora" || w == "centos" || w == "almalinux") return PkgManager::dnf;
    return PkgManager::none;
}

std::expected<Probe, common::Error> parse_probe(std::string_view output) {
    Probe p;
    bool seen_uname = false;
    for (std::string_view rest = output; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = common::text::trim(line.substr(0, eq));
        const std::string_view v = common::text::trim(line.substr(eq + 1));
        const bool yes = v == "yes";
        if (key == "uname") {
            const auto w = words(v);
            p.os = w.size() > 0 ? printable_cut(w[0], 32) : "";
            p.arch = w.size() > 1 ? printable_cut(w[1], 32) : "";
            seen_uname = true;
        } else if (key == "uid") p.is_root = v == "0";
        else if (key == "root") p.can_root = yes;
        else if (key == "dudove") p.dudove_installed = yes;
        else if (key == "systemd") p.systemd = yes;
        else if (key == "curl") p.curl = yes;
        else if (key == "bwrap") p.bwrap = yes;
        else if (key == "socat") p.socat = yes;
        else if (key == "bwrap_profile") p.bwrap_profile = yes;
        else if (key == "ffmpeg") p.ffmpeg = yes;
        else if (key == "whisper") p.whisper = yes;
        else if (key == "faster_whisper") p.faster_whisper = yes;
        else if (key == "browser") p.browser = yes;
        else if (key == "bwrap_run") p.bwrap_run = yes;
        else if (key == "whisper_run") p.whisper_run = yes;
        else if (key == "browser_run") p.browser_run = yes;
        else if (key == "userns_restrict") {
            p.userns_restricted = v == "1" ? std::optional(true) : v == "0" ? std::optional(false) : std::nullopt;
        } else if (key == "voice_check") p.voice_check_failed = v == "failed";
        else if (key == "disk_kb") p.disk_kb = number(v);
        else if (key == "tmp_kb") p.tmp_kb = number(v);
        else if (key == "mem_kb") p.mem_kb = number(v);
        else if (key == "voice_trash_mb") p.voice_trash_mb = number(v);
        else if (key == "voice_model_bytes") p.voice_model_bytes = number(v);
        else if (key == "home") p.user_home = safe_path(v) ? std::optional<std::string>(v) : std::nullopt;
        else if (key == "claude") p.claude = safe_path(v) ? std::optional<std::string>(v) : std::nullopt;
        else if (key == "os_id") p.os_id = clean_words(v);
        else if (key == "os_like") p.os_like = clean_words(v);
        else if (key == "glibc") {
            const auto g = parse_glibc(last_word(v));
            p.glibc = g ? std::optional(fmt::format("{}.{}", g->first, g->second)) : std::nullopt;
        } else if (key == "python3") {
            const auto g = parse_glibc(v);
            p.python3 = g ? std::optional(fmt::format("{}.{}", g->first, g->second)) : std::nullopt;
        } else if (key == "claude_version") {
            const auto c = parse_claude_version(v);
            p.claude_version = c ? std::optional(fmt::format("{}.{}.{}", std::get<0>(*c), std::get<1>(*c), std::get<2>(*c)))
                                 : std::nullopt;
        } else if (key == "browser_version") {
            const std::string w = last_word(v);
            const bool ok = !w.empty() && w.size() <= 32 && w.find('.') != std::string::npos &&
                            w.find_first_not_of("0123456789.") == std::string::npos;
            p.browser_version = ok ? std::optional(w) : std::nullopt;
        } else if (key == "voice_model_name") {
            p.voice_model_name = v == "ggml-base.bin" || v == "ggml-small.bin" ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    if (!seen_uname) return std::unexpected(common::Error::unreadable("vérifications illisibles (aucune ligne uname)"));
    return p;
}

std::expected<Probe, common::Error> probe(link::ssh::Runner& runner, const link::machines::Machine& machine) {
    auto out = link::ssh::run_remote_raw(runner, machine, link::ssh::RemoteCmd::script(PROBE_SCRIPT), 60);
    if (!out) return std::unexpected(std::move(out.error()));
    if (out->code != 0) {
        const std::string code = out->code ? std::to_string(*out->code) : "aucun";
        log::warn(LOG, "ssh : commande distante en échec",
                  {{"machine", machine.id}, {"code", code}, {"ssh_failure", out->code == 255}});
        return std::unexpected(common::Error::upstream(link::ssh::failure_message("ssh", machine.ssh_host, *out)));
    }
    auto parsed = parse_probe(out->stdout_text);
    if (!parsed) return parsed;
    const Probe& p = *parsed;
    auto opt_bool = [](const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "null"; };
    log::info(LOG, "vérifications du VPS",
              {{"machine", machine.id},
               {"os", p.os},
               {"arch", p.arch},
               {"root", p.can_root},
               {"claude", p.claude.has_value()},
               {"dudove", p.dudove_installed},
               {"bwrap", p.bwrap},
               {"socat", p.socat},
               {"userns_restricted", opt_bool(p.userns_restricted)},
               {"bwrap_run", opt_bool(p.bwrap_run)}});
    return parsed;
}

} // namespace app::install
