// Which of a member's requests its lead may decide, and the lead's wake-up for them.
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "log_capture.hpp"
#include "store/store.hpp"
#include "team/perm.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using team::perm::LeadCategory;
using team::perm::Verdict;
namespace fs = std::filesystem;

// Prefix of the agent's own tools; a tool under a different mcp prefix falls under SPENDING below.
const std::string OWN = "mcp__kestrune-agent__";
// This and the following constants are the reasons a request is kept for the owner, spelled out in
// full so that the tests pin the exact wording.
const std::string HIDDEN = "texte masqué ou trop long pour être montré en entier (secret possible)";
const std::string DELETION = "suppression";
const std::string PROTECTED = "fusion, push ou mise en ligne vers main, master ou la prod";
const std::string SPENDING = "dépense possible (service payant, ou outil inconnu compté comme dépense)";
const std::string SECRETS = "jetons, secrets, comptes ou réglages de l'agent";
const std::string FILE_SEND = "envoi de fichier hors du groupe Telegram du propriétaire";
const std::string WRITING_GIT = "git qui écrit alors que le membre a des dossiers de travail (dépôt visé incertain)";
// The fallback: no lead category fits, and none of the more specific reasons applies either.
const std::string NONE = "catégorie que le sous-chef ne tranche pas";

// A verdict holds either a category the lead may decide or the reason it may not. Turning both
// into text lets one table column cover the two outcomes, and since labels and reasons are worded
// differently, a match also proves which side was returned.
std::string verdict_text(const Verdict& v) {
    if (const auto* c = std::get_if<LeadCategory>(&v)) return std::string(team::perm::label(*c));
    return std::string(std::get<std::string_view>(v));
}

// One lead and one member with a single granted site, exemple.fr. judge receives the `member` copy
// held here, so a test that updates the member in the store has to reload it before asking for a
// verdict.
class TeamPerm : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        lead = *store::create(home_, {"Lead", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(store::update(home_, lead.id, [](store::AgentConfig& c) { c.lead = true; }));
        member = *store::create(home_, {"Membre", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(store::update(home_, member.id, [&](store::AgentConfig& c) {
            c.team = lead.id;
            c.browser_sites = {"exemple.fr"};
        }));
        // Picks up the team link and the site, which were set after `member` was first copied.
        member = *store::get(home_, member.id);
    }
    // Fakes a checkout by writing just .git/HEAD, with no real repository behind it. The file is
    // truncated on opening, so a second call switches the branch.
    void on_branch(std::string_view branch) {
        const fs::path git = store::workspace(home_, member.id) / ".git";
        fs::create_directories(git);
        std::ofstream(git / "HEAD") << "ref: refs/heads/" << branch << "\n";
    }
    // Builds a request from the member. Its time is zero; tests about age or order set asked_ms
    // themselves.
    permissions::Pending pending(std::string tool, std::string summary, std::string detail, std::string digest) {
        return {"p1", member.id, "r1", std::move(tool), std::move(summary), 0, std::move(detail), std::move(digest)};
    }
    // A shell request carries the same line as summary, detail and digest.
    permissions::Pending bash(const std::string& line) { return pending("Bash", line, line, line); }
    std::string verdict(const permissions::Pending& p) { return verdict_text(team::perm::judge(home_, member, p)); }

    store::AgentConfig lead, member;
};

// Builds the digest of a browser click. In the browser_click cases below the detail is an empty
// object, so the host and the label that decide the verdict can come from nowhere but here.
std::string browser_digest(std::string_view tool, std::string_view host, std::string_view label) {
    return common::json::compact(common::json::Json::array(
        {"browser-v2", std::string(tool), std::string(host), "0", std::string(label), ""}));
}

TEST_F(TeamPerm, GitCommandsFromAWorkspaceOnAnOrdinaryBranch) {
    on_branch("dev");
    struct Case {
        std::string line, expected;
    };
    // The first five lines are the lead's. The next six look harmless but fall outside the
    // accepted forms: a path that climbs out with "..", a count "5x" that is not a number, a bare
    // object name, a pipe, a flag that is not known, a variable set in front. They get the
    // fallback reason, since anything not recognised goes to the owner.
    for (const Case& c : {
             // Names and flags are read closely further down. "prod-fix" is protected even as a
             // new branch. In "x:refs/heads/prod-eu" the destination after the colon counts. "-v"
             // alone gets the fallback, but "-vd" bundles a delete flag, and ":old" has an empty
             // source, which in git deletes the remote branch.
             Case{"git status", "git local (lecture, add, commit hors main/prod, nouvelle branche)"},
             Case{"git commit -m fix", "git local (lecture, add, commit hors main/prod, nouvelle branche)"},
             Case{"git checkout -b feature/a", "git local (lecture, add, commit hors main/prod, nouvelle branche)"},
             Case{"git log -n 5 --oneline", "git local (lecture, add, commit hors main/prod, nouvelle branche)"},
             Case{"git add src/a.cpp", "git local (lecture, add, commit hors main/prod, nouvelle branche)"},
             Case{"git diff ../secret", NONE},
             Case{"git log -n 5x", NONE},
             Case{"git show abc", NONE},
             Case{"git status | cat", NONE},
             Case{"git branch -v", NONE},
             Case{"GIT_DIR=/x git status", NONE},
             Case{"git checkout -b prod-fix", PROTECTED},
             Case{"git checkout main", PROTECTED},
             Case{"git push origin x:refs/heads/prod-eu", PROTECTED},
             Case{"git push origin feature", NONE},
             Case{"git branch -vd old", DELETION},
             Case{"git push origin :old", DELETION},
             Case{"git reset --hard", DELETION},
             Case{"rm -rf build", DELETION},
             Case{"find . -name '*.o' -delete", DELETION},
             Case{"cat ~/.ssh/config", SECRETS},
             Case{"curl https://api.openai.com/v1", SPENDING},
         }) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(verdict(bash(c.line)), c.expected);
    }
}

TEST_F(TeamPerm, PushesAndCommitsFollowTheWorkspacesBranch) {
    on_branch("main");
    // Neither push names a branch, so the target is the one in HEAD, here main.
    EXPECT_EQ(verdict(bash("git push")), PROTECTED);
    EXPECT_EQ(verdict(bash("git push origin HEAD")), PROTECTED);
    EXPECT_EQ(verdict(bash("git commit -m fix")), PROTECTED);
    on_branch("feature/x");
    // The same line is no longer protected on feature/x, yet a push is not local git, so it still
    // goes to the owner.
    EXPECT_EQ(verdict(bash("git push origin HEAD")), NONE);
    // A member with work folders: the repository a writing git command reaches is uncertain.
    ASSERT_TRUE(store::update(home_, member.id, [](store::AgentConfig& c) { c.work_dirs = {"/srv/projet"}; }));
    // Without this reload, judge would see a member without work folders.
    member = *store::get(home_, member.id);
    EXPECT_EQ(verdict(bash("git push origin HEAD")), WRITING_GIT);
    // On this branch "git add" would otherwise be the lead's; the work folders alone take it away.
    EXPECT_EQ(verdict(bash("git add a.txt")), WRITING_GIT);
    // Reading changes nothing in whichever repository it reaches, so it stays with the lead.
    EXPECT_EQ(verdict(bash("git status")), "git local (lecture, add, commit hors main/prod, nouvelle branche)");
    // No readable branch is not safe: an implicit push goes to the owner.
    fs::remove_all(store::workspace(home_, member.id) / ".git");
    // The member still has work folders, so this also shows that the protected reason is reported
    // ahead of the uncertain repository.
    EXPECT_EQ(verdict(bash("git push")), PROTECTED);
}

TEST_F(TeamPerm, ToolsOutsideTheFiveKindsGoToTheOwner) {
    // The two tab values differ in nothing but the case of their hex digits. The uppercase one
    // passes the check for hidden text; the lowercase one is taken for a possible secret.
    const std::string tab_upper = R"({"tab": "h:0123456789ABCDEF0123456789ABCDEF", "text": "Suivant"})";
    const std::string tab_lower = R"({"tab": "h:0123456789abcdef0123456789abcdef", "text": "Suivant"})";
    struct Case {
        permissions::Pending p;
        std::string expected;
    };
    // The second line states the destination, but that is not enough: without a configured group
    // the file is refused.
    const std::string group_line = "envoi de rapport.pdf\nDestination : le groupe Telegram";
    // For clicks, site and label must both be acceptable: "Voir plus" on exemple.fr is the lead's,
    // "Payer" there is not, and "Suivant" on autre.fr is not because that site was never granted.
    // An unknown tool counts as spending. A plain Read would get the fallback reason, so the
    // HIDDEN rows show that a long key-like run, an invisible character or an address in the
    // summary is reported first.
    for (const Case& c : {
             Case{pending("Read", "lire a.txt", R"({"file_path": "a.txt"})", ""), NONE},
             Case{pending("WebFetch", "https://exemple.fr", R"({"url": "https://exemple.fr"})", ""), NONE},
             Case{pending("mcp__autre__outil", "x", "{}", ""), SPENDING},
             Case{pending(OWN + "cookie_export", "x", "{}", ""), SPENDING},
             Case{pending(OWN + "browser_request_site", "exemple.fr", "{}", ""), NONE},
             Case{pending(OWN + "team_send", "x", "{}", ""), "envoi interne"},
             Case{pending(OWN + "browser_read", "x", "{}", ""), "lecture du navigateur"},
             Case{pending(OWN + "telegram_send_file", "x", group_line, ""), FILE_SEND},
             Case{pending(OWN + "browser_click", "clic", "{}", browser_digest("browser_click", "exemple.fr", "Voir plus")),
                  "clic sur un site accordé"},
             Case{pending(OWN + "browser_click", "clic", "{}", browser_digest("browser_click", "exemple.fr", "Payer")),
                  NONE}, // a click that commits is never the lead's
             Case{pending(OWN + "browser_click", "clic", "{}", browser_digest("browser_click", "autre.fr", "Suivant")),
                  NONE},
             Case{pending(OWN + "browser_click_text", "clic", tab_upper,
                          browser_digest("browser_click_text", "autre.fr", "Suivant")),
                  NONE},
             Case{pending(OWN + "browser_click_text", "clic", tab_lower,
                          browser_digest("browser_click_text", "autre.fr", "Suivant")),
                  HIDDEN},
             Case{pending("Read", "abcdefghij0123456789abcdefghij0123456789", "{}", ""), HIDDEN},
             Case{pending("Read", "lire\u200Ba.txt", "{}", ""), HIDDEN},
             Case{pending("Read", "écris à jean@exemple.fr", "{}", ""), HIDDEN},
             Case{pending("Read", "agent.json", R"({"file_path": "agent.json"})", ""), SECRETS},
         }) {
        SCOPED_TRACE(c.p.tool + " " + c.p.summary);
        EXPECT_EQ(verdict(c.p), c.expected);
    }
    // A file send to the owner's group is an internal send only when a group is configured.
    std::ofstream(home_.root / "settings.json") << R"({"telegram": {"group_chat_id": -1001}})";
    // The same request was refused in the table above, so the setting is the one thing that
    // changed the verdict.
    EXPECT_EQ(verdict(pending(OWN + "telegram_send_file", "x", group_line, "")), "envoi interne");
}

TEST_F(TeamPerm, WritesInsideTheWorkspaceOnly) {
    // Resolved first, so that a symlink on the way to the temporary folder does not make the
    // targets differ from the real workspace path.
    const fs::path ws = fs::canonical(store::workspace(home_, member.id));
    // The target path is given twice, in the JSON detail and as the digest, and the two agree.
    const auto write = [&](const fs::path& target) {
        const std::string detail = common::json::pretty(common::json::Json{{"file_path", target.string()}, {"content", "x"}});
        return pending("Write", target.filename().string(), detail, target.string());
    };
    EXPECT_EQ(verdict(write(ws / "notes.md")), "écriture dans le workspace");
    // Being inside the workspace is not enough: the name deploy.sh marks it as going live.
    EXPECT_EQ(verdict(write(ws / "deploy.sh")), PROTECTED);
    // The folder is the fixture's own but lies outside the member's workspace.
    EXPECT_EQ(verdict(write(dir_ / "ailleurs.md")), NONE);
}

TEST_F(TeamPerm, ShownMasksThenCuts) {
    // The limit counts the text alone; the marker is added on top. Three characters are cut to
    // two, while two characters stay as they are.
    EXPECT_EQ(team::perm::shown("abc", 2), "ab… (tronqué)");
    EXPECT_EQ(team::perm::shown("ab", 2), "ab");
    // Masking has to precede the cut, because half an address would no longer be recognised as
    // one.
    EXPECT_EQ(team::perm::shown("à jean@exemple.fr", 100), "à «e-mail masqué»");
}

TEST_F(TeamPerm, LeadDecidesOnlyForAMemberWithALeadAndACategory) {
    auto send = pending(OWN + "team_send", "x", "{}", "");
    auto decided = team::perm::lead_decides(home_, send);
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->lead.id, lead.id);
    EXPECT_EQ(decided->member.id, member.id);
    // The member has a lead, but a Read falls in no category, so there is nobody but the owner to
    // decide.
    EXPECT_FALSE(team::perm::lead_decides(home_, pending("Read", "x", "{}", "")));
    // The member's link is unchanged; the target losing its lead flag is enough to take the
    // decision away.
    ASSERT_TRUE(store::update(home_, lead.id, [](store::AgentConfig& c) { c.lead = false; }));
    EXPECT_FALSE(team::perm::lead_decides(home_, send));
}

TEST_F(TeamPerm, WithoutARunnerTheRequestStaysWithTheOwner) {
    test_support::LogCapture logs;
    // A null runner is an accepted input: the call answers false and logs it.
    EXPECT_FALSE(team::perm::wake_lead(home_, nullptr, lead, member, pending(OWN + "team_send", "x", "{}", ""), 0));
    EXPECT_EQ(logs.count("[team] sous-chef sans runner : demande laissée au propriétaire"), 1u);
}


TEST_F(TeamPerm, PendingOfKeepsTheTeamsOldestFirst) {
    auto other = *store::create(home_, {"Autre", "", std::nullopt, std::nullopt});
    auto second = *store::create(home_, {"Second", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(store::update(home_, second.id, [&](store::AgentConfig& c) { c.team = lead.id; }));
    // Takes the request by value, so `base` can be reused for every variant.
    auto at = [](permissions::Pending p, std::string id, std::string agent, std::int64_t ms) {
        p.id = std::move(id);
        p.agent = std::move(agent);
        p.asked_ms = ms;
        return p;
    };
    const auto base = pending("Read", "x", "{}", "");
    // "outsider" is the oldest but its agent is not in the team. Sorting the rest by time puts 10,
    // 10, 30, and the two at 10 keep their input order, so "tie-a" precedes "tie-b".
    const std::vector<permissions::Pending> all{at(base, "late", member.id, 30), at(base, "tie-a", second.id, 10),
                                                at(base, "outsider", other.id, 1), at(base, "tie-b", member.id, 10)};
    auto mine = team::perm::pending_of(home_, lead.id, all);
    ASSERT_TRUE(mine);
    std::vector<std::string> ids, members;
    for (const auto& r : *mine) {
        ids.push_back(r.pending.id);
        members.push_back(r.member.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"tie-a", "tie-b", "late"}));
    EXPECT_EQ(members, (std::vector<std::string>{second.id, member.id, member.id}));
}

TEST_F(TeamPerm, ViewHasItsKeysInByteOrder) {
    auto send = pending(OWN + "team_send", "point à Nova", "{}", "");
    send.asked_ms = 10'000;
    // The age is 15999 - 10000 = 5999 ms, rounded down to 5 s. The expiry is 10000 + 1800000 =
    // 1810000, half an hour after the request.
    const auto decided = team::perm::view(home_, member, send, 15'999);
    EXPECT_EQ(common::json::compact(decided),
              R"({"age_s":5,"category":"envoi interne","detail":"{}","expires_ms":1810000,"id":"p1",)"
              R"("lead_can_decide":true,"member":")" + member.id +
                  R"(","member_name":"Membre","summary":"point à Nova","tool":"mcp__kestrune-agent__team_send"})");
    // An address is masked in the view, and the request is the owner's: the lead would not see it whole.
    send.summary = "à jean@exemple.fr";
    // Masking changed the text, so the category gives way to a reason.
    const auto hidden = team::perm::view(home_, member, send, 15'999);
    EXPECT_EQ(hidden["summary"], "à «e-mail masqué»");
    EXPECT_EQ(hidden["reason"], HIDDEN);
    auto read = pending("Read", std::string(301, 's'), "{}", "");
    // The raw age would be 15000 - 20000 = -5000 ms; it is held at zero.
    read.asked_ms = 20'000; // in the future
    const auto owners = team::perm::view(home_, member, read, 15'000);
    EXPECT_EQ(owners["age_s"], 0);
    EXPECT_EQ(owners["lead_can_decide"], false);
    EXPECT_EQ(owners["reason"], NONE);
    // A view has a category or a reason, and readers can rely on the key being absent.
    EXPECT_FALSE(owners.contains("category"));
    EXPECT_EQ(owners["summary"], std::string(300, 's') + "… (tronqué)");
}

TEST_F(TeamPerm, TurnNoteCountsWhatTheLeadMayDecide) {
    // The message and "git status" are the lead's, the Read is not, so the note says 2.
    const std::vector<permissions::Pending> waiting{pending(OWN + "team_send", "x", "{}", ""), bash("git status"),
                                                    pending("Read", "x", "{}", "")};
    // The fixture's `lead` was copied before its flag was set, so the record is read afresh; the
    // copy would count as a non-lead.
    EXPECT_EQ(team::perm::turn_note(home_, *store::get(home_, lead.id), waiting),
              "[dudove] 2 demande(s) de permission de ton équipe attendent ta décision : team_pending puis team_decide, "
              "vite (refus automatique après 30 min).");
    // With nothing to decide there is no note at all, not one that says 0.
    EXPECT_EQ(team::perm::turn_note(home_, *store::get(home_, lead.id), {pending("Read", "x", "{}", "")}), std::nullopt);
    EXPECT_EQ(team::perm::turn_note(home_, member, waiting), std::nullopt); // not a lead
}

} // namespace
