// The agents mode assistant's folder and remembered session: a private real folder, a small file
// read from one descriptor that never follows a link, ids that could change a command line refused.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/assistant.hpp"
#include "home_fixture.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace assistant = app::assistant;

class Assistant : public app_test::HomeTest {
protected:
    fs::path folder() const { return *assistant::system_dir(); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(Assistant, TheFolderLivesUnderTheDataRootAndIsMadePrivate) {
    EXPECT_EQ(folder(), dir_ / ".kestrune" / "agents-assistant");
    EXPECT_FALSE(fs::exists(folder())); // naming it creates nothing
    test_support::LogCapture logs;
    ASSERT_TRUE(assistant::ensure_dir(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(logs.count("assistant : dossier créé"), 1u);
    fs::permissions(folder(), fs::perms(0755));
    ASSERT_TRUE(assistant::ensure_dir(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(logs.count("assistant : dossier resserré à 0700"), 1u);
    ASSERT_TRUE(assistant::ensure_dir(folder()));
    EXPECT_EQ(logs.count("assistant : dossier resserré à 0700"), 1u);
}

TEST_F(Assistant, ALinkOrAFileInPlaceOfTheFolderIsRefusedAndLeftAsItIs) {
    fs::create_directories(dir_ / ".kestrune");
    fs::create_directory(dir_ / "elsewhere");
    fs::permissions(dir_ / "elsewhere", fs::perms(0755));
    fs::create_directory_symlink(dir_ / "elsewhere", folder());
    test_support::LogCapture logs;
    auto linked = assistant::ensure_dir(folder());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), folder().string() + " est un lien symbolique : refusé");
    EXPECT_EQ(logs.count("assistant : dossier refusé (lien symbolique)"), 1u);
    EXPECT_TRUE(fs::is_symlink(folder()));
    EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0755u);
    auto written = assistant::write_session(folder(), std::string("abc"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), linked.error());
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "session.json"));

    fs::remove(folder());
    spit(folder(), "x");
    EXPECT_EQ(assistant::ensure_dir(folder()).error(), folder().string() + " n'est pas un dossier");
}

TEST_F(Assistant, ASessionIsRememberedCompactlyAndForgottenAsNull) {
    const std::string id = "A" + std::string(62, '0') + "z";
    ASSERT_TRUE(assistant::write_session(folder(), id));
    EXPECT_EQ(slurp(folder() / "session.json"), R"({"session_id":")" + id + R"("})");
    EXPECT_EQ(mode_of(folder() / "session.json"), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(assistant::read_session(folder()), id);
    ASSERT_TRUE(assistant::write_session(folder(), std::nullopt));
    EXPECT_EQ(slurp(folder() / "session.json"), R"({"session_id":null})");
    EXPECT_EQ(assistant::read_session(folder()), std::nullopt);
    for (const auto& e : fs::directory_iterator(folder())) EXPECT_EQ(e.path().filename(), "session.json");
}

TEST_F(Assistant, AnIdThatIsNotPlainIsRefusedAndNothingIsTouched) {
    ASSERT_TRUE(assistant::write_session(folder(), std::string("keep-me")));
    for (const std::string& bad : {std::string(65, 'a'), std::string("-x"), std::string("a_b"), std::string("a.b"),
                                  std::string(""), std::string("a b"), std::string("../x"), std::string("é")}) {
        auto r = assistant::write_session(folder(), bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "identifiant de session invalide (A-Z, a-z, 0-9, tiret ; 64 au plus)");
        EXPECT_EQ(assistant::read_session(folder()), "keep-me") << bad;
    }
}

TEST_F(Assistant, AnOddSessionFileReadsAsNoneAndOnlyTheSuspiciousOnesAreLogged) {
    ASSERT_TRUE(assistant::ensure_dir(folder()));
    const fs::path file = folder() / "session.json";
    fs::create_directory(dir_ / "outside");
    spit(dir_ / "outside" / "real.json", R"({"session_id":"planted"})");
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string warning; // the one line logged, or none
    };
    const std::string odd = "assistant : session.json ignoré (pas un petit fichier ordinaire)";
    const std::vector<Case> cases{
        {"missing", [] {}, ""},
        {"not json", [&] { spit(file, "{"); }, ""},
        {"id a number", [&] { spit(file, R"({"session_id":42})"); }, ""},
        {"5000 bytes", [&] { spit(file, R"({"session_id":"abc","pad":")" + std::string(5000, 'x') + R"("})"); }, odd},
        {"a link", [&] { fs::create_symlink(dir_ / "outside" / "real.json", file); }, odd},
        {"a folder", [&] { fs::create_directory(file); }, odd},
        {"invalid id", [&] { spit(file, R"({"session_id":"--x"})"); }, "assistant : id de session invalide dans session.json, ignoré"},
    };
    for (const auto& c : cases) {
        fs::remove_all(file);
        c.make();
        test_support::LogCapture logs;
        EXPECT_EQ(assistant::read_session(folder()), std::nullopt) << c.name;
        EXPECT_EQ(logs.count("assistant :"), c.warning.empty() ? 0u : 1u) << c.name;
        if (!c.warning.empty()) {
            EXPECT_EQ(logs.count(c.warning), 1u) << c.name;
        }
    }
    fs::remove_all(file);
    spit(file, R"({"session_id":"ok-1","other":[1]})");
    EXPECT_EQ(assistant::read_session(folder()), "ok-1");
}

} // namespace
