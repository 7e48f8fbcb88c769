// The probe's output read into facts, and the checks and the optional steps those facts decide.
#include "install/probe.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/install_checks.hpp"
#include "install/optional_steps.hpp"
#include "temp_dir.hpp"

namespace probe_tests {

using namespace app::link;
using namespace app::install;

// A failed parse is recorded without ending the test and yields a default Probe, so the caller
// never dereferences a missing value. The streamed p.error() is evaluated only when the
// expectation fails, which is the one case where there is an error to read.
Probe parsed(std::string_view text) {
    auto p = parse_probe(text);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : Probe{};
}

// A Debian 12 machine where everything an update needs is in place.
Probe ready_machine() {
    // Tests start from this baseline and change a fact or two, so that a problem or step that then
    // appears can be traced to that change.
    return parsed("uname=Linux x86_64\nuid=0\nroot=yes\ndisk_kb=5000000\ntmp_kb=900000\nhome=/home/kestrune\n"
                  "claude=/home/kestrune/.local/bin/claude\nclaude_version=2.1.328 (Claude Code)\ndudove=yes\nsystemd=yes\n"
                  "curl=yes\nbwrap=yes\nsocat=yes\nuserns_restrict=\nos_id=debian\nbwrap_run=yes\nglibc=glibc 2.36\n"
                  "mem_kb=4000000\npython3=3.11\n");
}

TEST(Probe, OneUnameLineGivesTheInitialFacts) {
    const Probe p = parsed("uname=Linux x86_64\n");
    EXPECT_EQ(p.os, "Linux");
    EXPECT_EQ(p.arch, "x86_64");
    Probe want;
    want.os = "Linux";
    want.arch = "x86_64";
    // Plain json sorts its keys, so this compares values whatever their order: equality with a
    // Probe that has just os and arch set shows that the one line touched no other fact.
    EXPECT_EQ(nlohmann::json(p.to_json()), nlohmann::json(want.to_json()));
    EXPECT_EQ(p.to_json().size(), 34u);
    EXPECT_EQ(p.to_json().begin().key(), "os");
    // Without a uname line the whole reading is refused, even when the other lines are well
    // formed; other missing facts just keep their defaults.
    EXPECT_FALSE(parse_probe("uid=0\nroot=yes\n"));
    EXPECT_EQ(parse_probe("root=yes").error(), common::Error::unreadable("vérifications illisibles (aucune ligne uname)"));
}

TEST(Probe, LinesAreReadKeyByKey) {
    // Most lines hold an oddity of their own, to show that a refused value costs its own fact and
    // nothing after it: the final uid is still read, past a line with no equals sign and despite
    // its blanks.
    const Probe p = parsed("uname=Linux x86_64\r\nhome=/home/kestrune/../root\nclaude=relative/claude\nuserns_restrict=\n"
                           "glibc=glibc 2.39\npython3=3.12\nbrowser_version=Google Chrome for Testing 156.0.8078.4\n"
                           "os_id=Ubuntu\nos_like=\"debian\"\ndisk_kb=+12\ntmp_kb=1x\nmem_kb=99999999999999999999\n"
                           "voice_model_name=ggml-tiny.bin\nbwrap_run=maybe\nvoice_check=failed\nnoequals\n  uid = 0 \n");
    // A path has to be absolute and free of .. steps, so both values leave their fact empty.
    EXPECT_FALSE(p.user_home);
    EXPECT_FALSE(p.claude);
    EXPECT_FALSE(p.userns_restricted);
    EXPECT_EQ(p.glibc, "2.39");
    EXPECT_EQ(p.python3, "3.12");
    EXPECT_EQ(p.browser_version, "156.0.8078.4");
    // Capitals are dropped, not lowered, so Ubuntu becomes buntu; os_like, with its quotes
    // removed, is what still leads pkg_manager to apt_get below.
    EXPECT_EQ(p.os_id, "buntu");
    // A leading + passes, 1x is refused for its tail, and twenty nines exceed the 64-bit maximum
    // of 18446744073709551615, so mem_kb stays empty instead of wrapping or being capped.
    EXPECT_EQ(p.disk_kb, 12u);
    EXPECT_FALSE(p.tmp_kb);
    EXPECT_FALSE(p.mem_kb);
    EXPECT_FALSE(p.voice_model_name);
    EXPECT_EQ(p.bwrap_run, false);
    EXPECT_TRUE(p.voice_check_failed);
    EXPECT_TRUE(p.is_root);
    EXPECT_EQ(pkg_manager(p), PkgManager::apt_get);
    EXPECT_EQ(parsed("uname=Linux x86_64\nuserns_restrict=1\npython3=\n").userns_restricted, true);
    EXPECT_FALSE(parsed("uname=Linux x86_64\npython3=\n").python3);
}

TEST(Probe, HelpersReadVersionsAndSystems) {
    EXPECT_EQ(parse_glibc("2.35"), std::pair(2u, 35u));
    EXPECT_EQ(parse_glibc("2.35.1"), std::pair(2u, 35u));
    for (auto bad : {"2", "2.x", "12345.1", ""}) EXPECT_FALSE(parse_glibc(bad)) << bad;
    EXPECT_EQ(parse_claude_version("2.1.270 (Claude Code)"), Version3(2, 1, 270));
    EXPECT_EQ(parse_claude_version("v2.0.5"), Version3(2, 0, 5));
    // Three parts are required, no more and no less, and their length is bounded: 1234567890 would
    // still fit in 32 bits, yet the version is refused.
    for (auto bad : {"2.1", "2.1.270.1", "claude", "2.1.1234567890"}) EXPECT_FALSE(parse_claude_version(bad)) << bad;
    const std::pair<std::string, PkgManager> managers[] = {
        {"os_id=debian", PkgManager::apt_get}, {"os_id=rocky", PkgManager::dnf}, {"os_id=arch", PkgManager::none},
        {"os_id=Ubuntu\nos_like=debian", PkgManager::apt_get}};
    for (const auto& [lines, want] : managers) EXPECT_EQ(pkg_manager(parsed("uname=Linux x86_64\n" + lines)), want) << lines;
    EXPECT_EQ(target_triple(parsed("uname=Linux armv7l")).error(),
              common::Error::invalid("système non pris en charge : Linux armv7l (Linux x86_64 ou aarch64)"));
    EXPECT_EQ(target_triple(parsed("uname=Linux arm64")).value(), "aarch64-unknown-linux-gnu");
    EXPECT_EQ(clean_words("  Rocky  Linux_9 -- ÉTÉ "), "ocky inux_9 --");
}

TEST(Checks, ABareMachineListsWhatIsMissing) {
    // The flags of problems() stand, in order, for a full installation, the box that installs
    // claude and the box that installs the sandbox packages, as the messages in the next test
    // show. std::find leaves room for further problems on so bare a machine.
    const auto found = problems(parsed("uname=Linux x86_64"), true, true, false);
    for (auto want : {"il faut se connecter en root ou avec sudo sans mot de passe (sudo -n)", "systemd introuvable (systemctl)",
                      "espace disque inconnu", "espace libre de /tmp inconnu"})
        EXPECT_NE(std::find(found.begin(), found.end(), want), found.end()) << want;
    EXPECT_TRUE(problems(ready_machine(), false, false, false).empty());
}

TEST(Checks, ClaudeUserAndSandboxProblems) {
    Probe p = ready_machine();
    p.user_home.reset();
    EXPECT_EQ(problems(p, false, false, false), std::vector<std::string>{"utilisateur kestrune absent : lance une installation complète"});
    p = ready_machine();
    p.claude.reset();
    p.curl = false;
    // With the claude box ticked, a missing claude is no problem in itself, but the official
    // installer needs curl. Without the box the message asks for it and curl goes unmentioned,
    // hence a single entry.
    EXPECT_EQ(problems(p, true, true, false),
              std::vector<std::string>{"claude absent et curl introuvable (installateur officiel impossible)"});
    EXPECT_TRUE(problems(p, true, false, false).at(0).starts_with("claude absent : coche « installer claude »"));
    EXPECT_EQ(problems(p, true, false, false).size(), 1u);
    p = ready_machine();
    // The restriction stops being a problem once a profile is in place or the sandbox box is
    // ticked, since the sandbox steps then install one.
    p.userns_restricted = true;
    EXPECT_TRUE(problems(p, false, false, false).at(0).starts_with("AppArmor empêche bwrap"));
    EXPECT_TRUE(problems(p, false, false, true).empty());
    p.bwrap_profile = true;
    EXPECT_TRUE(problems(p, false, false, false).empty());
    p = ready_machine();
    p.socat = false;
    p.bwrap = false;
    EXPECT_EQ(problems(p, false, false, false).at(0),
              "bac à sable de claude incomplet : bubblewrap (bwrap) et socat absent (exigé sous Linux ; sans lui, aucun agent ne "
              "démarre) — coche « installer les prérequis du bac à sable »");
    EXPECT_TRUE(problems(p, false, false, true).empty());
    // Ticking the box helps only where packages can be installed: arch maps to PkgManager::none,
    // so the missing tools are a problem again.
    p.os_id = "arch";
    EXPECT_TRUE(problems(p, false, false, true).at(0).starts_with("bac à sable de claude : bubblewrap (bwrap) et socat absent et distribution inconnue"));
}

TEST(Checks, VoiceNeedsFollowMemoryAndTheModelInPlace) {
    Probe p = ready_machine();
    p.mem_kb = 2 * 1024 * 1024;
    EXPECT_EQ(expected_model(p).file, "ggml-base.bin");
    p.mem_kb = 4 * 1024 * 1024;
    EXPECT_EQ(expected_model(p).file, "ggml-small.bin");
    p.ffmpeg = p.whisper = true;
    p.whisper_run = true;
    p.voice_model_name = "ggml-small.bin";
    p.voice_model_bytes = 487'601'967;
    EXPECT_FALSE(voice_needs(p, false).any());
    // Disk space counts for what is still to be fetched: with the tools and the model in place, 1
    // kB free is no obstacle. A wrong checksum asks for a new download, so the space is put back
    // before the steps are listed.
    p.disk_kb = 1;
    EXPECT_FALSE(voice_unsupported(p, false));
    EXPECT_TRUE(voice_steps({}, p, false).empty());
    p.voice_model_sha_ok = false;
    EXPECT_TRUE(voice_needs(p, false).model);
    p.disk_kb = 5'000'000;
    const auto steps = voice_steps({}, p, false);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].label, "Vocaux : télécharger le modèle de reconnaissance vocale (français)");
    EXPECT_EQ(steps[0].timeout, 2800u);
    EXPECT_EQ(steps[1].label, "Vocaux : vérifier la transcription pour kestrune");
    EXPECT_TRUE(steps[0].optional && steps[1].optional);
    // 512 * 1024 kB is 512 Mo, under the floor of 800. The refusal also empties the step list,
    // although the model is still marked wrong.
    p.mem_kb = 512 * 1024;
    EXPECT_EQ(voice_unsupported(p, false), "vocaux : mémoire insuffisante (512 Mo, il faut au moins 800 Mo pour la reconnaissance vocale)");
    EXPECT_TRUE(voice_steps({}, p, false).empty());
}

TEST(Steps, SandboxAndBrowserFollowTheMachine) {
    Probe ubuntu = parsed("uname=Linux x86_64\nuid=0\nos_id=ubuntu\nuserns_restrict=1\nglibc=glibc 2.39\nmem_kb=4000000\n"
                          "disk_kb=9000000\n");
    std::vector<std::string> labels;
    for (const auto& s : sandbox_steps({}, ubuntu)) labels.push_back(s.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Bac à sable : relire la liste des paquets (apt-get update)",
                                                "Bac à sable : installer bubblewrap et socat (doc officielle)",
                                                "Bac à sable : profil AppArmor bwrap (doc officielle, Ubuntu 24.04 et plus)",
                                                "Bac à sable : recharger AppArmor"}));
    EXPECT_TRUE(sandbox_steps({}, ready_machine()).empty());

    const auto browser = browser_steps({}, ubuntu);
    ASSERT_EQ(browser.size(), 4u);
    // The library list depends on the system: Ubuntu with glibc 2.39 gets libasound2t64 and no
    // libwayland-client0, while the Debian machine does get the latter.
    EXPECT_NE(browser[0].display().find("libasound2t64"), std::string::npos);
    EXPECT_EQ(browser[0].display().find("libwayland-client0"), std::string::npos);
    Probe debian = ready_machine();
    EXPECT_NE(browser_steps({}, debian).at(0).display().find("libwayland-client0"), std::string::npos);
    debian.browser = true;
    debian.browser_version = "156.0.8078.4";
    debian.browser_run = true;
    EXPECT_TRUE(browser_steps({}, debian).empty());
    // The browser is there but does not start, so it isn't downloaded again: the system libraries
    // and a new trial are what remain.
    debian.browser_run = false;
    labels.clear();
    for (const auto& s : browser_steps({}, debian)) labels.push_back(s.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Navigateur : bibliothèques système (apt-get, liste Playwright)",
                                                "Navigateur : vérifier qu'il démarre pour kestrune (bac à sable actif)"}));
}

// Every script a step sends is well-formed shell.
TEST(Steps, ScriptsParse) {
    Probe p = parsed("uname=Linux x86_64\nuid=0\nos_id=ubuntu\nuserns_restrict=1\nglibc=glibc 2.39\nmem_kb=4000000\n"
                     "disk_kb=9000000\ntmp_kb=9000000\n");
    std::vector<Step> all = voice_steps({}, p, true);
    for (auto& s : browser_steps({}, p)) all.push_back(s);
    for (auto& s : sandbox_steps({}, p)) all.push_back(s);
    ASSERT_EQ(all.size(), 4u + 4u + 4u);
    test_support::TempDir dir;
    // The remote line is "sh -c <quoted script>": the shell unquotes it, then only parses the script.
    test_support::spit(dir.path() / "check", "eval \"set -- $(cat \"$1\")\"; sh -n -c \"$3\"\n");
    int scripts = 0;
    for (const Step& s : all) {
        // The last argument holds the whole remote command line. Three of the twelve steps send a
        // plain command and are skipped; the count of 9 after the loop keeps this filter from
        // silently skipping more.
        const std::string& remote = s.args.back();
        if (!remote.starts_with("sh -c ")) continue;
        ++scripts;
        // The line goes through a file so that the shell of std::system doesn't unquote it first.
        // In check, set -- splits it into sh, -c and the script, which is why $3 is what gets
        // parsed.
        test_support::spit(dir.path() / "line", remote);
        EXPECT_EQ(std::system(fmt::format("sh '{}' '{}'", (dir.path() / "check").string(), (dir.path() / "line").string()).c_str()), 0)
            << s.label;
    }
    EXPECT_EQ(scripts, 9);
    test_support::spit(dir.path() / "probe", PROBE_SCRIPT);
    EXPECT_EQ(PROBE_SCRIPT.find('\n'), std::string::npos);
    EXPECT_EQ(std::system(fmt::format("sh -n '{}'", (dir.path() / "probe").string()).c_str()), 0);
}

} // namespace probe_tests
