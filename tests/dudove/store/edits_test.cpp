#include "store/edits.hpp"

#include <sys/stat.h>

#include "log_capture.hpp"
#include "store_fixture.hpp"
#include "store/team.hpp"
#include "base/host.hpp"

namespace {

using namespace dudove;
using store::AgentConfig;
using common::Error;
namespace edits = store::edits;
namespace fs = std::filesystem;
using Json = common::json::Json;

class EditsTest : public store_test::HomeFixture {
protected:
    AgentConfig create(const std::string& name) {
        auto r = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : AgentConfig{};
    }
    AgentConfig read(const std::string& id) {
        auto r = store::get(home_, id);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : AgentConfig{};
    }
    std::string bytes(const std::string& id) { return slurp(home_.agent_dir(id) / "agent.json"); }
    template <class Edit>
    void apply(const std::string& id, Edit edit) {
        auto r = store::update(home_, id, edit);
        ASSERT_TRUE(r);
    }
};

// Stand-ins for the permission policy's derivations.
edits::AlwaysRules rules() {
    return {
        [](std::string_view, const Json& input) -> std::optional<std::string> {
            if (!input.contains("host") || !input["host"].is_string()) return std::nullopt;
            std::string h = input["host"];
            if (h.find('*') != std::string::npos || base::host::is_local_or_private_host(h) ||
                !base::host::validate_host(h))
                return std::nullopt;
            return h;
        },
        [](std::string_view tool, std::string_view subject,
           const std::vector<std::string>&) -> std::optional<std::string> {
            if (tool != "Bash" || subject.empty()) return std::nullopt;
            return "Bash(" + std::string(subject) + " *)";
        },
    };
}

TEST_F(EditsTest, AlwaysAnswers) {
    using Kind = edits::AlwaysAdded::Kind;
    AgentConfig c;
    struct Case {
        std::string tool, detail, subject;
        std::optional<edits::AlwaysAdded> added;
    };
    const std::vector<Case> cases = {
        {"SandboxNetworkAccess", R"({"host":"api.example.com"})", "", edits::AlwaysAdded{Kind::Host, "api.example.com"}},
        {"SandboxNetworkAccess", R"({"host":"api.example.com"})", "", std::nullopt}, // already stored
        {"SandboxNetworkAccess", R"({"host":"192.168.1.4"})", "", std::nullopt},      // private: once only
        {"SandboxNetworkAccess", R"({"host":"Bad_Host"})", "", std::nullopt},
        {"SandboxNetworkAccess", "not json", "", std::nullopt},
        {"Bash", "", "make", edits::AlwaysAdded{Kind::Pattern, "Bash(make *)"}},
        {"Bash", "", "make", std::nullopt},
        {"Write", "", "x", std::nullopt}, // no safe rule
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& k = cases[i];
        EXPECT_EQ(edits::record_always(c, {"a", k.tool, k.detail, k.subject}, rules()), k.added) << i;
    }
    EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"api.example.com"}));
    EXPECT_EQ(c.free_patterns, (std::vector<std::string>{"Bash(make *)"}));
}

TEST_F(EditsTest, MoveAccountRefusesWhenChangedDuringTheTurn) {
    fs::create_directories(home_.root / "accounts" / "pro");
    fs::create_directories(home_.root / "accounts" / "team");
    AgentConfig a = create("Alpha");
    auto changed = store::update(home_, a.id, [&](AgentConfig& c) {
        c.account = "team";
        return edits::move_account(c, home_, true, std::string("pro"), std::nullopt);
    });
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().into_message(), "compte de l'agent changé pendant le tour");
    apply(a.id, [&](AgentConfig& c) { return edits::move_account(c, home_, true, std::nullopt, std::string("pro")); });
    EXPECT_EQ(read(a.id).account, "pro");
    auto gone = store::update(home_, a.id, [&](AgentConfig& c) {
        return edits::move_account(c, home_, false, std::nullopt, std::string("gone"));
    });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().into_message(), "account \"gone\" : dossier accounts/gone introuvable");
}

TEST_F(EditsTest, PatchAppliesOnlyEditableKeys) {
    AgentConfig a = create("Alpha");
    apply(a.id, [](AgentConfig& c) { c.effort = "high"; });
    auto r = store::update(home_, a.id, [&](AgentConfig& c) {
        return edits::patch(c, home_,
                            Json::parse(R"({"name":"Alpha 2","effort":null,"review_every":3,"id":"zzz",
                                            "created_ms":1,"chief":true,"lead":true,"pass_hosts":["x.com"]})"));
    });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->was_paused);
    EXPECT_EQ(r->previous_name, "Alpha");
    AgentConfig now = read(a.id);
    EXPECT_EQ(now, r->record);
    EXPECT_EQ(now.name, "Alpha 2");
    EXPECT_FALSE(now.effort);
    EXPECT_EQ(now.review_every, 3u);
    EXPECT_EQ(now.id, a.id);
    EXPECT_EQ(now.created_ms, a.created_ms);
    EXPECT_FALSE(now.chief || now.lead || !now.pass_hosts.empty());
}

TEST_F(EditsTest, PatchRefusalsAndNoOp) {
    AgentConfig a = create("Alpha");
    apply(a.id, [](AgentConfig& c) { c.paused = true; });
    const std::string before = bytes(a.id);
    for (std::string body : {R"({"name":null})", R"({"paused":"yes"})", R"({"model":"a b"})", R"({"review_every":0})"}) {
        auto r = store::update(home_, a.id,
                               [&](AgentConfig& c) { return edits::patch(c, home_, Json::parse(body)); });
        ASSERT_FALSE(r) << body;
        ASSERT_TRUE(r.error().is_rejected());
        EXPECT_EQ(r.error().error().kind, common::ErrorKind::invalid) << body;
    }
    auto same = store::update(home_, a.id,
                              [&](AgentConfig& c) { return edits::patch(c, home_, Json::parse(R"({"paused":true})")); });
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->was_paused);
    EXPECT_EQ(bytes(a.id), before);
}

TEST_F(EditsTest, LeadFlagsAndAutonomy) {
    AgentConfig c;
    EXPECT_EQ(edits::demote_lead(c).error(), (Error::invalid("cet agent n'est pas un sous-chef")));
    ASSERT_TRUE(edits::promote_lead(c));
    EXPECT_EQ(edits::promote_lead(c).error(), (Error::conflict("déjà sous-chef")));
    EXPECT_TRUE(edits::drop_lead(c));
    EXPECT_FALSE(edits::drop_lead(c));
    c.team = "boss";
    EXPECT_EQ(edits::promote_lead(c).error().text, "membre d'une équipe : retire-le d'abord de son équipe");
    c.atelier = true;
    EXPECT_EQ(edits::promote_lead(c).error().text, "le Chef et l'Roduzad ne sont jamais sous-chefs");
    EXPECT_EQ(edits::set_autonomy(c, {}).error(),
              (Error::conflict("le chef et l'Roduzad ont leur propre régime (page Chef)")));
    c.atelier = false;
    c.work_dirs = {"/keep"};
    auto r = edits::set_autonomy(c, {std::nullopt, std::vector<std::string>{"/x"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(c.work_dirs, (std::vector<std::string>{"/keep"}));
    EXPECT_EQ(c.work_dirs_exclude, (std::vector<std::string>{"/x"}));
}

TEST_F(EditsTest, LinkingToATeam) {
    AgentConfig boss = create("Boss");
    AgentConfig plain = create("Plain");
    AgentConfig member = create("Member");
    apply(boss.id, [](AgentConfig& c) { return edits::promote_lead(c); });
    auto link = [&](const std::string& id, std::optional<std::string> lead) {
        return store::update(home_, id, [&](AgentConfig& c) { return edits::link_team(c, home_, lead); });
    };

    auto nowhere = link(member.id, std::string("ghost"));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().error().kind, common::ErrorKind::invalid);
    EXPECT_EQ(link(member.id, plain.id).error().error(), (Error::invalid("cet agent n'est pas un sous-chef")));
    EXPECT_EQ(link(boss.id, boss.id).error().error(), (Error::conflict("un sous-chef n'est membre d'aucune équipe")));

    auto joined = link(member.id, boss.id);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, boss.id);
    EXPECT_EQ(read(member.id).team, boss.id);

    apply(plain.id, [](AgentConfig& c) { c.chief = true; });
    EXPECT_EQ(link(plain.id, boss.id).error().error().text,
              "le Chef et l'Roduzad ne sont ni sous-chef ni membre d'une équipe");

    auto left = link(member.id, std::nullopt);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    EXPECT_FALSE(read(member.id).team);
}

TEST_F(EditsTest, TeamHoldsThirtyMembersAtMost) {
    AgentConfig boss = create("Boss");
    apply(boss.id, [](AgentConfig& c) { c.lead = true; });
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) {
        AgentConfig m = create("M" + std::to_string(i));
        apply(m.id, [&](AgentConfig& c) { c.team = boss.id; });
        ids.push_back(m.id);
    }
    AgentConfig extra = create("Extra");
    auto full = store::update(home_, extra.id,
                              [&](AgentConfig& c) { return edits::link_team(c, home_, boss.id); });
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error(), (Error::conflict("équipe complète : 30 membres au plus")));
    // A member already counted may link again.
    EXPECT_TRUE(store::update(home_, ids[0], [&](AgentConfig& c) { return edits::link_team(c, home_, boss.id); }));
    auto team = team::members(home_, boss.id);
    ASSERT_TRUE(team);
    EXPECT_EQ(team->size(), 30u);
}

TEST_F(EditsTest, UnlinkAllClearsOnlyTheLinksToThatLead) {
    AgentConfig boss = create("Boss");
    AgentConfig other = create("Other");
    AgentConfig a = create("A"), b = create("B"), c = create("C");
    apply(a.id, [&](AgentConfig& r) { r.team = boss.id; });
    apply(b.id, [&](AgentConfig& r) { r.team = boss.id; });
    apply(c.id, [&](AgentConfig& r) { r.team = other.id; });
    auto cleared = team::unlink_all(home_, boss.id);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, 2u);
    EXPECT_EQ(store::get(home_, a.id)->team, std::nullopt);
    EXPECT_EQ(store::get(home_, b.id)->team, std::nullopt);
    EXPECT_EQ(store::get(home_, c.id)->team, other.id);
    EXPECT_EQ(team::unlink_all(home_, boss.id), 0u);

    // A member whose record no longer validates cannot be written back: it stays linked.
    apply(a.id, [&](AgentConfig& r) { r.team = boss.id; });
    apply(b.id, [&](AgentConfig& r) { r.team = boss.id; });
    std::string bad = to_agent_json(*store::get(home_, a.id));
    bad.replace(bad.find("\"review_every\": 10"), 18, "\"review_every\": 0");
    spit(store::agent_json_path(home_, a.id), bad);
    auto failed = team::unlink_all(home_, boss.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::io("membres non déliés : a"));
    EXPECT_EQ(store::get(home_, b.id)->team, std::nullopt);
}

TEST_F(EditsTest, LeadOfIgnoresLinksToAgentsGoneOrDemoted) {
    test_support::LogCapture logs;
    AgentConfig boss = create("Boss");
    AgentConfig former = create("Former");
    AgentConfig a = create("A"), b = create("B"), c = create("C");
    apply(boss.id, [](AgentConfig& r) { r.lead = true; });
    apply(a.id, [&](AgentConfig& r) { r.team = boss.id; });
    apply(b.id, [&](AgentConfig& r) { r.team = former.id; });
    apply(c.id, [&](AgentConfig& r) { r.team = "gone"; });

    EXPECT_EQ(team::lead_of(home_, a.id).value().id, boss.id);
    EXPECT_EQ(team::lead_of(home_, boss.id), std::nullopt);
    EXPECT_EQ(team::lead_of(home_, "nobody"), std::nullopt);
    EXPECT_EQ(logs.count("[team]"), 0u) << logs.text();
    EXPECT_EQ(team::lead_of(home_, b.id), std::nullopt);
    EXPECT_EQ(logs.count("[team] lien vers un agent qui n'est plus sous-chef : ignoré"), 1u) << logs.text();
    EXPECT_EQ(team::lead_of(home_, c.id), std::nullopt);
    EXPECT_EQ(logs.count("[team] lien vers un sous-chef introuvable : ignoré"), 1u) << logs.text();

    EXPECT_TRUE(team::is_lead(home_, boss.id));
    EXPECT_FALSE(team::is_lead(home_, a.id));
    EXPECT_FALSE(team::is_lead(home_, "nobody"));
}

TEST_F(EditsTest, TeamEditAndRevert) {
    AgentConfig c;
    c.id = "a";
    c.name = "A";
    c.model = "m1";
    c.created_ms = 1;
    EXPECT_EQ(edits::team_field("modele"), edits::TeamField::Model);
    EXPECT_FALSE(edits::team_field("model"));

    auto prev = edits::team_edit(c, home_, edits::TeamField::Effort, "high");
    ASSERT_TRUE(prev);
    EXPECT_FALSE(*prev);
    EXPECT_EQ(edits::team_edit(c, home_, edits::TeamField::Model, "m2").value(), "m1");
    EXPECT_EQ(edits::team_edit(c, home_, edits::TeamField::Effort, "High").error().kind, common::ErrorKind::invalid);

    c.effort = "max"; // changed again since the journal entry "high"
    EXPECT_EQ(edits::team_revert(c, home_, edits::TeamField::Effort, std::nullopt, "high").error(),
              (Error::conflict("changé depuis : rien n'est annulé")));
    c.effort = "high";
    ASSERT_TRUE(edits::team_revert(c, home_, edits::TeamField::Effort, std::nullopt, "high"));
    EXPECT_FALSE(c.effort);
    ASSERT_TRUE(edits::team_revert(c, home_, edits::TeamField::Model, std::string("m1"), "m2"));
    EXPECT_EQ(c.model, "m1");
    c.role = "r";
    ASSERT_TRUE(edits::team_revert(c, home_, edits::TeamField::Role, std::nullopt, "r"));
    EXPECT_EQ(c.role, "");

    c.team = "boss";
    EXPECT_FALSE(edits::unlink_from(c, "other"));
    EXPECT_TRUE(edits::unlink_from(c, "boss"));
    EXPECT_FALSE(c.team);
}

TEST_F(EditsTest, BrowserSites) {
    AgentConfig a = create("Alpha");
    const std::string before = bytes(a.id);
    auto off = store::update(home_, a.id, [](AgentConfig& c) { return edits::grant_site(c, "b.com"); });
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().into_message(), "navigateur désactivé pour cet agent");
    EXPECT_EQ(bytes(a.id), before);

    apply(a.id, [](AgentConfig& c) { edits::set_browser_enabled(c, true); });
    for (std::string site : {"b.com", "a.com", "C.com"})
        apply(a.id, [&](AgentConfig& c) { return edits::grant_site(c, site); });
    EXPECT_EQ(read(a.id).browser_sites, (std::vector<std::string>{"C.com", "a.com", "b.com"}));
    const std::string granted = bytes(a.id);
    apply(a.id, [](AgentConfig& c) { return edits::grant_site(c, "a.com"); });
    EXPECT_EQ(bytes(a.id), granted);

    auto revoked = store::update(home_, a.id, [](AgentConfig& c) { return edits::revoke_site(c, "a.com"); });
    ASSERT_TRUE(revoked);
    EXPECT_TRUE(*revoked);
    apply(a.id, [](AgentConfig& c) { edits::clear_sites(c); });
    EXPECT_TRUE(read(a.id).browser_sites.empty());
}

TEST_F(EditsTest, AvatarSetAndClear) {
    AgentConfig a = create("Alpha");
    const std::string png = "\x89PNG fake image";
    apply(a.id, [&](AgentConfig& c) { return edits::set_avatar(c, home_, png); });
    fs::path file = home_.agent_dir(a.id) / "avatar.png";
    EXPECT_EQ(slurp(file), png);
    EXPECT_EQ(read(a.id).avatar, edits::avatar_fingerprint(png));
    EXPECT_EQ(edits::avatar_fingerprint("abc"), "ba7816bf8f01cfea"); // SHA-256("abc")

    auto had = store::update(home_, a.id, [&](AgentConfig& c) { return edits::clear_avatar(c, home_); });
    ASSERT_TRUE(had);
    EXPECT_TRUE(*had);
    EXPECT_FALSE(fs::exists(file));
    auto again = store::update(home_, a.id, [&](AgentConfig& c) { return edits::clear_avatar(c, home_); });
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(EditsTest, ChiefAndHosts) {
    AgentConfig c;
    edits::make_chief(c);
    c.chief_dirs = {"/d"};
    edits::write_atelier_hosts(c, {"a.com"});
    EXPECT_EQ(c.pass_hosts, (std::vector<std::string>{"a.com"}));
    edits::add_pass_hosts(c, {"b.com", "a.com", "c.com"});
    EXPECT_EQ(c.pass_hosts, (std::vector<std::string>{"a.com", "b.com", "c.com"}));
    edits::drop_chief(c);
    EXPECT_FALSE(c.chief);
    EXPECT_TRUE(c.chief_dirs.empty());
    edits::write_atelier_hosts(c, {"x.com"});
    EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"x.com"}));
}

TEST_F(EditsTest, OptimizerFreePatterns) {
    AgentConfig c;
    c.id = "a";
    c.name = "A";
    c.model = "m";
    c.free_patterns = {"Bash(ls *)", "Bash(x)", "Bash(x)"};
    EXPECT_EQ(edits::add_free_pattern(c, home_, "Bash(ls *)").value(), false);
    EXPECT_EQ(edits::add_free_pattern(c, home_, "Bash(make *)").value(), true);
    EXPECT_EQ(edits::remove_free_pattern(c, home_, "Bash(x)").value(), true);
    EXPECT_EQ(c.free_patterns, (std::vector<std::string>{"Bash(ls *)", "Bash(make *)"}));
    c.review_every = 0;
    EXPECT_EQ(edits::add_free_pattern(c, home_, "y").error().text, "review_every doit être ≥ 1");
}

} // namespace
