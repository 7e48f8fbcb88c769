// The plan built from a probe, its fingerprint, the carried executables, and the run of a plan.
#include "install/install_plan.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/bundle.hpp"
#include "install/plan_run.hpp"
#include "install/plans.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace plan_tests {

using namespace app::link;
using namespace app::install;

// Fields are set by position, so their order matters. The key path /keys/kt comes back in the
// expected scp command after -i, and root@kt-vps as its target.
const machines::Machine KT{"kt", "KT", "root@kt-vps", "/keys/kt", std::nullopt, std::nullopt, 1};
// 64 characters, the length of a SHA-256 in hex. A shorter text such as "abc" is refused by plan.
const std::string SHA(64, 'b');
// Fixed so that the upload folder and the plan's fingerprint come out the same on each run. It
// must stay lowercase hex, since plan refuses uppercase digits.
const std::string RANDOM_TEXT = "0123456789abcdef0123456789abcdef";

// Goes through parse_probe, so these tests also depend on the key=value format of the probe.
// Claude 2.1.328 is above the required 2.1.270, which is why no claude step is planned for this
// machine. The probe is returned by value, so a test may alter its copy without touching the
// others.
Probe ready_machine() {
    return *parse_probe("uname=Linux x86_64\nuid=0\nroot=yes\ndisk_kb=5000000\ntmp_kb=900000\nhome=/home/kestrune\n"
                        "claude=/home/kestrune/.local/bin/claude\nclaude_version=2.1.328 (Claude Code)\ndudove=yes\n"
                        "systemd=yes\ncurl=yes\nbwrap=yes\nsocat=yes\nos_id=debian\nbwrap_run=yes\nglibc=glibc 2.36\n"
                        "mem_kb=4000000\nffmpeg=yes\n");
}

// Keeps the order of the steps, so comparing the result checks their order and count as well as
// their texts.
std::vector<std::string> labels(const Plan& p) {
    std::vector<std::string> out;
    for (const auto& s : p.steps) out.push_back(s.label);
    return out;
}

// The order carries the guarantee: the new binary is sent, its fingerprint compared, then put in
// place beside the old one and started once, all before the old one is kept as .prev and replaced.
// A failure in any step before the replacement leaves the old binary in use.
TEST(Plan, AnUpdateOfAReadyMachineHasTwelveSteps) {
    auto p = plan(KT, ready_machine(), "/app/dudove/kestrune-dudove-x86_64-unknown-linux-gnu", SHA, RANDOM_TEXT, {});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(labels(*p), (std::vector<std::string>{
                              "Vérifier que le bac à sable (bwrap) démarre pour kestrune",
                              "Préparer /opt/kestrune",
                              "Dossier d'envoi privé",
                              "Envoyer le binaire (scp)",
                              "Vérifier l'empreinte SHA-256 (attendue : " + SHA + ")",
                              "Poser le nouveau binaire (root, 0755)",
                              "Vérifier que le nouveau binaire démarre et annonce la version 2.8.117",
                              "Garder l'ancien binaire (kestrune-dudove.prev), s'il existe",
                              "Remplacer l'ancien binaire (atomique)",
                              "Retirer la copie envoyée",
                              "Ranger le dossier d'envoi (vide)",
                              "Service systemd : installer, activer, (re)démarrer",
                          }));
    // The random text is the only variable part of the folder name, so two plans with different
    // texts don't share a folder.
    EXPECT_EQ(p->upload_dir, "/tmp/kestrune-dudove-" + RANDOM_TEXT);
    // BatchMode stops scp from waiting for a password nobody can type, and strict host key
    // checking refuses an unknown host. With an interval of 15 s and a count of 3, a dead
    // connection is dropped after about 45 s. The "--" ends the options, so a path is never read
    // as one.
    EXPECT_EQ(p->steps[3].display(),
              "scp -q -o BatchMode=yes -o StrictHostKeyChecking=yes -o ConnectTimeout=10 -o ServerAliveInterval=15 -o "
              "ServerAliveCountMax=3 -i /keys/kt -o IdentitiesOnly=yes -- /app/dudove/kestrune-dudove-x86_64-unknown-linux-gnu "
              "root@kt-vps:/tmp/kestrune-dudove-" + RANDOM_TEXT + "/kestrune-dudove");
    // The whole remote command is the last argument, as a single string for the remote shell. That
    // is why args.back() is enough to read it.
    EXPECT_EQ(p->steps[1].args.back(), "install -d -m 0755 -o root -g root /opt/kestrune");
    // No -p here: mkdir then fails if the folder already exists, so the upload never lands in a
    // folder somebody else made in /tmp. Mode 0700 keeps other users out.
    EXPECT_EQ(p->steps[2].args.back(), "mkdir -m 0700 /tmp/kestrune-dudove-" + RANDOM_TEXT);
    // The fingerprint of these exact inputs: any change of a label, command, limit or check moves it.
    EXPECT_EQ(p->id, "bf9c0458e1dd7a87edfd2fbaee034cbf63f083c0e601f1b948b570ca5b403b81");
}

// The fingerprint must be stable for equal inputs and move when any field of a step moves, since
// it is what ties the plan shown to the plan run.
TEST(Plan, TheIdFollowsEveryFieldOfEveryStep) {
    const auto base = plan(KT, ready_machine(), "/b", SHA, RANDOM_TEXT, {});
    ASSERT_TRUE(base);
    EXPECT_EQ(plan(KT, ready_machine(), "/b", SHA, RANDOM_TEXT, {})->id, base->id);
    // With whisper present, running and given a model, asking for voice or not yields the same
    // steps, hence the same id.
    Probe voiced = ready_machine();
    voiced.whisper = true;
    voiced.whisper_run = true;
    voiced.voice_model_name = "ggml-small.bin";
    voiced.voice_model_bytes = 487'601'967;
    EXPECT_EQ(plan(KT, voiced, "/b", SHA, RANDOM_TEXT, {})->id, plan(KT, voiced, "/b", SHA, RANDOM_TEXT, {.install_voice = true})->id);
    std::vector<Step> steps = base->steps;
    // plan_id gets the steps alone and still equals the id of the plan, so nothing outside the
    // steps enters the fingerprint.
    const std::string id = plan_id(steps);
    EXPECT_EQ(id, base->id);
    // Each pass starts from a fresh copy and changes one field, so a difference can only come from
    // that field. The step at index 4 must start as non-optional, or the last pass would change
    // nothing. A field added to Step needs its own pass here.
    for (int field = 0; field < 5; ++field) {
        std::vector<Step> changed = steps;
        Step& s = changed[4];
        if (field == 0) s.label += "!";
        if (field == 1) s.args.push_back("x");
        if (field == 2) s.timeout += 1;
        if (field == 3) s.check = Check{Check::Sha256{std::string(64, 'c')}};
        if (field == 4) s.optional = true;
        EXPECT_NE(plan_id(changed), id) << field;
    }
}

// 2.1.100 is below the minimum of 2.1.270, so two steps come ahead of the usual twelve: the
// installation, then a check of the version it left. That makes 14.
TEST(Plan, ClaudeIsInstalledOverHttpsOnly) {
    Probe old = ready_machine();
    old.claude_version = "2.1.100";
    auto p = plan(KT, old, "/b", SHA, RANDOM_TEXT, {});
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->steps.size(), 14u);
    EXPECT_EQ(p->steps[0].label, "Installer claude pour kestrune (installateur officiel)");
    // Without pipefail the pipe would report only the status of bash, and a failed download
    // feeding it nothing would pass as a success. --proto-redir extends the https rule to
    // redirects, which --proto alone would not restrict in the same way.
    EXPECT_NE(p->steps[0].display().find("set -o pipefail; curl -fsSL --proto =https --proto-redir =https "
                                         "https://claude.ai/install.sh | bash"),
              std::string::npos)
        << p->steps[0].display();
    EXPECT_EQ(p->steps[1].check.text(), "claude>=2.1.270");
    // Sources is the last, optional argument of plan. Overriding one address changes the command,
    // and so the fingerprint too.
    Sources mirror;
    mirror.claude_installer = "https://mirror.example/install.sh";
    EXPECT_NE(plan(KT, old, "/b", SHA, RANDOM_TEXT, {}, mirror)->steps[0].display().find("https://mirror.example/install.sh"),
              std::string::npos);
}

TEST(Plan, AFreshMachineGetsTheUserClaudeAndTheSandbox) {
    // The probe has no lines for home, claude, bwrap or socat: a missing key stands for a missing
    // component and doesn't make parsing fail.
    Probe fresh = *parse_probe("uname=Linux x86_64\nuid=0\nroot=yes\ndisk_kb=5000000\ntmp_kb=900000\nsystemd=yes\ncurl=yes\n"
                               "os_id=ubuntu\nuserns_restrict=1\nglibc=glibc 2.39\n");
    auto p = plan(KT, fresh, "/b", SHA, RANDOM_TEXT, {.full = true, .install_claude = true, .install_sandbox = true});
    ASSERT_TRUE(p) << p.error();
    // 19 steps in all: indices 0 to 2 come before the sandbox, which opens at index 3 with four
    // steps, and twelve remain, as many as for a ready machine.
    ASSERT_EQ(p->steps.size(), 3u + 4u + 12u);
    EXPECT_EQ(p->steps[0].label, "Créer l'utilisateur kestrune (sans sudo ni connexion)");
    EXPECT_EQ(p->steps[3].label, "Bac à sable : relire la liste des paquets (apt-get update)");
    // Same machine without the two install options: plan returns an error telling which box to
    // tick and doesn't add the installation by itself.
    auto refused = plan(KT, fresh, "/b", SHA, RANDOM_TEXT, {.full = true});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("claude absent : coche « installer claude »")) << refused.error();
}

TEST(Plan, InputsAreChecked) {
    // Too short with 15 characters, uppercase digits, and too long with 65. The text ends up in a
    // remote shell command and a path, so its form is checked before any step is built.
    const std::pair<std::string, std::string> randoms[] = {{"0123456789abcde", "aléa invalide"},
                                                          {"0123456789ABCDEF", "aléa invalide"},
                                                          {std::string(65, 'a'), "aléa invalide"}};
    for (const auto& [r, want] : randoms) EXPECT_EQ(plan(KT, ready_machine(), "/b", SHA, r, {}).error(), common::Error::invalid(want)) << r;
    EXPECT_EQ(plan(KT, ready_machine(), "/b", "abc", RANDOM_TEXT, {}).error(), common::Error::invalid("empreinte SHA-256 locale invalide"));
    // The message repeats the path as given, so the user can see which one was refused.
    EXPECT_EQ(plan(KT, ready_machine(), "relative/b", SHA, RANDOM_TEXT, {}).error(), common::Error::invalid("fichier local non absolu : relative/b"));
}

// A 20-byte ELF header with the given class, encoding and machine.
void elf(const std::filesystem::path& path, unsigned char cls, unsigned char data, std::uint16_t machine, std::size_t size = 20) {
    std::string bytes(size, '\0');
    // The literal is in two pieces because E is a hex digit: in one piece, the escape would
    // swallow it and no longer mean the byte 0x7f.
    bytes.replace(0, 4, "\x7f" "ELF");
    if (size > 5) {
        bytes[4] = static_cast<char>(cls);
        bytes[5] = static_cast<char>(data);
    }
    // The machine number sits at offsets 18 and 19, low byte first: 183 is 0xb7, written as b7
    // then 00. Index 19 exists only from size 20 on.
    if (size >= 20) {
        bytes[18] = static_cast<char>(machine & 0xff);
        bytes[19] = static_cast<char>(machine >> 8);
    }
    test_support::spit(path, bytes);
}

TEST(Bundle, ElfHeadersAreCheckedForTheTarget) {
    test_support::TempDir dir;
    const auto f = dir.path() / "d";
    const std::string x86 = "x86_64-unknown-linux-gnu", arm = "aarch64-unknown-linux-gnu";
    // Class 2 is 64-bit and encoding 1 little-endian; 62 is x86-64 and 183 is AArch64. The three
    // refused cases each break one thing: the class, the encoding, then the match between machine
    // and triple.
    struct Case {
        unsigned char cls, data;
        std::uint16_t machine;
        std::string triple;
        bool ok;
    } cases[] = {{2, 1, 62, x86, true}, {2, 1, 183, arm, true}, {1, 1, 62, x86, false}, {2, 2, 62, x86, false}, {2, 1, 62, arm, false}};
    for (const auto& c : cases) {
        elf(f, c.cls, c.data, c.machine);
        auto ok = bundle::elf_matches(f, c.triple);
        EXPECT_EQ(ok.has_value(), c.ok) << int(c.cls) << int(c.data) << c.machine;
        if (c.ok) continue;
        EXPECT_EQ(ok.error(), common::Error::invalid(fmt::format("le binaire {} n'est pas un exécutable Linux pour {} : binaire refusé", f.string(), c.triple)));
    }
    // One byte short of the machine number, the file counts as unreadable and not as built for
    // another target, so the message differs.
    elf(f, 2, 1, 62, 19);
    EXPECT_TRUE(bundle::elf_matches(f, x86).error().text.starts_with("binaire d'dudove illisible (" + f.string() + ") : "));
    // The file doesn't exist and the call still succeeds: for this non-Linux triple the header is
    // not read.
    EXPECT_TRUE(bundle::elf_matches(dir.path() / "none", "aarch64-apple-darwin"));
}

// The version is taken from the last line that isn't blank, so greetings before it and a carriage
// return after it do no harm.
TEST(Bundle, TheAnnouncedVersionIsTheLastLine) {
    EXPECT_TRUE(bundle::check_version("2.8.117\r\n\n   \n", "2.8.117"));
    EXPECT_TRUE(bundle::check_version("starting\n2.8.117\n\n", "2.8.117"));
    // The line must equal the version, not just end with it. The message shows it without its
    // whitespace, hence the joined words.
    EXPECT_EQ(bundle::check_version("kestrune-dudove 2.8.117\n", "2.8.117").error(),
              common::Error::invalid("le binaire d'dudove annonce la version « kestrune-dudove2.8.117 » au lieu de 2.8.117 : binaire refusé"));
    EXPECT_EQ(bundle::check_version("", "2.8.117").error(),
              common::Error::invalid("le binaire d'dudove annonce la version «  » au lieu de 2.8.117 : binaire refusé"));
    // The announced text is cut to 40 characters in the message: of the 61 here, 20 x and the
    // accented letter are lost.
    EXPECT_EQ(bundle::check_version(std::string(60, 'x') + "é", "1").error(),
              common::Error::invalid("le binaire d'dudove annonce la version « " + std::string(40, 'x') + " » au lieu de 1 : binaire refusé"));
}

// The search goes through the override folder, then the dudove folder of the resources, then the
// folder of the app's binaries, and stops at the first regular file.
TEST(Bundle, TheOverrideWinsAndOnlyRegularFilesCount) {
    test_support::TempDir dir;
    const std::string name = "kestrune-dudove-x86_64-unknown-linux-gnu";
    std::filesystem::create_directories(dir.path() / "over");
    std::filesystem::create_directories(dir.path() / "res/dudove");
    std::filesystem::create_directories(dir.path() / "bin");
    elf(dir.path() / "res/dudove" / name, 2, 1, 62);
    elf(dir.path() / "bin" / name, 2, 1, 62);
    std::filesystem::create_directory(dir.path() / "over" / name); // a folder is skipped
    // A copy also lies in bin, so this result shows both that the folder in over is passed by and
    // that the resources come before bin.
    EXPECT_EQ(bundle::find("x86_64-unknown-linux-gnu", dir.path() / "over", dir.path() / "res", dir.path() / "bin"),
              dir.path() / "res/dudove" / name);
    std::filesystem::remove(dir.path() / "over" / name);
    elf(dir.path() / "over" / name, 2, 1, 62);
    EXPECT_EQ(bundle::find("x86_64-unknown-linux-gnu", dir.path() / "over", dir.path() / "res", dir.path() / "bin"),
              dir.path() / "over" / name);
    // The link's target is never created, so a name that exists but leads nowhere doesn't count as
    // found.
    std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "res/dudove/kestrune-dudove-aarch64-apple-darwin");
    EXPECT_FALSE(bundle::find("aarch64-apple-darwin", std::nullopt, dir.path() / "res", dir.path() / "bin"));
    // Only the architecture changes, which is enough to turn the wanted triple into the aarch64
    // one, for which no file was made.
    Probe arm = ready_machine();
    arm.arch = "aarch64";
    EXPECT_EQ(binary_for(arm, std::nullopt, dir.path() / "res", dir.path() / "bin").error(),
              common::Error::not_found("binaire d'dudove pour aarch64-unknown-linux-gnu absent de l'app (attendu : kestrune-dudove-aarch64-unknown-linux-gnu)"));
    EXPECT_EQ(binary_for(ready_machine(), std::nullopt, dir.path() / "res", dir.path() / "bin").value(), dir.path() / "res/dudove" / name);
}

// Runs each step as the local program it names: a plan of sh commands.
Step sh(std::string label, std::string script, bool optional = false, Check check = {}) {
    return Step{std::move(check), std::move(label), "sh", {"-c", std::move(script)}, 10, optional};
}

struct Recorded {
    std::vector<std::string> lines;
    std::vector<Progress> all;
    // The callback keeps a pointer to this object, which must outlive the run. A temporary passed
    // within the call is enough, as it lives until the full expression ends.
    std::function<void(Progress)> sink() {
        return [this](Progress p) {
            // Written before the move below, which empties p. A missing error shows as "-".
            lines.push_back(fmt::format("{} {} {}", p.index, p.status, p.error.value_or("-")));
            all.push_back(std::move(p));
        };
    }
};

// The steps have no field for a family: the start of the label, "Vocaux", is what links steps 0, 1
// and 3. Their scripts would succeed, so steps 1 and 3 are skipped only because step 0 failed.
TEST(Run, AFailedOptionalStepSkipsItsFamilyOnly) {
    Plan p{"id", {sh("Vocaux : installer ffmpeg", "echo nope >&2; exit 3", true), sh("Vocaux : installer whisper", "true", true),
                  sh("Navigateur : x", "true", true), sh("Vocaux : vérifier", "true", true), sh("Poser", "true")},
           "/tmp/kestrune-dudove-x", "", std::nullopt};
    Recorded r;
    ssh::RealRunner runner{std::make_shared<ssh::Children>()};
    auto out = run_plan(runner, p, r.sink());
    ASSERT_TRUE(out) << out.error();
    // The failed step reports running, then skipped with its error; its relatives report skipped
    // alone, without running. The two blanks after sh come from an empty host name.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"0 running -", "0 skipped sh  : la commande a échoué (code 3) — nope",
                                                 "1 skipped -", "2 running -", "2 done -", "3 skipped -", "4 running -", "4 done -"}));
    ASSERT_TRUE(out->voice_failed);
    EXPECT_EQ(out->voice_failed->label, "Vocaux : installer ffmpeg");
    EXPECT_FALSE(out->browser_failed);
    // Converting to nlohmann::json sorts the keys, so error comes first here, while to_json itself
    // keeps the order of the fields, as the next check shows.
    EXPECT_EQ(nlohmann::json(r.all[0].to_json()).dump(), R"({"error":null,"index":0,"label":"Vocaux : installer ffmpeg","status":"running","total":5})");
    EXPECT_EQ(r.all[0].to_json().begin().key(), "index");
}

TEST(Run, ARequiredFailureStopsAndNamesTheUploadFolder) {
    const std::string sha(64, 'a');
    // The script exits with 0 but prints a digest of f where a is expected, so the failure comes
    // from the check on the output and not from the exit code.
    Plan p{"id",
           {sh("Dossier d'envoi privé", "true"), sh("Vérifier l'empreinte", "echo " + std::string(64, 'f') + " f", false, Check{Check::Sha256{sha}}),
            sh("jamais", "true")},
           "/tmp/kestrune-dudove-abc", "", std::nullopt};
    Recorded r;
    ssh::RealRunner runner{std::make_shared<ssh::Children>()};
    auto out = run_plan(runner, p, r.sink());
    const std::string text = "empreinte SHA-256 différente : binaire abîmé pendant l'envoi — le dossier d'envoi "
                             "/tmp/kestrune-dudove-abc reste sur le VPS (à ranger à la main)";
    ASSERT_FALSE(out);
    // The returned error starts with the step's label; the progress event carries the text alone,
    // since it has its own label field.
    EXPECT_EQ(out.error().text, "Vérifier l'empreinte : " + text);
    EXPECT_EQ(r.lines.back(), "1 failed " + text);
    // Running and done for step 0, running and failed for step 1. The third step leaves no event
    // at all.
    EXPECT_EQ(r.lines.size(), 4u);

    // Here the folder was tidied before the failure, so the message must not tell the user to
    // clean it up. With nothing on stderr, the text ends right after the dash.
    Plan later{"id", {sh("Dossier d'envoi privé", "true"), sh("Ranger le dossier d'envoi (vide)", "true"), sh("Service", "exit 1")},
               "/tmp/kestrune-dudove-abc", "", std::nullopt};
    out = run_plan(runner, later, Recorded().sink());
    EXPECT_EQ(out.error().text, "Service : sh  : la commande a échoué (code 1) — ");
}

TEST(Run, ChecksReadTheOutput) {
    ssh::RealRunner runner{std::make_shared<ssh::Children>()};
    // Runs a one-step plan and gives back the error text, or an empty string on success.
    auto one = [&](std::string script, Check check) {
        Plan p{"id", {sh("S", std::move(script), false, std::move(check))}, "/u", "", std::nullopt};
        auto out = run_plan(runner, p, [](Progress) {});
        return out ? std::string() : out.error().text;
    };
    // One below the minimum in the last number: the comparison is made on the version read from
    // the output.
    EXPECT_EQ(one("echo 2.1.269 '(Claude Code)'", Check{Check::ClaudeMin{"2.1.270"}}),
              "S : Claude installé pour kestrune trop ancien (2.1.269, il faut au moins 2.1.270) : l'installateur officiel n'a pas "
              "abouti — vérifie la connexion internet du serveur, puis relance l'installation (« Réparer »)");
    // A line without a version ahead of the right one is passed over.
    EXPECT_EQ(one("echo bonjour; echo 2.1.300 '(Claude Code)'", Check{Check::ClaudeMin{"2.1.270"}}), "");
    EXPECT_TRUE(one("echo rien", Check{Check::ClaudeMin{"2.1.270"}}).starts_with("S : Claude introuvable pour kestrune"));
    EXPECT_EQ(one("echo 2.8.116", Check{Check::Version{"2.8.117"}}),
              "S : le binaire d'dudove annonce la version « 2.8.116 » au lieu de 2.8.117 : binaire refusé ; l'ancien binaire reste en place");
    // The step's limit is in seconds, although the runner takes milliseconds. With 1 s against a
    // sleep of 5, the error names the limit and no exit code.
    Plan slow{"id", {Step{{}, "Lent", "sh", {"-c", "sleep 5"}, 1, false}}, "/u", "", std::nullopt};
    EXPECT_EQ(run_plan(runner, slow, [](Progress) {}).error().text, "Lent : sh : délai dépassé (1 s)");
}

// The hint names the host after "--", or for scp the host of its target.
class Failing final : public ssh::Runner {
public:
    // Returns an output with code 255, not an error: the command started and then failed, which is
    // the path that builds the hint.
    std::expected<ssh::Output, common::Error> run(const std::string&, const std::vector<std::string>&,
                                                std::chrono::milliseconds) override {
        return ssh::Output{"", "Connection closed", 255};
    }
};

TEST(Run, AFailedScpNamesItsTargetHost) {
    // The host is what precedes the colon in the last argument: root@vps1:/tmp/x gives root@vps1.
    Plan p{"id", {Step{{}, "Envoyer", "scp", {"-q", "--", "/local", "root@vps1:/tmp/x"}, 600, false}}, "/u", "", std::nullopt};
    Failing runner;
    EXPECT_EQ(run_plan(runner, p, [](Progress) {}).error().text,
              "Envoyer : scp root@vps1 : la commande a échoué (code 255) — Connection closed");
    // ssh itself exits with 255 when it can't connect or authenticate, so this code gets its own
    // wording. For scp the same code keeps the general one.
    Plan s{"id", {Step{{}, "Distant", "ssh", {"-o", "BatchMode=yes", "--", "vps2", "true"}, 60, false}}, "/u", "", std::nullopt};
    EXPECT_EQ(run_plan(runner, s, [](Progress) {}).error().text,
              "Distant : ssh n'a pas pu joindre vps2 (connexion ou authentification, code 255) — Connection closed");
    // A plan without steps succeeds and must not call the progress callback, which would fail the
    // test.
    EXPECT_TRUE(run_plan(runner, Plan{}, [](Progress) { ADD_FAILURE(); }));
}

TEST(PlanBook, OnlyThePlanShownLastRunsAndOnlyOnce) {
    plans::PlanBook book;
    const std::string first = book.show("m1", Plan{"p1", {}, "", "", std::nullopt});
    // A second plan for the same machine replaces the first, so p1 can no longer be taken.
    const std::string second = book.show("m1", Plan{"p2", {}, "", "", std::nullopt});
    EXPECT_EQ(first, "p1");
    EXPECT_EQ(book.take("m1", "p1").error(), common::Error::conflict("ce plan n'a pas été montré (ou a déjà servi) : relance la vérification"));
    // A request for the wrong machine is refused without using up the plan: the next line still
    // takes it with the same id.
    EXPECT_EQ(book.take("m2", second).error(), common::Error::conflict("ce plan a été montré pour une autre machine : relance la vérification"));
    EXPECT_TRUE(book.take("m1", second));
    // Taking removes the plan, so a repeated click can't run it twice.
    EXPECT_FALSE(book.take("m1", second));
    book.show("m3", Plan{"p3", {}, "", "", std::nullopt});
    book.forget_machine("m3");
    EXPECT_FALSE(book.take("m3", "p3"));
}

TEST(PlanBook, OneRunPerMachine) {
    // Must exist before the refused claim below, or its log line would not be counted.
    test_support::LogCapture logs;
    plans::RunningPlans running;
    auto a = plans::RunningPlan::claim(running, "m1");
    ASSERT_TRUE(a);
    EXPECT_EQ(plans::RunningPlan::claim(running, "m1").error().text,
              "une installation ou une mise à jour est déjà en cours sur m1 : attends sa fin");
    // The claim is kept per machine, so another id is accepted. This one is a temporary and ends
    // with the statement.
    EXPECT_TRUE(plans::RunningPlan::claim(running, "local"));
    EXPECT_TRUE(plans::plan_running(running, "m1"));
    EXPECT_EQ(logs.count("plan refusé : un autre est déjà en cours sur cette machine"), 1u);
    { auto moved = std::move(*a); }
    // The claim went with the move and ended with the block, although a is still alive: release
    // follows the owner, not the variable that first held it.
    EXPECT_FALSE(plans::plan_running(running, "m1"));
    EXPECT_TRUE(plans::RunningPlan::claim(running, "m1"));
}

} // namespace plan_tests

namespace plan_tests {

// Dumped without a conversion to nlohmann::json, so the keys stay in the order of the fields.
TEST(PlanProgress, AStepIsWrittenInItsFieldOrder) {
    const Progress p{.index = 2, .total = 5, .label = "l", .status = "failed", .error = "e"};
    EXPECT_EQ(p.to_json().dump(), R"({"index":2,"total":5,"label":"l","status":"failed","error":"e"})");
}

} // namespace plan_tests
