#include "relay/agent_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "relay/timing.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace agent_files_test {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::relay;
using namespace app::relay::agent_files;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(FileNames, RequestedNamesAreCleanedOrRefused) {
    EXPECT_EQ(pct("out/rapport é.pdf"), "out%2Frapport%20%C3%A9.pdf");
    EXPECT_EQ(pct("a-1._~"), "a-1._~");
    test_support::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> saved{
        {"../../etc/passwd", "passwd"},   {"run.SH", "run.SH.download"},  {".env", "_.env"},
        {"x.Command ", "x.Command.download"}, {"open.desktop", "open.desktop.download"}, {"a\\b:c?.txt", "b_c_.txt"}, {"in\u200Bvis\u202Eible\x01.md", "invisible.md"},
        {std::string(181, 'n'), std::string(180, 'n')}};
    for (const auto& [requested, name] : saved) {
        auto made = create_unique(dir.path(), requested);
        ASSERT_TRUE(made) << requested << ": " << made.error();
        EXPECT_EQ(made->path, dir.path() / name) << requested;
    }
    for (const std::string bad : {"   ", ".", "..", "a/..", "\u200B"}) {
        auto refused = create_unique(dir.path(), bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), common::Error::invalid("nom de fichier refusé (vide, « . » ou « .. »)"));
    }
}

TEST(FileNames, ATakenNameGetsTheNextNumber) {
    test_support::TempDir dir;
    for (const char* expected : {"rapport.pdf", "rapport (2).pdf", "rapport (3).pdf"})
        EXPECT_EQ(create_unique(dir.path(), "rapport.pdf")->path.filename(), expected);
    create_unique(dir.path(), "notes");
    EXPECT_EQ(create_unique(dir.path(), "notes")->path.filename(), "notes (2)");
    test_support::spit(dir.path() / "full", "");
    for (int n = 2; n <= 999; ++n) test_support::spit(dir.path() / fmt::format("full ({})", n), "");
    auto none = create_unique(dir.path(), "full");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), common::Error::conflict("trop de fichiers du même nom dans Téléchargements"));
}

// Replies to a download, chunk by chunk, and the offsets asked for.
struct FileDaemon {
    std::vector<ApiReply> replies;
    std::vector<std::string> asked;
    Fetch fetch() {
        return [this](const std::string& path) -> std::expected<ApiReply, common::Error> {
            asked.push_back(path);
            if (asked.size() > replies.size()) return std::unexpected(common::Error::upstream("plus rien"));
            return replies[asked.size() - 1];
        };
    }
};

ApiReply chunk(std::string_view bytes, std::uint64_t size, bool done) {
    return {200, json{{"data", common::crypto::base64(bytes)}, {"size", size}, {"done", done}}};
}

TEST(Download, ChunksAreWrittenInOrderUntilTheAnnouncedSize) {
    test_support::TempDir dir;
    std::string whole(3 * 1'048'576 + 5, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 7 % 251);
    FileDaemon served;
    for (std::size_t at = 0; at < whole.size(); at += 1'048'576)
        served.replies.push_back(chunk(std::string_view(whole).substr(at, 1'048'576), whole.size(), false));
    auto saved = save_chunks(served.fetch(), "/agents/a1/files?path=out%2Fr.bin", dir.path(), "r.bin");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->second, whole.size());
    EXPECT_EQ(test_support::slurp(dir.path() / "r.bin"), whole);
    EXPECT_EQ(served.asked, (std::vector<std::string>{"/agents/a1/files?path=out%2Fr.bin&offset=0",
                                                      "/agents/a1/files?path=out%2Fr.bin&offset=1048576",
                                                      "/agents/a1/files?path=out%2Fr.bin&offset=2097152",
                                                      "/agents/a1/files?path=out%2Fr.bin&offset=3145728"}));
    FileDaemon empty{{chunk("", 0, true)}, {}};
    auto zero = save_chunks(empty.fetch(), "/x?path=e", dir.path(), "e");
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(fs::file_size(zero->first), 0u);
}

// A file the agent holds as a program is saved under a name that opening does not run.
TEST(Download, AProgramIsSavedUnderANameThatRunsNothing) {
    const std::vector<std::tuple<std::string, json, std::string>> cases{
        {"build", true, "build.download"},
        {"notes.txt", true, "notes.txt.download"},
        {"run.sh", true, "run.sh.download"},
        {"notes.txt", false, "notes.txt"},
        {"notes.txt", nullptr, "notes.txt"}, // a daemon that does not say
        {"notes.txt", "yes", "notes.txt"},
    };
    for (const auto& [name, executable, saved_as] : cases) {
        test_support::TempDir dir;
        json body{{"data", common::crypto::base64("#!")}, {"size", 2}, {"done", true}};
        if (!executable.is_null()) body["executable"] = executable;
        FileDaemon served{{ApiReply{200, body}}, {}};
        auto saved = save_chunks(served.fetch(), "/x?path=f", dir.path(), name);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->first, dir.path() / saved_as) << name << " " << executable;
        EXPECT_EQ(test_support::slurp(saved->first), "#!");
        EXPECT_EQ(fs::status(saved->first).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

TEST(Download, EveryFailureRemovesThePartialFile) {
    const std::string ten(10, 'x');
    const std::string canonical = common::crypto::base64("ab"); // "YWI="
    const std::vector<std::pair<std::vector<ApiReply>, std::string>> cases{
        {{chunk(ten, 20, true)}, "fichier incomplet (10/20 octets)"},
        {{chunk(ten, 20, false), chunk("", 20, false)}, "morceau vide avant la fin"},
        {{chunk(ten, 5, false)}, "plus d'octets que la taille annoncée"},
        {{chunk("", 209'715'201, false)}, "fichier trop gros (209715201 octets, 200 Mo au plus)"},
        {{chunk(std::string(1'048'577, 'y'), 2'000'000, false)}, "morceau trop gros"},
        {{ApiReply{200, json{{"data", "YWJ="}, {"size", 2}, {"done", true}}}}, "base64 invalide : forme non canonique"},
        {{ApiReply{200, json{{"data", "YWI"}, {"size", 2}, {"done", true}}}}, "base64 invalide : forme non canonique"},
        {{ApiReply{200, json{{"data", canonical}, {"size", -1}, {"done", true}}}}, "réponse d'dudove illisible (size)"},
        {{ApiReply{200, json{{"data", 1}, {"size", 2}, {"done", true}}}}, "réponse d'dudove illisible (data)"},
        {{ApiReply{200, json{{"data", canonical}, {"size", 2}, {"done", "yes"}}}}, "réponse d'dudove illisible (done)"},
        {{ApiReply{404, json{{"error", "fichier introuvable"}}}}, "fichier introuvable"},
        {{ApiReply{502, nullptr}}, "HTTP 502"},
        {{}, "plus rien"},
    };
    for (const auto& [replies, error] : cases) {
        test_support::TempDir dir;
        FileDaemon served{replies, {}};
        auto saved = save_chunks(served.fetch(), "/x?path=f", dir.path(), "f.txt");
        ASSERT_FALSE(saved) << error;
        EXPECT_EQ(saved.error().text, error);
        EXPECT_FALSE(fs::exists(dir.path() / "f.txt")) << error;
    }
}

class Drops : public ::testing::Test {
protected:
    DropRegistry registry;
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        fs::create_directories(home.path() / ".ssh");
        fs::create_directories(home.path() / "work");
        test_support::spit(file, "0123456789");
    }
    std::string claim_token(const fs::path& p) {
        note_native_drop(registry, {p.string()});
        auto out = claim_drops(registry, {p.string()});
        return out.at(0).value("token", "");
    }

    test_support::TempDir home;
    fs::path file = home.path() / "work" / "notes.txt";
};

TEST_F(Drops, AClaimedDropIsReadByRangesUntilItsEnd) {
    note_native_drop(registry, {file.string()});
    auto first = claim_drops(registry, {file.string(), (home.path() / "other").string()});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["name"], "notes.txt");
    EXPECT_EQ(first[0]["size"], 10);
    EXPECT_EQ(first[0].begin().key(), "token");
    EXPECT_EQ(first[1].dump(), R"({"name":"other","error":"ce fichier n'a pas été déposé dans l'app"})");
    EXPECT_EQ(claim_drops(registry, {file.string()})[0]["error"], "ce fichier n'a pas été déposé dans l'app"); // once only
    const std::string token = first[0]["token"];
    EXPECT_EQ(token.size(), 32u);
    auto& drops = registry;
    EXPECT_EQ(drops.read_range(token, 0, 1'048'577).error(), common::Error::too_large("morceau trop gros"));
    EXPECT_EQ(drops.read_range(token, 0, 0), "");
    EXPECT_EQ(drops.read_range(token, 4, 3), common::crypto::base64("456"));
    EXPECT_EQ(drops.read_range(token, 0, 4), common::crypto::base64("0123"));
    EXPECT_EQ(drops.read_range(token, 7, 100), common::crypto::base64("789"));
    EXPECT_EQ(drops.read_range(token, 0, 1).error(), common::Error::not_found("jeton inconnu ou expiré"));
}

TEST_F(Drops, LinksAndProtectedFoldersAreRefused) {
    const fs::path link = home.path() / "work" / "link.txt";
    fs::create_symlink(file, link);
    note_native_drop(registry, {link.string()});
    EXPECT_EQ(claim_drops(registry, {link.string()})[0]["error"], "lien symbolique refusé");
    const fs::path key = home.path() / ".ssh" / "id_ed25519";
    test_support::spit(key, "secret");
    note_native_drop(registry, {key.string()});
    EXPECT_EQ(claim_drops(registry, {key.string()})[0]["error"], "dossier protégé : fichier refusé");
    note_native_drop(registry, {(home.path() / "work").string()});
    EXPECT_EQ(claim_drops(registry, {(home.path() / "work").string()})[0]["error"], "pas un fichier ordinaire");
}

TEST_F(Drops, AFolderSwappedForALinkAfterTheClaimReachesNothing) {
    const fs::path dir = home.path() / "box";
    fs::create_directories(dir);
    test_support::spit(dir / "id_ed25519", "not yet");
    const std::string token = claim_token(dir / "id_ed25519");
    ASSERT_FALSE(token.empty());
    test_support::spit(home.path() / ".ssh" / "id_ed25519", "the real key");
    fs::remove_all(dir);
    fs::create_directory_symlink(home.path() / ".ssh", dir);
    auto read = registry.read_range(token, 0, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), common::Error::forbidden("lien symbolique refusé"));
}

TEST_F(Drops, DropsAndTokensLiveHalfAnHour) {
    note_native_drop(registry, {file.string()});
    timing::advance(1800s);
    EXPECT_EQ(claim_drops(registry, {file.string()})[0]["error"], "ce fichier n'a pas été déposé dans l'app");
    const std::string token = claim_token(file);
    timing::advance(1799s);
    EXPECT_TRUE(registry.read_range(token, 0, 1));
    timing::advance(1s);
    EXPECT_EQ(registry.read_range(token, 0, 1).error(), common::Error::not_found("jeton inconnu ou expiré"));
}

} // namespace agent_files_test
