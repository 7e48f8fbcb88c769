/*
 * Checks the rules that confine a job pass to its folder and its granted hosts, and the record
 * kept of hosts it could not reach. The network and read gates return an optional decision, where
 * an empty one means that the gate has no say and other rules decide. Refused hosts go into a list
 * owned by the caller, which is capped and free of duplicates. After a pass, `signaled_hosts`
 * reads the notes left in its out folder and returns the hosts that are not already in the refused
 * list given to it.
 */
#include "passes/job.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace oneshot = dudove::oneshot;
namespace store = dudove::store;
using dudove::claude_cli::PassTools;
using dudove::runner::AskDecision;
using nlohmann::json;

constexpr std::string_view STAY = "refusé : l'atelier reste dans son dossier";

// Gives each test an ordinary agent, a chief and a pass folder with its in and out subfolders. The
// two agents differ in their host lists, which is what the network gate reads from the store.
class JobPass : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        agent_ = make("Ops", false, {"api.example.com"}, {});
        chief_ = make("Boss", true, {"api.example.com"}, {"cdn.example.org"});
        pass_ = dir_ / "pass";
        fs::create_directories(pass_ / "out");
        fs::create_directories(pass_ / "in");
    }

    // The agent is created first, then its flag and host lists are set and saved, because the gate
    // is only given the home and an id and has to find them in the store. The returned id is the
    // one the store chose, which need not equal the name.
    std::string make(const std::string& name, bool chief, std::vector<std::string> allowed,
                     std::vector<std::string> pass_hosts) {
        auto created = store::create(home_, {name, "", std::nullopt, std::nullopt});
        EXPECT_TRUE(created) << (created ? "" : created.error().text);
        created->chief = chief;
        created->allowed_hosts = std::move(allowed);
        created->pass_hosts = std::move(pass_hosts);
        EXPECT_TRUE(store::save(home_, *created));
        return created->id;
    }

    // Asks as a job pass unless told otherwise, so the tests only spell out the agent and the
    // host.
    std::optional<AskDecision> network(const std::string& agent, std::optional<std::string> host,
                                       PassTools tools = PassTools::Job) {
        return oneshot::job_network_gate(home_, agent, tools, "SandboxNetworkAccess", host);
    }

    void note(const std::string& name, std::string_view text) { std::ofstream(pass_ / "out" / name) << text; }

    std::string agent_, chief_;
    fs::path pass_;
};

// Both helpers are false for an empty decision. A gate that stays silent is therefore checked with
// EXPECT_FALSE on the optional itself, not with !allows or !denies.
bool allows(const std::optional<AskDecision>& d) { return d && d->kind == AskDecision::Kind::Allow; }
bool denies(const std::optional<AskDecision>& d, std::string_view text) {
    return d && d->kind == AskDecision::Kind::Deny && d->message == text;
}

TEST_F(JobPass, NetworkGateAllowsOnlyGrantedHosts) {
    EXPECT_TRUE(allows(network(agent_, "api.example.com")));
    EXPECT_TRUE(denies(network(agent_, "cdn.example.org"), STAY));
    // The Chief's passes use its pass hosts, not its conversation's.
    EXPECT_TRUE(allows(network(chief_, "cdn.example.org")));
    EXPECT_TRUE(denies(network(chief_, "api.example.com"), STAY));
    // A request without a host and an agent that is not in the store are both denied, not left to
    // other rules.
    EXPECT_TRUE(denies(network(agent_, std::nullopt), STAY));
    EXPECT_TRUE(denies(network("ghost", "api.example.com"), STAY));
    // The same host that was denied above gets no decision here, first because the pass is not a
    // job, then because the tool is not the network one.
    EXPECT_FALSE(network(agent_, "cdn.example.org", PassTools::Task));
    EXPECT_FALSE(oneshot::job_network_gate(home_, agent_, PassTools::Job, "Bash", "cdn.example.org"));
}

TEST_F(JobPass, ReadGateKeepsReadsInThePassFolder) {
    const std::string outside = (dir_ / "home" / "secrets.json").native();
    const std::string read_only = "refusé : l'atelier ne lit que le dossier de sa passe";
    EXPECT_TRUE(denies(oneshot::job_read_gate(PassTools::Job, pass_, "Read", {{"file_path", outside}}), read_only));
    EXPECT_TRUE(denies(oneshot::job_read_gate(PassTools::Job, pass_, "Glob", {{"pattern", "../*"}}), read_only));
    // Relative paths count from the pass folder. SetUp does not write this brief, so the verdict
    // rests on where the path leads, not on the file being there.
    EXPECT_FALSE(oneshot::job_read_gate(PassTools::Job, pass_, "Read", {{"file_path", "in/brief.txt"}}));
    EXPECT_FALSE(oneshot::job_read_gate(PassTools::Task, pass_, "Read", {{"file_path", outside}}));
    // Other tools are judged by the ordinary rules.
    EXPECT_FALSE(oneshot::job_read_gate(PassTools::Job, pass_, "Bash", {{"command", "cat /etc/passwd"}}));
}

TEST_F(JobPass, RefusedHostsAreListedOnceAndAtMost32) {
    test_support::LogCapture logs;
    std::vector<std::string> refused;
    for (int i = 0; i < 3; ++i) oneshot::note_refused_host(refused, agent_, "cdn.example.org", json::object());
    EXPECT_EQ(refused, std::vector<std::string>{"cdn.example.org"});

    // No readable host: nothing listed, and said so.
    oneshot::note_refused_host(refused, agent_, std::nullopt, {{"host", 7}});
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_EQ(logs.count("atelier : demande réseau refusée sans nom d'hôte lisible"), 1u);

    // The loop runs on the size of the list, not on i. It starts with one host, so h0 to h30 bring
    // it to 32.
    for (int i = 0; refused.size() < 32; ++i)
        oneshot::note_refused_host(refused, agent_, "h" + std::to_string(i) + ".example", json::object());
    // Once the list is full, a new host is dropped and the earlier ones stay.
    oneshot::note_refused_host(refused, agent_, "late.example", json::object());
    EXPECT_EQ(refused.size(), 32u);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), "late.example"), 0);
}

TEST_F(JobPass, SensitiveRequestIsRefusedAndItsHostListed) {
    std::vector<std::string> refused;
    auto d = oneshot::job_sensitive(refused, agent_, "Bash", "evil.example");
    EXPECT_TRUE(denies(d, STAY));
    EXPECT_EQ(refused, std::vector<std::string>{"evil.example"});
    // Without a host there is nothing to list, so the size stays at 1.
    oneshot::job_sensitive(refused, agent_, "Bash", std::nullopt);
    EXPECT_EQ(refused.size(), 1u);
}

TEST_F(JobPass, SignaledHostsComeFromTextNotesOnly) {
    // This is the only note that counts. The extension is matched whatever its case, the French
    // label with a space before the colon is understood, and refused.example is left out of the
    // result because it is in the list passed to the call.
    note("blocked.TXT", "# Bloqué\nHôtes : a.example, refused.example\n");
    // Each of the next notes fails for a different reason: this one for its extension, the report
    // for its name, and the last because it is a link to a file outside the out folder.
    note("blocage.json", "Hosts: json.example\n");
    note("rapport.md", "Hosts: report.example\n");
    std::ofstream(dir_ / "elsewhere.md") << "Hosts: link.example\n";
    fs::create_symlink(dir_ / "elsewhere.md", pass_ / "out" / "blocage.md");
    test_support::LogCapture logs;

    dudove::net_refusal::Tracker tracker;
    auto hosts = oneshot::signaled_hosts(agent_, "job", pass_, tracker, {"refused.example"});
    EXPECT_EQ(hosts, std::vector<std::string>{"a.example"});
    // Only the link is logged as set aside. The JSON file and the report are passed over without
    // that message.
    EXPECT_EQ(logs.count("atelier : note de blocage écartée (lien ou illisible)"), 1u);
    EXPECT_EQ(logs.count("atelier : hôtes relevés"), 1u);
}

TEST_F(JobPass, SignaledHostsWithoutAnOutFolder) {
    // A pass that left no out folder gives an empty list, not an error.
    fs::remove_all(pass_ / "out");
    dudove::net_refusal::Tracker tracker;
    EXPECT_TRUE(oneshot::signaled_hosts(agent_, "job", pass_, tracker, {}).empty());
}

} // namespace
