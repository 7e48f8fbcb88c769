/*
 * Turns one probe of a machine into verdicts without touching the machine: an empty result means
 * go ahead, and text is the reason to refuse. The blocking problems are gathered into a full list,
 * whereas the voice, faster-whisper and browser checks return at their first obstacle. voice_needs
 * works out what is missing or broken, and both voice checks size their disk demand from it, so a
 * change there moves both estimates.
 */
#include "install/install_checks.hpp"

#include <fmt/format.h>

namespace app::install {

namespace {

constexpr std::uint64_t LOW_MEMORY_KB = 819'200;

// An absent or unparseable version is false, so an unknown glibc counts as too old. The minor is
// compared only under major 2: with minor 34, 2.31 fails while 2.35 and 3.0 pass.
bool glibc_at_least(const Probe& probe, std::uint32_t minor) {
    if (!probe.glibc) return false;
    const auto g = parse_glibc(*probe.glibc);
    return g && (g->first > 2 || (g->first == 2 && g->second >= minor));
}

bool linux_target(const Probe& probe) { return probe.os == "Linux" && target_triple(probe).has_value(); }

} // namespace

// Name, size and digest describe one exact file and must change together. voice_needs compares the
// size for equality, and voice_unsupported reuses it for the disk estimate: 147'951'465 / 1024
// gives 144'483.
const VoiceModel BASE_MODEL{"ggml-base.bin", 147'951'465,
                            "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 1900, 600};
const VoiceModel SMALL_MODEL{"ggml-small.bin", 487'601'967,
                             "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b", 2800, 1500};

const VoiceModel& expected_model(const Probe& probe) {
    return probe.mem_kb && *probe.mem_kb >= 3'145'728 ? SMALL_MODEL : BASE_MODEL;
}

// A missing or unreadable version gives the same false as an old one. MIN_CLAUDE's own parse
// result is dereferenced directly, so the constant must stay in a form parse_claude_version
// accepts.
bool claude_recent_enough(const Probe& probe) {
    if (!probe.claude_version) return false;
    const auto seen = parse_claude_version(*probe.claude_version);
    return seen && *seen >= *parse_claude_version(MIN_CLAUDE);
}

std::vector<std::string> problems(const Probe& probe, bool full, bool install_claude, bool install_sandbox) {
    std::vector<std::string> out;
    if (auto t = target_triple(probe); !t) out.push_back(t.error().text);
    if (!probe.can_root) out.emplace_back("il faut se connecter en root ou avec sudo sans mot de passe (sudo -n)");
    if (!probe.systemd) out.emplace_back("systemd introuvable (systemctl)");
    // 500 x 1024 or 100 x 1024, the figures the message prints. For a full install 511'999 is
    // refused and 512'000 passes.
    const std::uint64_t disk_need = full ? 512'000 : 102'400;
    if (!probe.disk_kb) out.emplace_back("espace disque inconnu");
    else if (*probe.disk_kb < disk_need)
        out.push_back(fmt::format("espace disque insuffisant dans /opt : {} Mo libres, {} Mo nécessaires", *probe.disk_kb / 1024,
                                  full ? 500 : 100));
    if (!probe.tmp_kb) out.emplace_back("espace libre de /tmp inconnu");
    else if (*probe.tmp_kb < 102'400)
        out.push_back(fmt::format("espace insuffisant dans /tmp (où le binaire est envoyé) : {} Mo libres, {} Mo nécessaires ; "
                                  "si un envoi échoue, son dossier /tmp/kestrune-dudove-… reste sur le VPS, à ranger à la main",
                                  *probe.tmp_kb / 1024, 100));
    // Set once claude's absence is reported, so the curl test below adds no second entry for the
    // same cause.
    bool claude_refused = false;
    if (full) {
        if (!probe.claude && !install_claude) {
            out.emplace_back("claude absent : coche « installer claude » (installateur officiel) ou installe-le pour "
                             "l'utilisateur kestrune");
            claude_refused = true;
        }
    } else if (!probe.user_home) {
        out.emplace_back("utilisateur kestrune absent : lance une installation complète");
    }
    if (!probe.claude) {
        if (!claude_refused && !probe.curl) out.emplace_back("claude absent et curl introuvable (installateur officiel impossible)");
    } else if (!claude_recent_enough(probe) && !probe.curl) {
        out.push_back(fmt::format("claude trop ancien et curl introuvable (installateur officiel impossible) : il faut au moins "
                                  "Claude Code {}",
                                  MIN_CLAUDE));
    }

    if (probe.os != "Linux") return out;
    const bool restricted = probe.userns_restricted == true && !probe.bwrap_profile;
    const std::string apparmor =
        "AppArmor empêche bwrap de créer ses espaces de noms (kernel.apparmor_restrict_unprivileged_userns = 1, Ubuntu 24.04 et "
        "plus) — coche « installer les prérequis du bac à sable » (profil AppArmor bwrap de la doc officielle)";
    std::string missing;
    if (!probe.bwrap) missing = "bubblewrap (bwrap)";
    if (!probe.socat) missing += missing.empty() ? "socat" : " et socat";
    if (missing.empty()) {
        // With both tools present, the AppArmor restriction is looked at before the trial run,
        // since it can itself explain a bwrap that fails. The generic message is kept for a
        // failure without that cause.
        if (restricted) {
            if (!install_sandbox) out.push_back(apparmor);
        } else if (probe.bwrap_run == false) {
            out.emplace_back("bwrap ne démarre pas pour l'utilisateur kestrune (espaces de noms utilisateur indisponibles ?) : le "
                             "bac à sable de claude ne peut pas fonctionner sur ce VPS");
        }
    } else if (install_sandbox) {
        if (pkg_manager(probe) == PkgManager::none)
            out.push_back(fmt::format("bac à sable de claude : {} absent et distribution inconnue (ni apt-get ni dnf) — installe "
                                      "bubblewrap et socat à la main, puis relance la vérification",
                                      missing));
    } else {
        out.push_back(fmt::format("bac à sable de claude incomplet : {} absent (exigé sous Linux ; sans lui, aucun agent ne démarre) "
                                  "— coche « installer les prérequis du bac à sable »",
                                  missing));
        if (restricted) out.push_back(apparmor);
    }
    return out;
}

VoiceNeeds voice_needs(const Probe& probe, bool full) {
    VoiceNeeds n;
    n.ffmpeg = !probe.ffmpeg;
    // A whisper that is present counts as broken only after a run known to have failed. The
    // recorded voice check is consulted just for a full install over an existing daemon.
    if (!probe.whisper || probe.whisper_run == false) n.whisper = true;
    else if (full && probe.dudove_installed) n.whisper = probe.voice_check_failed;
    // Low memory marks the model as needed whatever is on disk. That keeps any() true, so
    // voice_unsupported gets past its early return and can refuse for memory even when the tools
    // and a model are there.
    if (probe.mem_kb && *probe.mem_kb < LOW_MEMORY_KB) {
        n.model = true;
    } else {
        const VoiceModel& m = expected_model(probe);
        const bool matches = probe.voice_model_name == m.file && probe.voice_model_bytes == m.bytes;
        // Once name and size match, only a digest known to be wrong marks the model as needed; an
        // unchecked one does not.
        n.model = !matches || probe.voice_model_sha_ok == false;
    }
    return n;
}

std::optional<std::string> voice_unsupported(const Probe& probe, bool full) {
    const VoiceNeeds n = voice_needs(probe, full);
    // Nothing needed means nothing to refuse, so a machine whose voice parts are in order passes
    // even without apt-get.
    if (!n.any()) return std::nullopt;
    if (!linux_target(probe)) return std::string("vocaux : système non pris en charge (Linux x86_64 ou aarch64)");
    if (pkg_manager(probe) != PkgManager::apt_get)
        return std::string("vocaux : distribution sans apt-get — installation automatique prévue pour Debian et Ubuntu seulement ; "
                           "installe ffmpeg et whisper-cli à la main");
    if (probe.mem_kb && *probe.mem_kb < LOW_MEMORY_KB)
        return fmt::format("vocaux : mémoire insuffisante ({} Mo, il faut au moins {} Mo pour la reconnaissance vocale)",
                           *probe.mem_kb / 1024, 800);
    if (n.whisper && !glibc_at_least(probe, 34))
        return fmt::format("vocaux : glibc {} trop ancienne ou illisible pour whisper (il faut {}.{} : Ubuntu 22.04, Debian 12 ou "
                           "plus récent)",
                           probe.glibc.value_or("?"), 2, 34);
    if (!probe.disk_kb) return std::string("vocaux : place libre dans /opt inconnue");
    // Full install, small model, everything missing: 512'000 + 102'400 + 409'600 + 476'173 +
    // 51'200 = 1'551'373, shown as 1515 Mo.
    std::uint64_t need = full ? 512'000 : 102'400;
    if (n.whisper) need += 102'400;
    if (n.ffmpeg) need += 409'600;
    if (n.model) need += expected_model(probe).bytes / 1024 + 51'200;
    if (*probe.disk_kb < need)
        return fmt::format("vocaux : place insuffisante dans /opt ({} Mo libres, {} Mo nécessaires avec les vocaux)",
                           *probe.disk_kb / 1024, need / 1024);
    if (n.whisper) {
        if (!probe.tmp_kb) return std::string("vocaux : place libre dans /tmp inconnue");
        if (*probe.tmp_kb < 204'800)
            return fmt::format("vocaux : place insuffisante dans /tmp ({} Mo libres, {} Mo nécessaires avec whisper)",
                               *probe.tmp_kb / 1024, 200);
    }
    return std::nullopt;
}

std::optional<std::string> faster_unsupported(const Probe& probe, bool full) {
    if (probe.faster_whisper) return std::nullopt;
    // Passing this test also means expected_model picks the small model, which lets the estimate
    // below use a fixed model size.
    if (!probe.mem_kb || *probe.mem_kb < 3'145'728)
        return fmt::format("faster-whisper : mémoire insuffisante ou illisible (il faut {} Mo), whisper-cli gardé", 3072);
    const std::string py = probe.python3.value_or("");
    // Compared as whole text: 3.9, 3.14 or a string with a patch number such as 3.12.4 is refused.
    if (py != "3.10" && py != "3.11" && py != "3.12" && py != "3.13")
        return fmt::format("faster-whisper : python3 {} non pris en charge (il faut 3.10 à 3.13), whisper-cli gardé",
                           probe.python3.value_or("absent"));
    const VoiceNeeds n = voice_needs(probe, full);
    // Both bases are 1'638'400 above those in voice_unsupported. The 527'373 for the model is
    // SMALL_MODEL's 476'173 plus the same 51'200 margin, so it has to follow a change of that
    // model's size.
    std::uint64_t need = full ? 2'150'400 : 1'740'800;
    if (n.model) need += 527'373;
    if (n.ffmpeg) need += 409'600;
    if (n.whisper) need += 102'400;
    if (!probe.disk_kb || *probe.disk_kb < need)
        return fmt::format("faster-whisper : place insuffisante dans /opt ({} Mo libres, {} Mo nécessaires), whisper-cli gardé",
                           probe.disk_kb.value_or(0) / 1024, need / 1024);
    return std::nullopt;
}

std::optional<std::string> browser_unsupported(const Probe& probe) {
    // Equality, not a minimum: a browser of another version, even a newer one, goes through the
    // checks below like a missing one.
    if (probe.browser && probe.browser_version == BROWSER_VERSION && probe.browser_run == true) return std::nullopt;
    if (!linux_target(probe)) return std::string("navigateur : système non pris en charge (Linux x86_64 ou aarch64)");
    if (pkg_manager(probe) != PkgManager::apt_get)
        return std::string("navigateur : distribution sans apt-get — installation automatique prévue pour Debian et Ubuntu seulement");
    if (!glibc_at_least(probe, 35))
        return fmt::format("navigateur : glibc {} trop ancienne ou illisible (il faut {}.{} : Ubuntu 22.04, Debian 12 ou plus récent)",
                           probe.glibc.value_or("?"), 2, 35);
    if (!probe.mem_kb) return std::string("navigateur : mémoire inconnue");
    if (*probe.mem_kb <= 999'999)
        return fmt::format("navigateur : mémoire insuffisante ({} Mo, il faut au moins {} Mo)", *probe.mem_kb / 1024, 976);
    if (!probe.disk_kb) return std::string("navigateur : place libre dans /opt inconnue");
    if (*probe.disk_kb <= 599'999)
        return fmt::format("navigateur : place insuffisante dans /opt ({} Mo libres, {} Mo nécessaires)", *probe.disk_kb / 1024, 585);
    return std::nullopt;
}

} // namespace app::install
