// One tick over two real daemons: a request filed on the second is served by this Mac's Chief,
// its file and the pass's output cross between them by chunks, and the request is closed on its
// machine before the Chief is told it is done.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "chief_support.hpp"
#include "common/crypto.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "relay/proxy.hpp"
#include "stub_daemon.hpp"

namespace chief_e2e_b_test {

namespace fs = std::filesystem;
namespace cw = app::chief::chief_watch;
using namespace app::link;
using namespace std::chrono_literals;
using chief_test::Call;
using chief_test::Json;
using link_test::Daemon;

std::string sha(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

// Every call of the watcher, recorded with what came back, over the real link.
class Recording final : public cw::Link {
public:
    explicit Recording(cw::Link& inner) : inner_(inner) {}
    struct Seen {
        Call call;
        std::uint16_t status = 0;
        Json body;
    };
    std::vector<Seen> seen;
    int pauses = 0;

    std::expected<std::vector<std::string>, common::Error> machines() override { return inner_.machines(); }
    std::expected<cw::Reply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                               const std::optional<Json>& body) override {
        auto r = inner_.call(machine, method, path, body);
        seen.push_back({Call{machine, std::string(method), std::string(path), body}, r ? r->status : std::uint16_t(0),
                        r ? r->body : Json()});
        return r;
    }
    // The pass runs for real meanwhile; a short wait keeps the 420 polls well past its end.
    void pause() override {
        ++pauses;
        std::this_thread::sleep_for(100ms);
    }
    cw::MailState mail_state() override { return inner_.mail_state(); }
    void save_mail_state(const cw::MailState& s) override { inner_.save_mail_state(s); }

    // Position of the first call matching, or npos.
    std::size_t first(std::string_view machine, std::string_view method, std::string_view path,
                      const std::function<bool(const Json&)>& body = {}) const {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Call& c = seen[i].call;
            if (c.machine == machine && c.method == method && c.path == path && (!body || (c.body && body(*c.body))))
                return i;
        }
        return std::string::npos;
    }

private:
    cw::Link& inner_;
};

class ServeAcrossMachines : public ::testing::Test {
protected:
    void SetUp() override {
        // The owner launch key of the tick lives under the app's data root.
        ::setenv("HOME", dir.path().c_str(), 1);
        fs::create_directories(dir.path() / "claude-config");
        // 700 000 bytes of output: two chunks back to the requester.
        output = std::string(700'000, 'r');
        {
            std::ofstream steps(dir.path() / "scenario.txt");
            steps << "read\nwrite out/somme.txt " << output << "\n"
                  << R"(out {"type":"result","subtype":"success","is_error":false,"result":"somme faite"})" << "\n";
        }
        const std::map<std::string, std::string> env{{"CLAUDE_CONFIG_DIR", (dir.path() / "claude-config").string()},
                                                     {"FAKE_CLAUDE_SCENARIO", (dir.path() / "scenario.txt").string()}};
        mac = Daemon::real(env);
        m2 = Daemon::real(env);
        ASSERT_TRUE(mac->port && m2->port);
        runner->info["m2"] = [this] { return m2->info_json(); };
        auto added = machines::add(dir.path() / "agents-machines.json", "m2", "m2", std::nullopt, 1);
        ASSERT_TRUE(added) << added.error();
        machine = added->id;
        ctx.emplace(link_test::loop_ctx(dir.path(), "agents-skills-sync.json", mac->home, runner));
    }
    void TearDown() override {
        if (ctx) ctx->tunnels->close_all();
    }

    static LinkInfo link_of(const Daemon& d) { return LinkInfo{d.token, "2.8.117", 0, 0, d.port, d.port}; }
    static ApiReply api(const Daemon& d, std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt) {
        auto r = request(link_of(d), method, path, body, 10s);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : ApiReply{};
    }
    static std::string agent(const Daemon& d, const std::string& name) {
        auto made = api(d, "POST", "/agents", Json{{"name", name}});
        EXPECT_EQ(made.status, 201) << made.body.dump();
        return made.body.value("id", "");
    }

    test_support::TempDir dir;
    std::string output;
    std::unique_ptr<Daemon> mac, m2;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    std::string machine;
    std::optional<remote::Ctx> ctx;
};

TEST_F(ServeAcrossMachines, ARequestWithABigFileIsDoneOnItsMachineBeforeTheChiefHearsIt) {
    const std::string chef = agent(*mac, "Chef");
    // As the app of the test asks it: with its launch key for this Mac.
    auto setup = app::relay::proxy::owner_request(
        [&](std::string_view m, std::string_view p, const std::optional<Json>& b) { return request(link_of(*mac), m, p, b, 10s); },
        std::string("local"), "POST", "/chief/setup", Json{{"agent", chef}});
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_EQ(setup->status, 200) << setup->body.dump();
    const std::string bob = agent(*m2, "Bob");

    // 1.5 MiB that is not the same chunk three times over.
    std::string data(1'572'864, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
    const fs::path workspace = m2->home / "agents" / bob / "workspace";
    fs::create_directories(workspace);
    test_support::spit(workspace / "mesures.bin", data);
    auto filed = api(*m2, "POST", "/chief/tasks",
                     Json{{"agent", bob}, {"type", "calcul"}, {"besoin", "additionne les mesures"}, {"raison", "pour le bilan"},
                          {"fichiers", Json::array({"mesures.bin"})}});
    ASSERT_EQ(filed.status, 200) << filed.body.dump();
    ASSERT_EQ(filed.body["etat"], "attente") << filed.body.dump();
    const std::string id = filed.body["id"];

    cw::CtxLink real(*ctx);
    Recording link(real);
    chief_test::FakeSessions sessions;
    auto ticked = cw::tick_with(link, sessions);
    EXPECT_TRUE(ticked) << ticked.error();
    ASSERT_NE(link.first(machine, "POST", "/chief/tasks/" + id + "/claim"), std::string::npos);

    // The file went across in three chunks of at most 512 KiB (the pass started: its digest held),
    // the output came back in two.
    std::vector<std::string> reads;
    for (const auto& s : link.seen)
        if (s.call.machine == machine && s.call.method == "GET" && s.call.path.starts_with("/chief/tasks/" + id + "/files/0"))
            reads.push_back(s.call.path.substr(s.call.path.find('?')));
    EXPECT_EQ(reads, (std::vector<std::string>{"?offset=0", "?offset=524288", "?offset=1048576"}));
    std::vector<std::uint64_t> handed;
    for (const auto& s : link.seen)
        if (s.call.machine == machine && s.call.path == "/chief/tasks/" + id + "/result") handed.push_back((*s.call.body)["offset"]);
    EXPECT_EQ(handed, (std::vector<std::uint64_t>{0, 524288}));

    auto after = api(*m2, "GET", "/chief/tasks/" + id);
    ASSERT_EQ(after.status, 200) << after.body.dump();
    EXPECT_EQ(after.body["etat"], "faite") << after.body.dump();
    const std::string note = after.body.value("note", "");
    const std::string marker = "\nFichiers : ";
    ASSERT_NE(note.find(marker), std::string::npos) << note;
    EXPECT_TRUE(note.starts_with("somme faite")) << note;
    const std::string saved = note.substr(note.find(marker) + marker.size());
    EXPECT_EQ(sha(test_support::slurp(workspace / saved)), sha(output)) << saved;

    // The Chief heard the request waiting, in progress, then done, and done only once its
    // machine had recorded it.
    auto notices = api(*mac, "GET", "/chief/notices");
    ASSERT_EQ(notices.status, 200);
    std::vector<std::string> steps;
    std::int64_t done_ms = 0;
    for (const auto& n : notices.body)
        if (n["id"] == id) {
            steps.push_back(n["etat"]);
            if (n["etat"] != "faite") continue;
            done_ms = n["ms"];
            EXPECT_EQ(n.value("livrable", ""), "somme.txt");
        }
    EXPECT_EQ(steps, (std::vector<std::string>{"attente", "en_cours", "faite"})) << notices.body.dump();
    EXPECT_LE(after.body["updated_ms"].get<std::int64_t>(), done_ms);
    const auto finished = link.first(machine, "POST", "/chief/tasks/" + id + "/finish");
    const auto told = link.first("local", "POST", "/chief/notices", [](const Json& b) { return b["etat"] == "faite"; });
    ASSERT_NE(finished, std::string::npos);
    ASSERT_NE(told, std::string::npos);
    EXPECT_EQ(link.seen[finished].status, 200);
    EXPECT_LT(finished, told);
    // The pass was put away on this Mac.
    EXPECT_EQ(api(*mac, "GET", "/chief/jobs/" + id).status, 404);
}

} // namespace chief_e2e_b_test
