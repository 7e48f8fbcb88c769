// Site grants spent on the owner's validation, the per-agent switch, withdrawals and the status;
// site requests and their cool-downs; the general cut, its retries, the relay configuration and
// pairing; all under one state lock that many threads share.
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/site_texts.hpp"
#include "browser/sites.hpp"
#include "common/clock.hpp"
#include "events/bus.hpp"
#include "log_capture.hpp"
#include "policy/approvals.hpp"
#include "quiet_backend.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;
namespace store = dudove::store;
using b::sites::BrowserManager;
using dudove::permissions::Approvals;
using dudove::permissions::Pending;
using nlohmann::json;

// The manual clock starts here and moves only when a test moves it, so expected versions and end
// times can be written as sums: the first grant gives version NOW, a second in the same
// millisecond NOW + 1.
constexpr std::int64_t NOW = 1'780'000'000'000;
const std::string REQUEST_TOOL = "mcp__kestrune-agent__browser_request_site";

// Keeps what the manager pushed; its reset can be made to fail.
class Recorder final : public test_support::QuietBackend {
public:
    // Replaces the agent's entry as a whole, so a test reading pushed sees the last push, not a
    // merge. An empty list still leaves a key with an empty vector, unlike forget_agent, which
    // erases the key. A lookup without a value is recorded as zero cookies.
    b::Done set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                            const b::CookieLookup& lookup) override {
        // Eight threads reach this backend through their manager in the last test, so each
        // override guards the containers itself and does not lean on the caller's lock.
        std::lock_guard lock(mu);
        pushed[agent] = sites;
        for (const auto& s : sites) looked[agent + "|" + s] = lookup(s).value_or(std::vector<b::CdpCookie>{}).size();
        return {};
    }
    b::Done inject(const std::string& agent, const std::string& site, const std::vector<b::CdpCookie>&) override {
        std::lock_guard lock(mu);
        injected.push_back(agent + "|" + site);
        return {};
    }
    void forget_agent(const std::string& agent) override {
        std::lock_guard lock(mu);
        forgotten.push_back(agent);
        pushed.erase(agent);
    }
    // Counts the call before it can fail, so resets is the number of attempts, not of successes.
    // The error text must come back inside the manager's own cut message, between brackets.
    b::Done reset_all() override {
        std::lock_guard lock(mu);
        ++resets;
        if (fail_reset) return std::unexpected(b::backend_error("onglets bloqués"));
        return {};
    }

    std::mutex mu;
    std::map<std::string, std::vector<std::string>> pushed;
    std::map<std::string, std::size_t> looked;
    std::vector<std::string> forgotten, injected;
    int resets = 0;
    bool fail_reset = false;
};

class Grants : public store_test::HomeFixture {
protected:
    // The order matters: the base SetUp comes before made, which writes agent records under home_,
    // and the bus is created before with, which hands it to the manager.
    void SetUp() override {
        HomeFixture::SetUp();
        alpha = made("Alpha", true);
        beta = made("Beta", true);
        bus = std::make_shared<dudove::events::Bus>();
        manager = with(true);
    }
    // Each call builds another manager over the same home, backend, registry and bus. The tests
    // use with(false) to ask the no-copies question about agent records that the first manager has
    // already written.
    std::shared_ptr<BrowserManager> with(bool copies) {
        auto m = BrowserManager::with_backend(home_, copies, backend);
        m->set_clock(clock);
        m->set_approvals(approvals);
        m->set_bus(bus);
        return m;
    }
    // Creates the record, then sets the browser switch in a second write. EXPECT is used because
    // the ASSERT macros need a function that returns void, and this one returns the id.
    std::string made(const std::string& name, bool on) {
        auto a = store::create(home_, {name, "aide", std::nullopt, std::nullopt});
        EXPECT_TRUE(a);
        EXPECT_TRUE(store::update(home_, a->id, [&](store::AgentConfig& c) { c.browser_enabled = on; }));
        return a->id;
    }
    // Reads the store at each call, so a test sees what was written and not an earlier copy. The
    // result is dereferenced unchecked: pass only the id of an agent that exists.
    store::AgentConfig record(const std::string& id) { return *store::get(home_, id); }
    // The owner's allow of a site request, as the runner records it.
    void validate(const std::string& agent, const std::string& site) {
        // The counter is atomic because the eight-thread test validates from several threads at
        // once; no two validations share an id.
        const std::string id = "v-" + std::to_string(++validations);
        // The ask is noted first, with the grant it would give, and granting the same id then
        // makes that grant spendable. site_grant ties it to one agent and one site.
        approvals->note_shared_ask(id, b::sites::site_grant(agent, site, clock.now_ms()));
        approvals->grant_shared(id);
    }
    // The whole path to an accepted site: validate, then spend. A failing ASSERT returns from this
    // helper only, so the test is marked failed but its caller carries on with the next line.
    void grant(const std::string& agent, const std::string& site) {
        validate(agent, site);
        auto granted = manager->grant_inner(agent, site);
        ASSERT_TRUE(granted) << granted.error().text;
    }
    // Copies the file part of the state while the guard returned by lock() lives, which is until
    // the end of the return statement. Later changes by the manager do not show in the copy.
    b::sites::SitesFile file() { return manager->lock()->file; }
    Pending asked(std::string id, std::string agent, std::string tool, std::string summary) {
        return Pending{std::move(id), std::move(agent), "req", std::move(tool), std::move(summary), clock.now_ms(), "",
                       ""};
    }
    // Drains without waiting until the subscription hands out no more text, so a second call
    // returns only what was published since the first.
    std::vector<std::string> events(dudove::events::Subscription& sub) {
        std::vector<std::string> out;
        for (auto e = sub.try_recv(); e.status == dudove::events::Subscription::Status::text; e = sub.try_recv())
            out.push_back(e.text);
        return out;
    }

    // Declared before approvals, whose initialiser takes it: members are built in the order of
    // their declaration.
    common::ManualClock clock{NOW};
    std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>(clock);
    std::shared_ptr<Recorder> backend = std::make_shared<Recorder>();
    std::shared_ptr<dudove::events::Bus> bus;
    std::shared_ptr<BrowserManager> manager;
    std::string alpha, beta;
    std::atomic<int> validations{0};
};

// The single validation is filed before the refused attempts, and the later success proves that
// none of them used it up.
TEST_F(Grants, AGrantSpendsTheValidationOfThatVerySiteAndAgent) {
    auto sub = bus->subscribe();
    // An empty text means that only the kind of the error is compared.
    struct Refused {
        std::string agent, site;
        common::ErrorKind kind;
        std::string text;
    };
    validate(alpha, "site.test");
    // The first two fail on form, a capital letter and a scheme. The next two are well formed, but
    // the validation covers neither that site nor that agent. An unknown agent is refused as
    // forbidden.
    const Refused refused[] = {
        {alpha, "Site.test", common::ErrorKind::invalid, "site non normalisé ou refusé"},
        {alpha, "https://site.test", common::ErrorKind::invalid, "site non normalisé ou refusé"},
        {alpha, "other.test", common::ErrorKind::forbidden, "aucune validation humaine pour cette écriture — refusée"},
        {beta, "site.test", common::ErrorKind::forbidden, "aucune validation humaine pour cette écriture — refusée"},
        {"ghost", "site.test", common::ErrorKind::forbidden, ""},
    };
    for (const auto& r : refused) {
        auto g = manager->grant_inner(r.agent, r.site);
        ASSERT_FALSE(g) << r.agent << " " << r.site;
        EXPECT_EQ(g.error().kind, r.kind) << r.site;
        if (!r.text.empty()) {
            EXPECT_EQ(g.error().text, r.text) << r.site;
        }
    }
    // The subscription was opened before the attempts, so an empty result means that no refusal
    // published a change.
    EXPECT_TRUE(events(sub).empty());

    ASSERT_TRUE(manager->grant_inner(alpha, "site.test"));
    // One grant has to show in five places: the agent's record, the list in memory, the push to
    // the backend, one event, and sites.json on disk.
    EXPECT_EQ(record(alpha).browser_sites, std::vector<std::string>{"site.test"});
    EXPECT_EQ(file().sites, std::vector<std::string>{"site.test"});
    // The version follows the clock in milliseconds but must always rise. It goes from 0 to NOW
    // here; the repeated grant below happens with the clock unmoved and gives NOW + 1.
    EXPECT_EQ(file().version, static_cast<std::uint64_t>(NOW));
    EXPECT_EQ(backend->pushed.at(alpha), std::vector<std::string>{"site.test"});
    EXPECT_EQ(events(sub), std::vector<std::string>{R"({"kind":"browser_changed","version":1780000000000})"});
    EXPECT_EQ(b::sites::SitesFile::parse(test_support::slurp(home_.root / "browser" / "sites.json"))->sites,
              std::vector<std::string>{"site.test"});

    // Spent: the same grant again needs a new validation, and moves the version on.
    EXPECT_EQ(manager->grant_inner(alpha, "site.test").error().kind, common::ErrorKind::forbidden);
    // The agent already has the site, yet a fresh validation is spent and the version moves. The
    // record still holds the name once.
    grant(alpha, "site.test");
    EXPECT_EQ(record(alpha).browser_sites, std::vector<std::string>{"site.test"});
    EXPECT_EQ(file().version, static_cast<std::uint64_t>(NOW) + 1);
}

// One validation is filed before two refusals and still pays for the final grant, so a refusal for
// the switch or for a cut does not spend it.
TEST_F(Grants, AGrantIsRefusedWhileOffOrCutAndClearsTheCoolDown) {
    ASSERT_TRUE(manager->note_refusal(alpha, "site.test", NOW + 1000));
    ASSERT_TRUE(store::update(home_, alpha, [](store::AgentConfig& c) { c.browser_enabled = false; }));
    validate(alpha, "site.test");
    auto off = manager->grant_inner(alpha, "site.test");
    EXPECT_EQ(off.error(), common::Error::forbidden("navigateur désactivé pour cet agent"));
    ASSERT_TRUE(store::update(home_, alpha, [](store::AgentConfig& c) { c.browser_enabled = true; }));
    // The guard returned by lock() lives until the end of this statement, so grant_inner can take
    // the state lock right after.
    manager->lock()->cut_pending = true;
    EXPECT_EQ(manager->grant_inner(alpha, "site.test").error(),
              common::Error::forbidden("coupure générale en cours : aucun site accordé"));
    manager->lock()->cut_pending = false;
    ASSERT_TRUE(manager->grant_inner(alpha, "site.test"));
    // The refusal noted at the start runs until NOW + 1000 and the clock has not moved, so it was
    // the grant that removed it, not time.
    EXPECT_TRUE(file().refusals.empty());

    // Without a registry no grant can be proved.
    auto bare = BrowserManager::with_backend(home_, true, backend);
    EXPECT_EQ(bare->grant_inner(alpha, "site.test").error(), common::Error::forbidden("aucune validation humaine"));
}

TEST_F(Grants, AFailedWriteOfTheListChangesNothing) {
    validate(alpha, "site.test");
    (void)manager->lock();
    // A directory standing where the temporary file should go makes the write fail whatever user
    // runs the test; permission bits would not stop root.
    fs::create_directory(home_.root / "browser" / "sites.json.tmp");
    auto g = manager->grant_inner(alpha, "site.test");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind, common::ErrorKind::io);
    // Memory must not run ahead of the disk: after the failed write the list is empty, the version
    // still 0 and the agent's record untouched.
    EXPECT_TRUE(file().sites.empty());
    EXPECT_EQ(file().version, 0u);
    EXPECT_TRUE(record(alpha).browser_sites.empty());
}

TEST_F(Grants, EffectiveSitesFollowTheSwitchTheCopiesAndTheNormalForm) {
    grant(alpha, "site.test");
    ASSERT_TRUE(store::update(home_, alpha, [](store::AgentConfig& c) {
        // Written straight to the store, past the manager. site.test was granted, mac.test is well
        // formed but absent from the shared list, and the other two are not in normal form.
        c.browser_sites = {"site.test", "Upper.test", "https://x.test", "mac.test"};
    }));
    // With copies, a site counts only if it is in the agent's record and in the shared list, which
    // leaves site.test alone.
    EXPECT_EQ(manager->effective_sites(alpha), std::vector<std::string>{"site.test"});
    auto mac = with(false);
    // Without copies the shared list is not asked, so mac.test counts too, while the two malformed
    // names are still dropped. The result is sorted and does not follow the record, where
    // site.test comes first.
    EXPECT_EQ(mac->effective_sites(alpha), (std::vector<std::string>{"mac.test", "site.test"}));

    // Off: no site, the backend forgets; the grants stay for the switch back on.
    ASSERT_TRUE(manager->set_enabled(alpha, false));
    EXPECT_TRUE(manager->effective_sites(alpha).empty());
    EXPECT_EQ(backend->forgotten, std::vector<std::string>{alpha});
    // All four raw entries are still there, the malformed ones included: switching off changes
    // what is effective and does not rewrite the record.
    EXPECT_EQ(record(alpha).browser_sites.size(), 4u);
    ASSERT_TRUE(manager->set_enabled(alpha, true));
    // The backend erased the agent when it was switched off, so switching on has to push the list
    // again, filtered as before.
    EXPECT_EQ(backend->pushed.at(alpha), std::vector<std::string>{"site.test"});
    manager->lock()->cut_pending = true;
    // The switch is on and the record is unchanged; the pending cut alone empties the result.
    EXPECT_TRUE(manager->effective_sites(alpha).empty());
    EXPECT_EQ(manager->set_enabled("ghost", true).error().empty(), false);
}

TEST_F(Grants, WithdrawalsDropUnusedSitesFromTheListAndTheVault) {
    grant(alpha, "site.test");
    grant(beta, "site.test");
    grant(alpha, "solo.test");
    {
        // The block ends the guard's life before the withdrawals below, which take the state lock
        // themselves.
        auto state = manager->lock();
        // solo.test gets a copy without cookies, taken 10 ms ago, and a manual entry, so that its
        // withdrawal has both to clean up.
        ASSERT_TRUE(state->vault->accept("solo.test", NOW - 10, {}, NOW));
        state->file.manual[alpha] = {"solo.test"};
    }
    ASSERT_TRUE(manager->revoke_agent_site(alpha, "site.test"));
    EXPECT_EQ(file().sites, (std::vector<std::string>{"site.test", "solo.test"})); // beta still has it
    ASSERT_TRUE(manager->revoke_agent_site(alpha, "solo.test"));
    // alpha was the last holder of solo.test, so the list entry, the vault copy and the manual
    // entry go together. The manual map being empty shows that the agent's key is removed too, not
    // left with an empty set.
    EXPECT_EQ(file().sites, std::vector<std::string>{"site.test"});
    EXPECT_FALSE(manager->lock()->vault->site_copies().contains("solo.test"));
    EXPECT_TRUE(file().manual.empty());
    // alpha is still enabled, so it receives an empty list and keeps its key; at() would throw if
    // the backend had been told to forget the agent.
    EXPECT_TRUE(backend->pushed.at(alpha).empty());
    // Nothing to withdraw: still pushed and published.
    auto sub = bus->subscribe();
    const auto version = file().version;
    ASSERT_TRUE(manager->revoke_agent_site(alpha, "none.test"));
    // The version moves with changes to the file, so a withdrawal without effect leaves it alone
    // although the event still goes out.
    EXPECT_EQ(file().version, version);
    EXPECT_EQ(events(sub).size(), 1u);
}

TEST_F(Grants, RemovingASiteVoidsItsRequestsAndReachesEveryAgent) {
    grant(alpha, "site.test");
    grant(beta, "site.test");
    {
        // The rejected mark and the manual entry of another agent are planted to show that the
        // removal reaches past alpha.
        auto state = manager->lock();
        state->file.rejected["site.test"] = NOW;
        state->file.manual[beta] = {"site.test"};
    }
    std::vector<Pending> denied;
    // The denier gets the voided asks in one batch. It is set before the removal, since the batch
    // is handed over during remove_site.
    manager->set_denier([&](std::vector<Pending> voided) { denied = std::move(voided); });
    // Only p-site names the removed site. p-other asks for a different site and p-bash belongs to
    // a different tool, so both must still be pending afterwards, hence the count of 2.
    approvals->add(asked("p-site", alpha, REQUEST_TOOL, "site.test"));
    approvals->add(asked("p-other", alpha, REQUEST_TOOL, "other.test"));
    approvals->add(asked("p-bash", alpha, "Bash", "ls"));
    approvals->note_shared_ask("p-site", b::sites::site_grant(alpha, "site.test", NOW));
    // Each ask exists twice, as a pending approval and as a request held by the manager under the
    // same id. The removal must clear both sides for p-site and neither for p-other.
    manager->register_request("p-site", {alpha, "site.test", "site.test", "r", NOW});
    manager->register_request("p-other", {alpha, "other.test", "other.test", "r", NOW});

    ASSERT_TRUE(manager->remove_site("site.test", "app"));
    EXPECT_TRUE(record(alpha).browser_sites.empty());
    EXPECT_TRUE(record(beta).browser_sites.empty());
    EXPECT_TRUE(file().sites.empty() && file().rejected.empty() && file().manual.empty());
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].id, "p-site");
    EXPECT_EQ(approvals->count(), 2u);
    EXPECT_FALSE(manager->request_for("p-site"));
    EXPECT_TRUE(manager->request_for("p-other"));
    approvals->grant_shared("p-site"); // the noted ask is gone with it
    EXPECT_FALSE(approvals->consume_grant(alpha, "browser-site:site.test", "", b::sites::site_grant(alpha, "site.test", 0).sha, NOW));
}

TEST_F(Grants, ADeletedAgentIsForgottenAndItsOnlySitesDropped) {
    grant(alpha, "site.test");
    manager->lock()->file.manual[alpha] = {"site.test"};
    auto sub = bus->subscribe();
    // The record is trashed first, then the manager is told. By then no live agent holds
    // site.test, so the site leaves the shared list along with the manual entry.
    ASSERT_TRUE(store::trash(home_, alpha));
    ASSERT_TRUE(manager->agent_removed(alpha));
    EXPECT_TRUE(file().manual.empty());
    EXPECT_TRUE(file().sites.empty());
    EXPECT_EQ(backend->forgotten.back(), alpha);
    EXPECT_EQ(events(sub).size(), 1u);
}

TEST_F(Grants, TheStatusShowsAgentsSitesAndRunningCoolDowns) {
    grant(alpha, "site.test");
    grant(alpha, "old.test");
    grant(beta, "gone.test");
    {
        auto state = manager->lock();
        // The copy is 86,400,001 ms old, one more than a day, so it shows as stale. Further down
        // the clock steps back 1 ms, the age becomes exactly 86,400,000 and the status is ok: the
        // limit itself still passes.
        ASSERT_TRUE(state->vault->accept("old.test", NOW - 86'400'001, {}, NOW));
        state->file.rejected["gone.test"] = NOW - 5;
        // Only the first cool-down is shown, with 7 ms left. The second ends exactly now and
        // counts as over, and the third key has no bar to split an agent from a site.
        state->file.refusals = {{alpha + "|a.test", NOW + 7}, {alpha + "|b.test", NOW}, {"nobar", NOW + 9}};
        state->file.manual[alpha] = {"old.test"};
    }
    const json status = manager->status();
    EXPECT_EQ(status.dump(), json::parse(status.dump()).dump()); // byte order throughout
    EXPECT_EQ(status["backend"], "none");
    EXPECT_EQ(status["copies"], true);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(status["kid"].get<std::string>().size(), 16u);
    EXPECT_EQ(status["refused"], json::parse(R"([{"agent":")" + alpha + R"(","site":"a.test","until_ms":1780000000007}])"));
    // old.test was marked manual, so it appears under sites but not under autonomous.
    EXPECT_EQ(status["agents"][0], (json{{"autonomous", {"site.test"}}, {"enabled", true}, {"id", alpha},
                                         {"sites", {"old.test", "site.test"}}}));
    std::map<std::string, std::string> shown;
    // Gathered into a map so that the comparison does not rest on the order of the list. site.test
    // was granted but has no copy in the vault, hence waiting_copy.
    for (const auto& s : status["sites"]) shown[s["site"]] = s["status"];
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"gone.test", "rejected"}, {"old.test", "stale"},
                                                         {"site.test", "waiting_copy"}}));
    clock.set_ms(NOW - 1); // exactly a day old
    const json later = manager->status();
    for (const auto& s : later["sites"])
        if (s["site"] == "old.test") {
            EXPECT_EQ(s["status"], "ok");
        }
}

// ---- Site requests.

TEST_F(Grants, TheVettingRefusesWithTheAgentsTextOrFilesARequest) {
    grant(alpha, "site.test");
    ASSERT_TRUE(store::update(home_, beta, [](store::AgentConfig& c) { c.browser_enabled = false; }));
    struct Case {
        std::string agent;
        json input;
        std::string refusal;
    };
    // An unknown agent and a disabled one are refused although their site is well formed. A site
    // that is not a string gets the same answer as a missing one.
    const Case cases[] = {
        {"ghost", {{"site", "x.test"}}, "agent introuvable"},
        {beta, {{"site", "x.test"}}, "Navigateur désactivé pour toi par le propriétaire : demande refusée."},
        {alpha, {{"site", 3}}, "argument manquant : site"},
        {alpha, json::object(), "argument manquant : site"},
    };
    for (const auto& c : cases) EXPECT_EQ(manager->check_request(c.agent, c.input, NOW).error(), c.refusal) << c.input;
    EXPECT_TRUE(manager->check_request(alpha, {{"site", "gmail.com"}}, NOW).error().starts_with(
        "Demande refusée sans validation : "));

    auto already = manager->check_request(alpha, {{"site", "https://SITE.test/x"}}, NOW);
    ASSERT_TRUE(already);
    EXPECT_TRUE(already->granted);
    EXPECT_EQ(already->site, "site.test");

    // Both spellings of the reason are given and raison wins. It is trimmed at the ends only, so
    // the inner line break stays. The request keeps the normalised site and, beside it, the
    // address as the agent wrote it.
    auto filed = manager->check_request(
        alpha, {{"site", "https://Other.test/page"}, {"reason", "lire"}, {"raison", "  pour\nlire "}}, NOW);
    ASSERT_TRUE(filed);
    EXPECT_FALSE(filed->granted);
    EXPECT_EQ(filed->request,
              (b::sites::SiteRequest{alpha, "other.test", "https://Other.test/page", "pour\nlire", NOW}));

    manager->lock()->cut_pending = true;
    EXPECT_EQ(manager->check_request(alpha, {{"site", "other.test"}}, NOW).error(),
              "Coupure générale en cours : aucune demande de site pour l'instant.");
}

TEST_F(Grants, ThreeRecentRequestsWaitAndACoolDownSpeaksFirst) {
    for (int i = 0; i < 3; ++i)
        manager->register_request("r" + std::to_string(i), {alpha, "s" + std::to_string(i) + ".test", "", "", NOW - i});
    // Exactly one hour old, so it no longer counts. The end of the test proves it: with r0
    // resolved, r1, r2 and this one remain, and a new request passes, which a count of 3 would
    // have refused.
    manager->register_request("old", {alpha, "old.test", "", "", NOW - 3'600'000});
    EXPECT_EQ(manager->check_request(alpha, {{"site", "x.test"}}, NOW).error(),
              "Déjà 3 demandes de site en attente : attends la réponse du propriétaire.");
    // Three requests are still waiting, yet the answer for x.test names the cool-down: it is
    // looked up before the count.
    ASSERT_TRUE(manager->note_refusal(alpha, "x.test", NOW + 604'800'000));
    EXPECT_EQ(manager->check_request(alpha, {{"site", "x.test"}}, NOW).error(),
              "Le propriétaire a refusé (ou laissé sans réponse) ta demande pour x.test : ne redemande pas avant le " +
                  b::sites::date_label(NOW + 604'800'000) + ".");
    manager->on_request_resolved("r0", false, "gone");
    EXPECT_TRUE(manager->check_request(alpha, {{"site", "y.test"}}, NOW));
}

TEST_F(Grants, CoolDownsComeFromTheOwnersAnswersAndKeepTheLongestFifty) {
    manager->register_request("a1", {alpha, "site.test", "", "", NOW});
    manager->register_request("a2", {alpha, "exp.test", "", "", NOW});
    manager->register_request("a3", {alpha, "cut.test", "", "", NOW});
    manager->register_request("a4", {alpha, "ok.test", "", "", NOW});
    // The outcome sets the length: refused gives 604,800,000 ms, seven days; expired gives
    // 86,400,000 ms, one day; cut and allowed leave no cool-down at all.
    manager->on_request_resolved("a1", false, "refused");
    manager->on_request_resolved("a2", false, "expired");
    manager->on_request_resolved("a3", false, "cut");
    manager->on_request_resolved("a4", true, "allowed");
    EXPECT_EQ(file().refusals, (std::map<std::string, std::int64_t>{{alpha + "|exp.test", NOW + 86'400'000},
                                                                     {alpha + "|site.test", NOW + 604'800'000}}));
    EXPECT_EQ(manager->refused_until(alpha, "site.test", NOW), NOW + 604'800'000);
    EXPECT_EQ(manager->refused_until(alpha, "site.test", NOW + 604'800'000), std::nullopt); // strictly later
    EXPECT_EQ(manager->refused_until(beta, "site.test", NOW), std::nullopt);
    // A shorter refusal keeps the longer end.
    ASSERT_TRUE(manager->note_refusal(alpha, "site.test", NOW + 5));
    EXPECT_EQ(file().refusals.at(alpha + "|site.test"), NOW + 604'800'000);
    // Google: one host refused holds for the whole domain; other sites are per exact name.
    ASSERT_TRUE(manager->note_refusal(alpha, "docs.google.com", NOW + 100));
    EXPECT_EQ(manager->refused_until(alpha, "drive.google.com", NOW), NOW + 100);
    EXPECT_EQ(manager->refused_until(alpha, "www.site.test", NOW), std::nullopt);

    // The ends run from NOW + 1000 to NOW + 1050, and the 51st entry pushes out the one that ends
    // first. alpha's longer cool-downs take no room here: with one limit shared by both agents,
    // beta could not have kept 50.
    for (int i = 0; i < 51; ++i) ASSERT_TRUE(manager->note_refusal(beta, "s" + std::to_string(i) + ".test", NOW + 1000 + i));
    std::size_t kept = 0;
    // file() returns a copy, and binding the loop to a member of that temporary keeps the whole
    // copy alive until the loop ends.
    for (const auto& [key, until] : file().refusals)
        if (key.starts_with(beta + "|")) {
            ++kept;
            EXPECT_GT(until, NOW + 1000) << key;
        }
    EXPECT_EQ(kept, 50u);
}

// ---- The general cut.

TEST_F(Grants, ACompleteCutWithdrawsEverythingAndSaysSo) {
    grant(alpha, "site.test");
    ASSERT_TRUE(manager->note_refusal(alpha, "x.test", NOW + 9));
    // Never passed to register_request, yet it is denied by the cut, which therefore finds asks in
    // the approvals registry and not just among its own requests.
    approvals->add(asked("p1", alpha, REQUEST_TOOL, "y.test"));
    std::vector<Pending> denied;
    manager->set_denier([&](std::vector<Pending> v) { denied = std::move(v); });
    auto sub = bus->subscribe();
    // Moves the clock so that the time and version of the cut, NOW + 10, cannot be mistaken for
    // those of the grant.
    clock.advance_ms(10);
    test_support::LogCapture logs;
    ASSERT_TRUE(manager->cut_all("app"));
    const auto version = static_cast<std::uint64_t>(NOW + 10);
    // The marker file stands for a cut under way, so a complete one must have removed it.
    EXPECT_FALSE(fs::exists(home_.root / "browser" / "cut.json"));
    EXPECT_FALSE(manager->cut_pending());
    EXPECT_TRUE(record(alpha).browser_sites.empty());
    EXPECT_TRUE(file().sites.empty());
    // Cool-downs outlive a cut: the owner's refusal of x.test still holds.
    EXPECT_EQ(file().refusals.size(), 1u);
    EXPECT_EQ(file().last_cut, (b::sites::LastCut{version, "app", NOW + 10}));
    EXPECT_EQ(denied.size(), 1u);
    EXPECT_EQ(backend->resets, 1);
    EXPECT_EQ(logs.count("navigateur: TOUTES les connexions copiées coupées by=\"app\" agents=2 version=" +
                         std::to_string(version)),
              1u);
    const std::string v = std::to_string(version);
    // The subscription was opened after the grant, so both events come from the cut: the ordinary
    // change first, then the cut itself, with the same version.
    EXPECT_EQ(events(sub), (std::vector<std::string>{R"({"kind":"browser_changed","version":)" + v + "}",
                                                     R"({"kind":"browser_cut_all","version":)" + v +
                                                         R"(,"by":"app","complete":true})"}));
}

TEST_F(Grants, AnUnfinishedCutStaysInForceAndIsRetriedWithGrowingDelays) {
    grant(alpha, "site.test");
    backend->fail_reset = true;
    auto cut = manager->cut_all("app");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "navigateur non remis à zéro (onglets bloqués)");
    // A failed reset does not undo the cut. It stays pending in memory, and the marker stays on
    // disk.
    EXPECT_TRUE(manager->cut_pending());
    EXPECT_TRUE(fs::exists(home_.root / "browser" / "cut.json"));
    const auto last = file().last_cut;
    // Pending: no site anywhere, no copy configuration, no grant.
    validate(alpha, "site.test");
    EXPECT_EQ(manager->grant_inner(alpha, "site.test").error().kind, common::ErrorKind::forbidden);
    EXPECT_EQ(manager->sync_config()["sites"], json::array());
    EXPECT_EQ(manager->sync_config()["cut_pending"], true);
    // While the cut is pending, the relay gets a version above the one in the file.
    EXPECT_GT(manager->sync_config()["version"].get<std::uint64_t>(), file().version);

    std::int64_t t = NOW;
    test_support::LogCapture logs;
    // Doubles from 30 s to 960 s; the next step would be 1920 s, but the delay is held at 1800 s.
    const std::int64_t delays[] = {30'000, 60'000, 120'000, 240'000, 480'000, 960'000, 1'800'000, 1'800'000};
    for (std::int64_t delay : delays) {
        // True means that an attempt was made, not that it worked, since the reset still fails.
        // The first try is due at once, the next at NOW + 30,000, then NOW + 90,000; one
        // millisecond earlier nothing is tried.
        EXPECT_TRUE(manager->retry_cut_if_pending_at(t));
        EXPECT_FALSE(manager->retry_cut_if_pending_at(t + delay - 1));
        t += delay;
    }
    EXPECT_EQ(logs.count("navigateur: prochain essai de coupure next_in_s=30"), 1u);
    EXPECT_EQ(logs.count("navigateur: prochain essai de coupure next_in_s=1800"), 2u);
    EXPECT_EQ(file().last_cut, last); // the retries do not rename the cut
    backend->fail_reset = false;
    EXPECT_TRUE(manager->retry_cut_if_pending_at(t));
    EXPECT_FALSE(manager->cut_pending());
    EXPECT_FALSE(fs::exists(home_.root / "browser" / "cut.json"));
    EXPECT_FALSE(manager->retry_cut_if_pending_at(t + 10'000'000));
}

TEST_F(Grants, ACutWithoutItsMarkerSwitchesEveryAgentOff) {
    grant(alpha, "site.test");
    // A directory in the place of the marker's temporary file makes that write fail while the
    // other writes still work.
    fs::create_directory(home_.root / "browser" / "cut.json.tmp");
    auto cut = manager->cut_all("app");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("marqueur de coupure non écrit ("));
    // With no marker on disk, the refusal is carried by the agents' own records instead. beta is
    // switched off as well, although it held no site.
    EXPECT_FALSE(record(alpha).browser_enabled);
    EXPECT_FALSE(record(beta).browser_enabled);
    EXPECT_TRUE(manager->cut_pending());
}

TEST_F(Grants, TheRelayConfigurationAndPairing) {
    grant(alpha, "b.test");
    grant(alpha, "a.test");
    json config = manager->sync_config();
    EXPECT_EQ(config["sites"], (json{"a.test", "b.test"}));
    EXPECT_EQ(config["cut_pending"], false);
    EXPECT_EQ(config["pinned"], json::array());
    EXPECT_EQ(config["pub"].get<std::string>().size(), 88u);
    EXPECT_EQ(config["last_cut"], nullptr);
    // The record still lists both sites, but a manager without copies has nothing for the relay to
    // copy.
    EXPECT_EQ(with(false)->sync_config()["sites"], json::array());

    // Any P-256 point serves as an extension's key: two transport keys stand in for two extensions.
    auto one = b::TransportKey::load_or_create(dir_ / "one");
    auto two = b::TransportKey::load_or_create(dir_ / "two");
    ASSERT_TRUE(one && two);
    // The sid is computed from the public key, so pair_extension can check one against the other.
    // The last line offers sid1 with the second key and is refused.
    const std::string sid1 = b::seal::hex16(one->public_key()), sid2 = b::seal::hex16(two->public_key());
    auto first = manager->pair_extension(sid1, one->public_text());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->fresh);
    auto again = manager->pair_extension(sid1, one->public_text());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(again->dropped, 0u);
    auto other = manager->pair_extension(sid2, two->public_text());
    ASSERT_TRUE(other);
    // Only one extension stays pinned: pairing the second drops the first, whereas pairing the
    // same one again drops nothing and is not fresh.
    EXPECT_EQ(other->dropped, 1u);
    EXPECT_EQ(manager->sync_config()["pinned"], json{sid2});
    EXPECT_EQ(manager->pair_extension(sid1, two->public_text()).error(), "sid ne correspond pas à la clé");
}

TEST_F(Grants, CopiesAreRefusedForSitesNotApproved) {
    b::Sealed copy;
    copy.site = "site.test";
    // The copy is not sealed, yet the answer is about the site: approval is checked before the
    // content. Once the site is granted, the same copy gets as far as the content check and is
    // invalid.
    EXPECT_EQ(manager->ingest(copy).error(), common::Error::gone("site non copié (retiré ou jamais accepté)"));
    grant(alpha, "site.test");
    EXPECT_EQ(with(false)->ingest(copy).error().kind, common::ErrorKind::gone);
    EXPECT_EQ(manager->ingest(copy).error().kind, common::ErrorKind::invalid); // not sealed
    manager->lock()->cut_pending = true;
    EXPECT_EQ(manager->ingest(copy).error().kind, common::ErrorKind::gone);
}

// Grants, status, cuts and intake from eight threads: one state lock, record locks inside.
TEST_F(Grants, EightThreadsShareTheStateLock) {
    // Holds back the threads until all eight exist, so that they compete from the first round.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 15; ++i) {
                // The parity of t fixes the agent: the granting and switching threads work on
                // beta, the status and withdrawal threads on alpha. The cuts touch both.
                const std::string agent = t % 2 ? alpha : beta;
                // Just four names, so that the threads keep meeting on the same sites.
                const std::string site = "s" + std::to_string(i % 4) + ".test";
                switch (t % 4) {
                case 0:
                    validate(agent, site);
                    (void)manager->grant_inner(agent, site);
                    break;
                case 1: (void)manager->status(); (void)manager->effective_sites(agent); break;
                case 2:
                    // Three cuts per thread, at i = 0, 5 and 10; the other twelve rounds switch
                    // the agent on.
                    if (i % 5 == 0) (void)manager->cut_all("app");
                    else (void)manager->set_enabled(agent, true);
                    break;
                case 3: {
                    b::Sealed copy;
                    copy.site = site;
                    (void)manager->ingest(copy);
                    (void)manager->sync_config();
                    (void)manager->revoke_agent_site(agent, site);
                    break;
                }
                }
            }
        });
    }
    go = true;
    // All writers must have ended before the comparison, which reads the disk and the memory one
    // after the other.
    for (auto& th : threads) th.join();
    // Whatever interleaved, memory and disk agree.
    EXPECT_EQ(*b::sites::SitesFile::parse(test_support::slurp(home_.root / "browser" / "sites.json")), file());
}

} // namespace
