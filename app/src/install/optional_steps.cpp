#include "install/optional_steps.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "install/install_checks.hpp"

namespace app::install {

namespace {


// Digests of the pinned whisper.cpp and Chrome for Testing archives. Their served bytes could not
// be read where this was built: until these hold the real digests, the scripts refuse every such
// download (the optional step fails and the run goes on without it).
constexpr std::string_view WHISPER_X64_SHA = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view WHISPER_ARM64_SHA = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view CHROME_X64_SHA = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view CHROME_ARM64_SHA = "0000000000000000000000000000000000000000000000000000000000000000";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

Step root_step(const link::machines::Machine& machine, const Probe& probe, std::string label, link::ssh::RemoteCmd cmd,
               std::uint64_t timeout) {
    return ssh_step(machine, std::move(label), link::ssh::as_root(std::move(cmd), probe.is_root), timeout);
}

bool arm64(const Probe& probe) { return probe.arch == "arm64" || probe.arch == "aarch64"; }

const std::string_view PACKAGES = R"SH(export DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1
apt_install() {
    timeout -k 10 600 apt-get -o DPkg::Lock::Timeout=120 update
    timeout -k 10 600 apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends "$@"
}
fetch() {
    timeout -k 10 "$3" curl -fsSL --proto =https --proto-redir =https --connect-timeout 20 --max-time "$3" \
        --retry 3 --retry-delay 5 --retry-max-time "$3" -o "$2" "$1"
}
)SH";

const std::string_view WHISPER_SCRIPT = R"SH(trash_rule || true
apt_install libgomp1 ca-certificates curl
install -d -m 0755 -o root -g root /opt/kestrune "$W" "$W/bin"
K=$(mktemp -d /tmp/kestrune-whisper-XXXXXXXX)
trap 'if [ -d "$K" ]; then to_trash "$K"; fi' EXIT
fetch @URL@ "$K/w.tgz" 480
S=$(sha256sum "$K/w.tgz" | cut -d' ' -f1)
if [ "$S" != @SHA@ ]; then echo "empreinte de whisper différente : $S" >&2; exit 1; fi
mkdir "$K/x"
tar -xzf "$K/w.tgz" -C "$K/x" --no-same-owner
chmod -R go-w "$K/x"
C=$(find "$K/x" -type f -name whisper-cli | head -n 1)
if [ -z "$C" ]; then echo "whisper-cli absent de l'archive" >&2; exit 1; fi
N="$W/b5454-$(date +%Y%m%d%H%M%S)-$$"
mv "$(dirname "$C")" "$N"
chmod 0755 "$N"
P=$(readlink "$W/bin/whisper-cli" || true)
ln -sfn "$N/whisper-cli" "$W/bin/whisper-cli.new"
mv -T "$W/bin/whisper-cli.new" "$W/bin/whisper-cli"
if [ -n "$P" ] && wdirok "$P" && [ "${P%/whisper-cli}" != "$N" ]; then to_trash "${P%/whisper-cli}"; fi
trash_rule || true
rm -f "$K/w.tgz"
find "$K" -depth -type d -empty -delete 2>/dev/null || true
)SH";

const std::string_view MODEL_SCRIPT = R"SH(trash_rule || true
if ! command -v curl >/dev/null 2>&1; then apt_install ca-certificates curl; fi
M=$W/models
install -d -m 0755 -o root -g root /opt/kestrune "$W" "$M"
for f in "$M"/ggml-*.bin.part-*; do if [ -e "$f" ]; then to_trash "$f"; fi; done
Q="$M/@FILE@.part-$$"
trap 'if [ -e "$Q" ]; then to_trash "$Q"; fi' EXIT
fetch @URL@ "$Q" @T@
S=$(sha256sum "$Q" | cut -d' ' -f1)
if [ "$S" != @SHA@ ]; then echo "empreinte du modèle différente : $S" >&2; exit 1; fi
chmod 0644 "$Q"
if [ -e "$M/@FILE@" ]; then
    e="$T/$(date +%Y%m%d-%H%M%S)-$$"
    install -d -m 0700 -o root -g root "$T" "$e"
    ln "$M/@FILE@" "$e/@FILE@"
fi
mv -f "$Q" "$M/@FILE@"
ln -sfn @FILE@ "$M/model.bin.new"
mv -T "$M/model.bin.new" "$M/model.bin"
for f in "$M"/ggml-*.bin; do
    if [ -f "$f" ] && [ ! -L "$f" ] && [ "$f" != "$M/@FILE@" ]; then to_trash "$f"; fi
done
trash_rule || true
)SH";

const std::string_view SELF_TEST_SCRIPT = R"SH(trash_rule || true
install -d -m 0755 -o root -g root /opt/kestrune "$W"
K=$(mktemp -d /tmp/kestrune-voice-check-XXXXXXXX)
chmod 0711 "$K"
for f in s.wav s.txt e; do : >"$K/$f"; chmod 0600 "$K/$f"; chown kestrune "$K/$f"; done
ok=0
if (cd / && runuser -u kestrune -- sh -c 'PATH=/usr/local/bin:/usr/bin:/bin; export PATH
    ffmpeg -nostdin -y -loglevel error -f lavfi -i anullsrc=r=16000:cl=mono -t 2 -c:a pcm_s16le "$1/s.wav" 2>>"$1/e" &&
    /opt/kestrune/whisper/bin/whisper-cli -m /opt/kestrune/whisper/models/model.bin -f "$1/s.wav" -ng --output-txt \
        -of "$1/s" -l fr >/dev/null 2>>"$1/e"' sh "$K") && [ -f "$K/s.txt" ]; then
    ok=1
else
    tail -n 5 "$K/e" >&2 || true
fi
if [ -L "$K" ] || [ ! -d "$K" ] || [ "$(stat -c %u "$K")" != 0 ]; then
    echo failed >"$W/.last-check"
    echo "dossier du contrôle inattendu : laissé en place" >&2
    exit 1
fi
if [ "$ok" = 1 ]; then
    echo ok >"$W/.last-check"
    for f in s.wav s.txt e; do if [ -f "$K/$f" ] && [ ! -L "$K/$f" ]; then rm -f "$K/$f"; fi; done
    rmdir "$K"
    echo vocaux-ok
else
    echo failed >"$W/.last-check"
    to_trash "$K"
    trash_rule || true
    exit 1
fi
)SH";

const std::string_view CHROME_SCRIPT = R"SH(set -eu
D=/opt/kestrune/browser
BT=$D/.trash
install -d -m 0755 -o root -g root /opt/kestrune "$D"
install -d -m 0700 -o root -g root "$BT"
shelve() {
    e="$BT/$(date +%Y%m%d-%H%M%S)-$$"
    install -d -m 0700 -o root -g root "$e"
    rm -f "$1/c.zip"
    mv -- "$1" "$e/"
}
for o in "$D"/.incoming-*; do if [ -d "$o" ] && [ ! -L "$o" ]; then shelve "$o"; fi; done
K=$(mktemp -d "$D/.incoming-XXXXXXXX")
trap 'if [ -d "$K" ]; then shelve "$K"; fi' EXIT
trap 'exit 1' HUP INT TERM
fetch @URL@ "$K/c.zip" 480
S=$(sha256sum "$K/c.zip" | cut -d' ' -f1)
if [ "$S" != @SHA@ ]; then echo "empreinte de Chrome différente : $S" >&2; exit 1; fi
unzip -q "$K/c.zip" -d "$K/x"
rm -f "$K/c.zip"
C=$(find "$K/x" -type f -name chrome-headless-shell | head -n 1)
if [ -z "$C" ] || [ ! -x "$C" ]; then echo "chrome-headless-shell absent de l'archive" >&2; exit 1; fi
X=$(dirname "$C")
chown -R root:root "$X"
chmod -R a+rX,go-w "$X"
N="$D/156.0.8078.4-$(date +%Y%m%d%H%M%S)-$$"
mv "$X" "$N"
chmod 0755 "$N"
P=$(readlink "$D/current" || true)
ln -sfn "$N" "$D/current.new"
mv -T "$D/current.new" "$D/current"
if [ -n "$P" ] && [ "$P" != "$N" ] && [ "$(dirname "$P")" = "$D" ] && [ -d "$P" ] && [ ! -L "$P" ]; then
    case "$(basename "$P")" in
    [0-9]*) case "$(basename "$P")" in *[!0-9.-]*) ;; *) shelve "$P" ;; esac ;;
    esac
fi
find "$K" -depth -type d -empty -delete 2>/dev/null || true
)SH";

std::string profile_script(std::string_view path, std::string_view profile_line, std::string_view local) {
    return fmt::format("printf '%s\\n' 'abi <abi/4.0>,' 'include <tunables/global>' '' '{}' '  userns,' "
                       "'  include if exists <{}>' '}}' | tee {} >/dev/null",
                       profile_line, local, path);
}

std::string voice_script(std::string_view body) { return "set -eu\n" + VOICE_PRELUDE + std::string(PACKAGES) + std::string(body); }

} // namespace

const std::string VOICE_PRELUDE = R"SH(W=/opt/kestrune/whisper
T=$W/.trash
wdirok() {
    case "$1" in /opt/kestrune/whisper/b5454-*/whisper-cli) ;; *) return 1 ;; esac
    d=${1%/whisper-cli}; n=${d#/opt/kestrune/whisper/}
    case "$n" in */*) return 1 ;; esac
    t=${n#b5454-}; s=${t%%-*}; p=${t#*-}
    [ ${#s} -eq 14 ] || return 1
    case "$s" in *[!0-9]*) return 1 ;; esac
    [ "$p" != "$t" ] && [ -n "$p" ] || return 1
    case "$p" in *[!0-9]*) return 1 ;; esac
    [ -d "$d" ] && [ ! -L "$d" ] && [ -f "$1" ] && [ ! -L "$1" ]
}
trash_rule() {
    [ -d "$T" ] && [ ! -L "$T" ] || return 0
    [ "$(cd "$T" && pwd -P)" = "$T" ] || return 0
    ls -1 "$T" | sort -r | {
        kept=0
        while IFS= read -r e; do
            case "$e" in
            [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]-[0-9]*)
                case "${e#*-*-}" in
                *[!0-9]*) echo "corbeille des vocaux : entrée inattendue laissée en place" >&2; continue ;;
                esac ;;
            *) echo "corbeille des vocaux : entrée inattendue laissée en place" >&2; continue ;;
            esac
            kept=$((kept + 1))
            if [ "$kept" -gt 2 ]; then rm -rf --one-file-system "$T/$e" || true; fi
        done
    }
    return 0
}
to_trash() {
    e="$T/$(date +%Y%m%d-%H%M%S)-$$"
    install -d -m 0700 -o root -g root "$T" "$e"
    mv -- "$1" "$e/"
}
)SH";

std::vector<Step> sandbox_steps(const link::machines::Machine& machine, const Probe& probe) {
    std::vector<Step> steps;
    if (probe.os != "Linux") return steps;
    const bool restricted = probe.userns_restricted == true;
    auto profile = [&] {
        if (!restricted || probe.bwrap_profile) return;
        steps.push_back(root_step(machine, probe, "Bac à sable : profil AppArmor bwrap (doc officielle, Ubuntu 24.04 et plus)",
                                  link::ssh::RemoteCmd::script(profile_script("/etc/apparmor.d/bwrap",
                                                                        "profile bwrap /usr/bin/bwrap flags=(unconfined) {",
                                                                        "local/bwrap")),
                                  60));
        steps.push_back(root_step(machine, probe, "Bac à sable : recharger AppArmor",
                                  link::ssh::RemoteCmd::argv({"systemctl", "reload", "apparmor"}), 60));
    };
    if (probe.bwrap && probe.socat) {
        profile();
        return steps;
    }
    const PkgManager pm = pkg_manager(probe);
    const std::string install_label = "Bac à sable : installer bubblewrap et socat (doc officielle)";
    if (pm == PkgManager::apt_get) {
        steps.push_back(root_step(machine, probe, "Bac à sable : relire la liste des paquets (apt-get update)",
                                  link::ssh::RemoteCmd::argv({"apt-get", "update"}), 600));
        steps.push_back(root_step(machine, probe, install_label,
                                  link::ssh::RemoteCmd::argv({"apt-get", "install", "-y", "bubblewrap", "socat"}), 600));
    } else if (pm == PkgManager::dnf) {
        steps.push_back(root_step(machine, probe, install_label,
                                  link::ssh::RemoteCmd::argv({"dnf", "install", "-y", "bubblewrap", "socat"}), 600));
    }
    profile();
    return steps;
}

std::vector<Step> voice_steps(const link::machines::Machine& machine, const Probe& probe, bool full, const Sources& sources) {
    std::vector<Step> steps;
    if (auto why = voice_unsupported(probe, full)) {
        log::warn(LOG, "vocaux : non installés sur ce VPS", {{"machine", machine.id}, {"why", *why}});
        return steps;
    }
    if (probe.mem_kb && *probe.mem_kb < 819'200) return steps;
    const VoiceNeeds needs = voice_needs(probe, full);
    const VoiceModel& model = expected_model(probe);
    if (needs.ffmpeg)
        steps.push_back(root_step(machine, probe, "Vocaux : installer ffmpeg",
                                  link::ssh::RemoteCmd::script(voice_script("trash_rule || true\napt_install ffmpeg\n")), 1300));
    if (needs.whisper) {
        const bool arm = arm64(probe);
        const std::string_view sha = arm ? WHISPER_ARM64_SHA : WHISPER_X64_SHA;
        const std::string url = fmt::format("{}/{}", sources.whisper_release,
                                            arm ? "whisper-bin-ubuntu-arm64.tar.gz" : "whisper-bin-ubuntu-x64.tar.gz");
        std::string body = replace_all(std::string(WHISPER_SCRIPT), "@URL@", link::ssh::sh_quote(url));
        body = replace_all(std::move(body), "@SHA@", sha);
        steps.push_back(root_step(machine, probe, "Vocaux : installer whisper", link::ssh::RemoteCmd::script(voice_script(body)), 1800));
        const char* runs = probe.whisper_run ? (*probe.whisper_run ? "true" : "false") : "null";
        log::info(LOG, "plan : whisper officiel épinglé",
                  {{"machine", machine.id},
                   {"release", WHISPER_BUILD},
                   {"sha", sha},
                   {"repair_after_failed_check", full && probe.dudove_installed && probe.voice_check_failed},
                   {"runs", runs}});
    }
    if (needs.model) {
        std::string body = replace_all(std::string(MODEL_SCRIPT), "@FILE@", model.file);
        body = replace_all(std::move(body), "@URL@", link::ssh::sh_quote(fmt::format("{}/{}", sources.model_repo, model.file)));
        body = replace_all(std::move(body), "@SHA@", model.sha256);
        body = replace_all(std::move(body), "@T@", std::to_string(model.download_s));
        steps.push_back(root_step(machine, probe, "Vocaux : télécharger le modèle de reconnaissance vocale (français)",
                                  link::ssh::RemoteCmd::script(voice_script(body)), model.step_limit_s));
        log::info(LOG, "plan : modèle de reconnaissance vocale épinglé",
                  {{"machine", machine.id},
                   {"model", model.file},
                   {"revision", MODEL_REVISION},
                   {"sha", model.sha256},
                   {"mem_kb", probe.mem_kb ? std::to_string(*probe.mem_kb) : "null"}});
    }
    if (steps.empty()) return steps;
    steps.push_back(root_step(machine, probe, "Vocaux : vérifier la transcription pour kestrune",
                              link::ssh::RemoteCmd::script(voice_script(SELF_TEST_SCRIPT)), 300));
    log::info(LOG, "plan : corbeille des vocaux (entrées les plus anciennes supprimées)",
              {{"machine", machine.id},
               {"keep", 2},
               {"trash_mb", probe.voice_trash_mb ? std::to_string(*probe.voice_trash_mb) : "null"}});
    log::info(LOG, "plan : vocaux (étapes facultatives)",
              {{"machine", machine.id},
               {"ffmpeg", needs.ffmpeg},
               {"whisper", needs.whisper},
               {"model", needs.model},
               {"steps", steps.size()}});
    for (Step& s : steps) s = optional(std::move(s));
    return steps;
}

std::vector<Step> browser_steps(const link::machines::Machine& machine, const Probe& probe, const Sources& sources) {
    std::vector<Step> steps;
    if (auto why = browser_unsupported(probe)) {
        log::warn(LOG, "navigateur : non installé sur ce VPS", {{"machine", machine.id}, {"why", *why}});
        return steps;
    }
    if (probe.browser && probe.browser_version == BROWSER_VERSION && probe.browser_run == true) {
        log::info(LOG, "navigateur : déjà en place et lancé en kestrune", {{"machine", machine.id}, {"version", BROWSER_VERSION}});
        return steps;
    }
    const auto glibc = probe.glibc ? parse_glibc(*probe.glibc) : std::nullopt;
    const bool t64 = glibc && (glibc->first > 2 || (glibc->first == 2 && glibc->second >= 38));
    const std::string libs =
        t64 ? "unzip ca-certificates curl fonts-liberation fonts-noto-color-emoji libasound2t64 libatk-bridge2.0-0t64 "
              "libatk1.0-0t64 libatspi2.0-0t64 libcairo2 libcups2t64 libdbus-1-3 libdrm2 libgbm1 libglib2.0-0t64 libnspr4 "
              "libnss3 libpango-1.0-0 libx11-6 libxcb1 libxcomposite1 libxdamage1 libxext6 libxfixes3 libxkbcommon0 libxrandr2"
            : "unzip ca-certificates curl fonts-liberation fonts-noto-color-emoji libasound2 libatk-bridge2.0-0 libatk1.0-0 "
              "libatspi2.0-0 libcairo2 libcups2 libdbus-1-3 libdrm2 libgbm1 libglib2.0-0 libnspr4 libnss3 libpango-1.0-0 "
              "libwayland-client0 libx11-6 libxcb1 libxcomposite1 libxdamage1 libxext6 libxfixes3 libxkbcommon0 libxrandr2";
    steps.push_back(root_step(machine, probe, "Navigateur : bibliothèques système (apt-get, liste Playwright)",
                              link::ssh::RemoteCmd::script(fmt::format(
                                  "set -eu\nexport DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1\n"
                                  "timeout -k 10 600 apt-get -o DPkg::Lock::Timeout=120 update\n"
                                  "timeout -k 10 600 apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends "
                                  "--no-upgrade {}\n",
                                  libs)),
                              1300));
    const bool pin_needed = !(probe.browser && probe.browser_version == BROWSER_VERSION);
    const bool arm = arm64(probe);
    const std::string_view sha = arm ? CHROME_ARM64_SHA : CHROME_X64_SHA;
    if (pin_needed) {
        const std::string url = fmt::format("{}/{}/{}", sources.chrome_mirror, BROWSER_VERSION,
                                            arm ? "linux-arm64/chrome-headless-shell-linux-arm64.zip"
                                                : "linux64/chrome-headless-shell-linux64.zip");
        std::string body = replace_all(std::string(CHROME_SCRIPT), "@URL@", link::ssh::sh_quote(url));
        body = replace_all(std::move(body), "@SHA@", sha);
        body = replace_all(std::move(body), "set -eu\n", std::string("set -eu\n") + std::string(PACKAGES));
        steps.push_back(root_step(machine, probe, fmt::format("Navigateur : Chrome sans écran épinglé {} (empreinte vérifiée)", BROWSER_VERSION),
                                  link::ssh::RemoteCmd::script(body), 540));
    }
    const bool apparmor = probe.userns_restricted == true;
    if (apparmor)
        steps.push_back(root_step(
            machine, probe, "Navigateur : profil AppArmor (espaces de noms pour le bac à sable de Chrome)",
            link::ssh::RemoteCmd::script(profile_script("/etc/apparmor.d/kestrune-chrome",
                                                  "profile kestrune-chrome /opt/kestrune/browser/*/chrome-headless-shell "
                                                  "flags=(unconfined) {",
                                                  "local/kestrune-chrome") +
                                   " && apparmor_parser -r /etc/apparmor.d/kestrune-chrome"),
            60));
    steps.push_back(root_step(machine, probe, "Navigateur : vérifier qu'il démarre pour kestrune (bac à sable actif)",
                              link::ssh::RemoteCmd::script(
                                  "o=$(cd / && runuser -u kestrune -- timeout -k 2 30 "
                                  "/opt/kestrune/browser/current/chrome-headless-shell --dump-dom about:blank 2>/dev/null || true)\n"
                                  "case \"$o\" in *\"<html\"*) echo navigateur-ok ;; *) echo \"page vide\" >&2; exit 1 ;; esac\n"),
                              60));
    const char* runs = probe.browser_run ? (*probe.browser_run ? "true" : "false") : "null";
    log::info(LOG, "plan : navigateur (étapes facultatives)",
              {{"machine", machine.id},
               {"version", BROWSER_VERSION},
               {"tag", PLAYWRIGHT_TAG},
               {"sha", sha},
               {"t64", t64},
               {"pin_needed", pin_needed},
               {"apparmor", apparmor},
               {"runs", runs},
               {"steps", steps.size()}});
    for (Step& s : steps) s = optional(std::move(s));
    return steps;
}

void check_model_hash_for_repair(link::ssh::Runner& runner, const link::machines::Machine& machine, Probe& probe, bool full,
                                 bool install_voice) {
    if (probe.mem_kb && *probe.mem_kb < 819'200) return;
    if (!full || !install_voice || !probe.dudove_installed) return;
    if (voice_needs(probe, true).model) return;
    const VoiceModel& model = expected_model(probe);
    auto out = link::ssh::run_remote_raw(runner, machine,
                                   link::ssh::RemoteCmd::argv({"sha256sum", "/opt/kestrune/whisper/models/model.bin"}), 120);
    if (!out || out->code != 0) {
        probe.voice_model_sha_ok.reset();
    } else {
        const std::string_view text = out->stdout_text;
        const auto start = text.find_first_not_of(" \t\r\n");
        std::string_view first = start == std::string_view::npos ? std::string_view() : text.substr(start);
        first = first.substr(0, first.find_first_of(" \t\r\n"));
        probe.voice_model_sha_ok = first == model.sha256;
    }
    const char* ok = probe.voice_model_sha_ok ? (*probe.voice_model_sha_ok ? "true" : "false") : "null";
    log::info(LOG, "réparation : empreinte du modèle relue", {{"machine", machine.id}, {"model", model.file}, {"ok", ok}});
}

} // namespace app::install
