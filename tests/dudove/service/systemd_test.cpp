#include "service/systemd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "store_fixture.hpp"

namespace dudove::systemd {
namespace {

// Records every call; answers from `fail` keyed by the first argument.
struct FakeSystemctl final : Systemctl {
    std::vector<std::vector<std::string>> calls;
    std::map<std::string, common::Error> fail;
    std::expected<void, common::Error> run(const std::vector<std::string>& args) override {
        calls.push_back(args);
        if (auto it = fail.find(args.at(0)); it != fail.end()) return std::unexpected(it->second);
        return {};
    }
};

using test_support::slurp;

class SystemdTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(dir_ / "unit");
        fs::create_directories(dir_ / "home");
        exe_ = dir_ / "kestrune-dudove";
        std::ofstream(exe_) << "#!/bin/sh\n";
        fs::permissions(exe_, static_cast<fs::perms>(0755));
        unit_ = dir_ / "unit" / "kestrune-dudove.service";

        host_.euid = [] { return uid_t{0}; };
        host_.exe_path = [this]() -> std::expected<fs::path, common::Error> { return exe_; };
        host_.lookup_user = [this](std::string_view name) -> std::expected<Account, common::Error> {
            if (name != "kestrune" && name != "svc")
                return std::unexpected(common::Error::not_found(fmt::format("utilisateur {} introuvable (créé par l'installation : useradd)", name)));
            return Account{.uid = 990, .home = home_};
        };
        host_.owner_of = [this](const fs::path&) -> std::optional<uid_t> { return home_owner_; };
        host_.clock = &clock_;
        home_ = dir_ / "home";
    }

    std::expected<std::string, common::Error> run(std::string_view name, std::vector<std::string> args) {
        return command_with(name, args, systemctl_, unit_, host_);
    }

    fs::path exe_, unit_, home_;
    std::optional<uid_t> home_owner_ = 990;
    FakeSystemctl systemctl_;
    common::ManualClock clock_{1'750'000'000'123};
    Host host_;
};

TEST_F(SystemdTest, RootIsCheckedBeforeAnything) {
    host_.euid = [] { return uid_t{1000}; };
    EXPECT_EQ(run("install-service", {"--bogus"}).error().text, "install-service --system : à lancer en root (sudo)");
    EXPECT_EQ(run("uninstall-service", {}).error().text, "uninstall-service --system : à lancer en root (sudo)");
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdTest, UnknownCommand) { EXPECT_EQ(run("serve", {}).error().text, "commande inconnue : serve"); }

TEST_F(SystemdTest, InstallUsage) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"--user", "kestrune", "--system"},
        {"--system", "--user"},
        {"--system", "--user", "1abc"},
        {"--system", "--user", "Abc"},
        {"--system", "--user", std::string(33, 'a')},
        {"--system", "extra"},
        {"--system", "--user", "svc", "x"},
    };
    for (const auto& args : refused)
        EXPECT_EQ(run("install-service", args).error().text, "usage: kestrune-dudove install-service --system [--user kestrune]");
    EXPECT_EQ(run("uninstall-service", {}).error().text, "usage: kestrune-dudove uninstall-service --system");
    EXPECT_EQ(run("uninstall-service", {"--system", "--user", "svc"}).error().text,
              "usage: kestrune-dudove uninstall-service --system");
    EXPECT_TRUE(systemctl_.calls.empty());
}

TEST(SystemdNames, UserNamesAndUnitPaths) {
    for (std::string_view ok : std::initializer_list<std::string_view>{"kestrune", "_svc", "a", "a-b_9", std::string_view("abcdefghijabcdefghijabcdefghijab")})
        EXPECT_TRUE(valid_user_name(ok)) << ok;
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "9a", "-a", "Kes", "a b", "a.b", std::string_view("abcdefghijabcdefghijabcdefghijabc")})
        EXPECT_FALSE(valid_user_name(bad)) << bad;
    for (const char* ok : {"/opt/kestrune/bin/kestrune-dudove", "/home/svc_1", "/a.b/c-d"})
        EXPECT_TRUE(unit_path_ok(ok)) << ok;
    for (const char* bad : {"relative/path", "/home/a b", "/opt/../etc", "/opt/a..b", "/home/%h", "/home/é", "/a\nb", "/a$b"})
        EXPECT_FALSE(unit_path_ok(bad)) << bad;
}

// The unit the service must run under, written out here rather than taken from the code under test.
std::string wanted_unit(std::string_view user, std::string_view home, std::string_view exe) {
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
        user, home, exe);
}

TEST(SystemdUnit, TextByteForByte) {
    const auto unit = render_unit("kestrune", "/home/kestrune", "/opt/kestrune/bin/kestrune-dudove");
    ASSERT_TRUE(unit) << unit.error();
    EXPECT_EQ(*unit, wanted_unit("kestrune", "/home/kestrune", "/opt/kestrune/bin/kestrune-dudove"));
    EXPECT_EQ(render_unit("Root", "/home/x", "/opt/x").error().text, "utilisateur invalide : Root");
    EXPECT_EQ(render_unit("svc", "/home/a b", "/opt/x").error().text, "chemin refusé dans l'unité systemd : /home/a b");
    EXPECT_EQ(render_unit("svc", "/home/x", "/opt/a b").error().text, "chemin refusé dans l'unité systemd : /opt/a b");
}

TEST_F(SystemdTest, InstallWritesUnitAndStartsService) {
    fs::permissions(dir_, static_cast<fs::perms>(0755)); // the installer's layout: 0755 in a 0755 folder
    const auto out = run("install-service", {"--system", "--user", "svc"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, fmt::format("service installé : {} (utilisateur svc)", unit_.string()));
    EXPECT_EQ(slurp(unit_), wanted_unit("svc", home_.string(), exe_.string()));
    EXPECT_EQ(mode_of(unit_), 0644u);
    const std::vector<std::vector<std::string>> want = {
        {"daemon-reload"}, {"enable", "kestrune-dudove.service"}, {"restart", "kestrune-dudove.service"}};
    EXPECT_EQ(systemctl_.calls, want);
    // No temporary is left beside the unit.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "unit"), fs::directory_iterator()), 1);
}

TEST_F(SystemdTest, InstallDefaultsToKestruneAndReplacesTheUnit) {
    std::ofstream(unit_) << "old";
    ASSERT_TRUE(run("install-service", {"--system"}));
    EXPECT_NE(slurp(unit_).find("User=kestrune\n"), std::string::npos);
}

TEST_F(SystemdTest, InstallChecksInOrder) {
    struct Case {
        std::function<void()> setup;
        std::string want;
    } cases[] = {
        {[&] { host_.exe_path = []() -> std::expected<fs::path, common::Error> { return std::unexpected(common::Error::io("boom")); }; },
         "chemin du binaire : boom"},
        {[&] {}, "utilisateur nobody9 introuvable (créé par l'installation : useradd)"},
        {[&] { home_ = dir_ / "missing"; },
         fmt::format("dossier personnel introuvable : {} (créé par useradd --create-home)", (dir_ / "missing").string())},
        {[&] { home_owner_ = 0; },
         fmt::format("le dossier personnel {} n'appartient pas à l'utilisateur du service", (dir_ / "home").string())},
        {[&] { home_owner_ = std::nullopt; },
         fmt::format("le dossier personnel {} n'appartient pas à l'utilisateur du service", (dir_ / "home").string())},
        {[&] { exe_ = "/root/kestrune-dudove"; },
         "binaire sous /root, inaccessible à l'utilisateur du service : /root/kestrune-dudove"},
        {[&] { exe_ = dir_ / "nope"; }, fmt::format("binaire {} illisible : No such file or directory", (dir_ / "nope").string())},
        {[&] { fs::permissions(exe_, static_cast<fs::perms>(0750)); },
         fmt::format("binaire {} non exécutable par l'utilisateur du service (attendu : 0755 sous /opt/kestrune)", exe_.string())},
        {[&] { exe_ = dir_; },
         fmt::format("binaire {} non exécutable par l'utilisateur du service (attendu : 0755 sous /opt/kestrune)", dir_.string())},
        {[&] { fs::permissions(exe_, static_cast<fs::perms>(0775)); },
         fmt::format("binaire {} modifiable par un autre utilisateur (attendu : 0755 sous /opt/kestrune)", exe_.string())},
        {[&] { fs::permissions(exe_, static_cast<fs::perms>(0757)); },
         fmt::format("binaire {} modifiable par un autre utilisateur (attendu : 0755 sous /opt/kestrune)", exe_.string())},
        {[&] { fs::permissions(dir_, static_cast<fs::perms>(0777)); },
         fmt::format("binaire {} modifiable par un autre utilisateur (attendu : 0755 sous /opt/kestrune)",
                     (dir_ / "kestrune-dudove").string())},
    };
    const fs::path exe = exe_, home = home_;
    for (auto& c : cases) {
        exe_ = exe;
        home_ = home;
        home_owner_ = 990;
        fs::permissions(exe_, static_cast<fs::perms>(0755));
        fs::permissions(dir_, static_cast<fs::perms>(0700));
        host_.exe_path = [this]() -> std::expected<fs::path, common::Error> { return exe_; };
        c.setup();
        const std::string user = c.want.starts_with("utilisateur nobody9") ? "nobody9" : "svc";
        const auto out = run("install-service", {"--system", "--user", user});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().text, c.want);
        EXPECT_FALSE(fs::exists(unit_));
        EXPECT_TRUE(systemctl_.calls.empty());
    }
}

TEST_F(SystemdTest, RootRuleTakesWholeComponents) {
    exe_ = "/rootfs/kestrune-dudove";
    // Not refused as under /root: the next check (metadata) speaks instead.
    EXPECT_EQ(run("install-service", {"--system"}).error().text,
              "binaire /rootfs/kestrune-dudove illisible : No such file or directory");
}

TEST_F(SystemdTest, HomeWithSpaceIsRefusedInTheUnit) {
    home_ = dir_ / "my home";
    fs::create_directories(home_);
    EXPECT_EQ(run("install-service", {"--system"}).error().text,
              fmt::format("chemin refusé dans l'unité systemd : {}", home_.string()));
    EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(SystemdTest, SystemctlFailureLeavesTheNewUnit) {
    systemctl_.fail["enable"] = systemctl_failure({"enable", "kestrune-dudove.service"}, 1, "nope");
    EXPECT_EQ(run("install-service", {"--system"}).error().text,
              "systemctl enable kestrune-dudove.service a échoué (exit status: 1) nope");
    EXPECT_TRUE(fs::exists(unit_));
    EXPECT_EQ(systemctl_.calls.size(), 2u);
}

TEST_F(SystemdTest, UnwritableUnitFolder) {
    unit_ = dir_ / "absent" / "kestrune-dudove.service";
    const auto out = run("install-service", {"--system"});
    EXPECT_EQ(out.error().text, fmt::format("écriture de {}: No such file or directory",
                                       (dir_ / "absent" / fmt::format("kestrune-dudove.tmp-{}", ::getpid())).string()));
}

TEST_F(SystemdTest, UninstallMovesTheUnitEvenWhenSystemdForgotIt) {
    std::ofstream(unit_) << "unit";
    systemctl_.fail["disable"] = systemctl_failure({"disable", "--now", "kestrune-dudove.service"}, 1,
                                                   "Unit kestrune-dudove.service does not exist.");
    const auto out = run("uninstall-service", {"--system"});
    const fs::path dest = unit_.string() + ".removed-1750000000123";
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "service arrêté ; unité déplacée : " + dest.string());
    EXPECT_EQ(slurp(dest), "unit");
    EXPECT_FALSE(fs::exists(unit_));
    const std::vector<std::vector<std::string>> want = {{"disable", "--now", "kestrune-dudove.service"}, {"daemon-reload"}};
    EXPECT_EQ(systemctl_.calls, want);

    EXPECT_EQ(run("uninstall-service", {"--system"}).value_or(""), "service arrêté ; aucune unité à déplacer");
}

TEST_F(SystemdTest, UninstallStopsOnOtherFailures) {
    std::ofstream(unit_) << "unit";
    systemctl_.fail["disable"] = systemctl_failure({"disable", "--now", "kestrune-dudove.service"}, 1, "Access denied");
    EXPECT_EQ(run("uninstall-service", {"--system"}).error().text,
              "systemctl disable --now kestrune-dudove.service a échoué (exit status: 1) Access denied");
    EXPECT_TRUE(fs::exists(unit_));

    systemctl_.fail.clear();
    systemctl_.fail["daemon-reload"] = common::Error::upstream("reload failed");
    EXPECT_EQ(run("uninstall-service", {"--system"}).error().text, "reload failed");
    EXPECT_FALSE(fs::exists(unit_));
}

// systemd's own words for a unit it does not know are read once, where its output is; the
// uninstall decides on the kind.
TEST(SystemctlFailure, AnAbsentUnitIsNotFound) {
    const struct {
        std::string_view err;
        common::ErrorKind kind;
    } cases[] = {
        {"Unit kestrune-dudove.service does not exist.", common::ErrorKind::not_found},
        {"Failed to disable unit: Unit file kestrune-dudove.service not found.", common::ErrorKind::not_found},
        {"Unit kestrune-dudove.service NOT LOADED.", common::ErrorKind::not_found},
        {"Access denied", common::ErrorKind::upstream},
        {"", common::ErrorKind::upstream},
    };
    for (const auto& c : cases) {
        const common::Error e = systemctl_failure({"disable", "--now", "x.service"}, 1, c.err);
        EXPECT_EQ(e.kind, c.kind) << c.err;
        EXPECT_EQ(e.text, fmt::format("systemctl disable --now x.service a échoué (exit status: 1) {}", c.err));
    }
}

// The real runner against a stand-in `systemctl` on PATH.
class RealSystemctlTest : public SystemdTest {
protected:
    void SetUp() override {
        SystemdTest::SetUp();
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                            "echo \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                                            "case \"$1\" in\n"
                                            "  ok) exit 0 ;;\n"
                                            "  big) head -c 5000 /dev/zero | tr '\\0' x >&2; exit 4 ;;\n"
                                            "  *) printf '  Failed to %s: boom \\n\\n' \"$1\" >&2; exit 3 ;;\n"
                                            "esac\n";
        fs::permissions(bin / "systemctl", static_cast<fs::perms>(0755));
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        SystemdTest::TearDown();
    }
    std::string saved_path_;
};

TEST_F(RealSystemctlTest, SuccessFailureAndCutErrorOutput) {
    RealSystemctl real;
    EXPECT_TRUE(real.run({"ok", "x"}));
    EXPECT_EQ(real.run({"restart", "kestrune-dudove.service"}).error().text,
              "systemctl restart kestrune-dudove.service a échoué (exit status: 3) Failed to restart: boom");
    const auto big = real.run({"big"});
    EXPECT_EQ(big.error().text, "systemctl big a échoué (exit status: 4) " + std::string(2048, 'x'));
    EXPECT_EQ(slurp(dir_ / "bin" / "calls"), "ok x\nrestart kestrune-dudove.service\nbig\n");
}

} // namespace
} // namespace dudove::systemd
