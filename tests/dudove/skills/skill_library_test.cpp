// The shared skill library on a real home: reads, the one writer and its history, previews.
#include "skills/library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "skills/preview.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
namespace fs = std::filesystem;
using common::json::Json;

constexpr std::int64_t T = 1'700'000'000'000;

std::string skill_file(std::string_view name, std::string_view description, std::string_view body = "Corps\n") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\n" +
           std::string(body);
}

const skills::Check ALLOW = [](std::string_view, std::string_view) -> std::expected<void, common::Error> { return {}; };

class SkillLibrary : public store_test::HomeFixture {
protected:
    fs::path lib() const { return home_.root / "skills"; }
    fs::path hist(std::string_view name) const { return lib() / ".history" / std::string(name); }

    std::expected<skills::WriteOutcome, common::Error> write(std::string_view name, skills::WriteOp op,
                                                             std::int64_t now = T,
                                                             std::optional<std::string> author = std::nullopt) {
        return skills::apply(home_, name, op, author, ALLOW, now);
    }
};

TEST_F(SkillLibrary, WritesKeepTheCanonicalTextAndAHistoryOfEveryVersion) {
    auto created = write("pdf", skills::WriteOp::full("---\r\nname: pdf\r\ndescription: \"PDF\"\r\n---\r\nv1\r\n"),
                         T, "ana");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(common::json::compact(created->to_json()),
              R"({"name":"pdf","action":"created","archived_ms":null,"bytes":38})");
    const std::string v1 = "---\nname: pdf\ndescription: PDF\n---\nv1\n";
    EXPECT_EQ(test_support::slurp(lib() / "pdf/SKILL.md"), v1);
    EXPECT_EQ(test_support::slurp(hist("pdf") / "1700000000000.json"),
              "{\n  \"ms\": 1700000000000,\n  \"author\": \"ana\",\n  \"action\": \"created\",\n  \"bytes\": 38,\n"
              "  \"previous\": false\n}");
    struct stat st{};
    ASSERT_EQ(::stat((lib() / "pdf/SKILL.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same text again is still a new version; both writes in one millisecond get their own.
    auto same = write("pdf", skills::WriteOp::full(v1));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->action, "updated");
    EXPECT_EQ(same->archived_ms, T + 1);
    auto patched = write("pdf", skills::WriteOp::patch("v1", "v2"));
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(patched->action, "patched");
    EXPECT_EQ(patched->archived_ms, T + 2);
    EXPECT_EQ(test_support::slurp(lib() / "pdf/SKILL.md"), "---\nname: pdf\ndescription: PDF\n---\nv2\n");

    auto history = skills::history_strict(home_, "pdf");
    ASSERT_TRUE(history) << history.error();
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ((*history)[0], (skills::HistoryEntry{T + 2, "app", "patched", 38, true}));
    EXPECT_EQ((*history)[2].author, "ana");
    EXPECT_EQ(skills::history_version(home_, "pdf", T + 2), v1);
    EXPECT_EQ(skills::history_version(home_, "pdf", T).error().text, "version 1700000000000 de pdf introuvable");
    // Nothing but SKILL.md is left in the skill's folder, and no staging file anywhere.
    EXPECT_EQ(std::distance(fs::directory_iterator(lib() / "pdf"), fs::directory_iterator()), 1);
    for (const auto& e : fs::directory_iterator(lib() / ".history"))
        EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(SkillLibrary, RefusedWritesLeaveTheSkillAsItWas) {
    ASSERT_TRUE(write("pdf", skills::WriteOp::full(skill_file("pdf", "PDF", "zq zq\n"))));
    const std::string before = test_support::slurp(lib() / "pdf/SKILL.md");
    struct Case {
        std::string name;
        skills::WriteOp op;
        std::string error;
    };
    const Case cases[] = {
        {"Pdf", skills::WriteOp::full(""), "nom de skill invalide : \"Pdf\" (minuscules, chiffres, tirets ; 64 au plus)"},
        {"csv", skills::WriteOp::patch("a", "b"), "skill csv introuvable"},
        {"pdf", skills::WriteOp::patch("", "b"), "`old` vide"},
        {"pdf", skills::WriteOp::patch("zz", "b"), "`old` introuvable dans le skill"},
        {"pdf", skills::WriteOp::patch("zq", "b"), "`old` apparaît 2 fois — précise"},
        {"pdf", skills::WriteOp::patch("name: pdf", "nom: pdf"),
         "frontmatter : clé \"nom\" refusée (seules [\"name\", \"description\"] sont permises dans un skill commun)"},
    };
    for (const auto& c : cases) {
        auto r = write(c.name, c.op);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text, c.error);
    }
    // The check sees the current fingerprint and the new one; its refusal is returned as it is.
    std::string seen_base, seen_sha;
    auto r = skills::apply(home_, "pdf", skills::WriteOp::full(skill_file("pdf", "Autre")), std::nullopt,
                           [&](std::string_view base, std::string_view sha) -> std::expected<void, common::Error> {
                               seen_base = base, seen_sha = sha;
                               return std::unexpected(common::Error::forbidden("non"));
                           });
    EXPECT_EQ(r.error(), common::Error::forbidden("non"));
    EXPECT_EQ(seen_base, skills::sha256_hex(before));
    EXPECT_EQ(seen_sha, skills::sha256_hex(skill_file("pdf", "Autre")));
    EXPECT_EQ(test_support::slurp(lib() / "pdf/SKILL.md"), before);
    EXPECT_EQ(skills::history(home_, "pdf")->size(), 1u);
}

TEST_F(SkillLibrary, FoldersThatAreNotPlainSkillsAreListedAsSuchAndNeverWrittenThrough) {
    ASSERT_TRUE(write("pdf", skills::WriteOp::full(skill_file("pdf", "Lire des PDF"))));
    ASSERT_TRUE(write("csv", skills::WriteOp::full(skill_file("csv", "Tableaux"))));
    std::ofstream(lib() / "csv/notes.txt") << "x";
    fs::create_directories(lib() / "odd");
    std::ofstream(lib() / "odd/SKILL.md") << skill_file("autre", "x");
    fs::create_directory_symlink(lib() / "pdf", lib() / "lien");
    std::ofstream(lib() / "README") << "x";

    std::string names;
    for (const auto& s : skills::list(home_))
        names += s.name + "=" + (s.conforming ? "ok" : *s.reason) + ";";
    EXPECT_EQ(names, "csv=autres fichiers que SKILL.md;odd=frontmatter : name \"autre\" ≠ nom du skill \"odd\";pdf=ok;");
    EXPECT_EQ(skills::catalog(home_), "- pdf : Lire des PDF");

    EXPECT_EQ(write("csv", skills::WriteOp::full(skill_file("csv", "x"))).error().text,
              "skills/csv contient d'autres fichiers que SKILL.md (1) — écriture refusée");
    EXPECT_EQ(skills::read(home_, "lien").error().text, "skill lien introuvable");
    EXPECT_EQ(write("lien", skills::WriteOp::full(skill_file("lien", "x"))).error().text,
              "skills/lien n'est pas un dossier réel — écriture refusée");
    fs::create_directories(lib() / "mdlink");
    fs::create_symlink(lib() / "pdf/SKILL.md", lib() / "mdlink/SKILL.md");
    EXPECT_EQ(write("mdlink", skills::WriteOp::full(skill_file("mdlink", "x"))).error().text,
              "skills/mdlink/SKILL.md n'est pas un fichier réel — écriture refusée");
    EXPECT_EQ(test_support::slurp(lib() / "pdf/SKILL.md"), skill_file("pdf", "Lire des PDF"));
}

TEST_F(SkillLibrary, AFailedFinalWriteMovesItsLeftoversToTheTrash) {
    ASSERT_TRUE(write("pdf", skills::WriteOp::full(skill_file("pdf", "v1"))));
    // Something that is not a file where the staging file goes: the write cannot be made.
    fs::create_directories(lib() / ".history" / (".pdf.tmp-" + std::to_string(::getpid())));
    auto r = write("pdf", skills::WriteOp::full(skill_file("pdf", "v2")), T + 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("écriture de pdf : ")) << r.error();
    EXPECT_EQ(test_support::slurp(lib() / "pdf/SKILL.md"), skill_file("pdf", "v1"));
    EXPECT_EQ(skills::history(home_, "pdf")->size(), 1u);
    const fs::path trash = home_.root / "trash/skills-failed";
    EXPECT_EQ(test_support::slurp(trash / "pdf-1700000000010.md"), skill_file("pdf", "v1"));
    EXPECT_TRUE(fs::exists(trash / "pdf-1700000000010.json"));
    EXPECT_FALSE(fs::exists(hist("pdf") / "1700000000010.md"));
}

TEST_F(SkillLibrary, UnreadableHistoryEntriesAreSkippedOrFailTheStrictRead) {
    ASSERT_TRUE(write("pdf", skills::WriteOp::full(skill_file("pdf", "v1"))));
    std::ofstream(hist("pdf") / "5.json") << "{";
    EXPECT_EQ(skills::history(home_, "pdf")->size(), 1u);
    auto strict = skills::history_strict(home_, "pdf");
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().text.starts_with("historique de pdf : entrée 5.json illisible : ")) << strict.error();
    EXPECT_EQ(skills::history_strict(home_, "neuf"), std::vector<skills::HistoryEntry>{});
}

TEST_F(SkillLibrary, WritersWithTheSameBaseCannotBothSucceed) {
    std::atomic<int> created{0}, refused{0};
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            auto r =
                skills::apply(home_, "pdf", skills::WriteOp::full(skill_file("pdf", "v" + std::to_string(i))), std::nullopt,
                              [](std::string_view base, std::string_view) -> std::expected<void, common::Error> {
                                  if (base != skills::ABSENT) return std::unexpected(common::Error::conflict("changé"));
                                  return {};
                              });
            (r ? created : refused)++;
        });
    writers.clear();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 7);
}

TEST_F(SkillLibrary, PreviewsShowTheCanonicalFileAndTheGrantItNeeds) {
    const std::string content = skill_file("pdf", "\"PDF\"");
    auto p = skills::shared_preview(home_, "mcp__kestrune-agent__skill_write", Json{{"name", "pdf"}, {"content", content}});
    ASSERT_TRUE(p) << p.error();
    const std::string stored = skill_file("pdf", "PDF");
    const std::string sha = skills::sha256_hex(stored);
    EXPECT_EQ(p->text, "skill commun « pdf » (partagé par TOUS les agents) — SKILL.md complet après écriture, SHA-256 " +
                           skills::sha_display(sha) + " :\n\n" + stored);
    EXPECT_EQ(p->target, "skill:pdf");
    EXPECT_EQ(p->base_sha, "absent");
    EXPECT_EQ(p->state, "absent");
    EXPECT_EQ(p->sha, sha);
    EXPECT_EQ(skills::sha_display(sha).size(), 71u);
    EXPECT_EQ(skills::sha_display(sha).substr(8, 1), " ");

    ASSERT_TRUE(write("pdf", skills::WriteOp::full(stored)));
    auto patch = skills::shared_preview(home_, "skill_patch", Json{{"name", "pdf"}, {"old", "Corps"}, {"new", "Texte"}});
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(patch->base_sha, sha);
    EXPECT_EQ(patch->state, "present");
    EXPECT_EQ(patch->sha, skills::sha256_hex(skill_file("pdf", "PDF", "Texte\n")));

    struct Case {
        const char* tool;
        Json input;
        const char* text;
    };
    const Case refusals[] = {
        {"skill_patch", {{"name", "pdf"}, {"old", "x"}},
         "skill commun « pdf » — ⚠️ sera refusé : skill_patch : arguments incomplets"},
        {"mcp__x__skill_write", {{"name", "Mon Skill"}, {"content", content}},
         "skill commun « ? » — ⚠️ sera refusé : nom de skill invalide : \"Mon Skill\" (minuscules, chiffres, tirets ; "
         "64 au plus)"},
        {"skill_write", {{"name", "init"}, {"content", skill_file("init", "x")}},
         "skill commun « init » — ⚠️ sera refusé : nom de skill réservé : \"init\" (commande intégrée de Claude Code)"},
        {"task_create", {{"name", "pdf"}}, "skill commun « pdf » — ⚠️ sera refusé : task_create : arguments incomplets"},
    };
    for (const auto& c : refusals) {
        auto r = skills::shared_preview(home_, c.tool, c.input);
        ASSERT_FALSE(r) << c.tool;
        EXPECT_EQ(r.error().text, c.text);
    }
}

} // namespace
