#include "relay/proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/storage.hpp"
#include "common/leftovers.hpp"
#include "link/machines.hpp"
#include "relay/timing.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "stub_daemon.hpp"

namespace proxy_test {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::relay;
using namespace std::chrono_literals;
using nlohmann::json;
using link_test::StubDaemon;

TEST(PathGuard, ReservedRoutesAreRefusedWhateverTheirCaseAndSlashes) {
    struct Case {
        std::string path;
        std::optional<std::string> error;
    };
    const std::string chief = "chemin réservé à l'app : relais du chef";
    const std::string task = "chemin réservé à l'app : une tâche du chef n'est prise que par son veilleur";
    const std::string bot = "chemin réservé à l'app : le déplacement d'un bot passe par agents_bot_move";
    const std::string cookies = "chemin réservé à l'app : la copie des cookies passe par le relais de l'app";
    // Paths are compared by segment, with case folded, empty segments dropped and the query cut
    // off. "/Chief//Jobs?x" is thus the reserved /chief/jobs, while "/jobs?p=/chief/jobs" is free
    // because the reserved text is only in its query. A task can be read but not claimed or given
    // a result, whatever follows the verb.
    const std::vector<Case> cases{
        {"/chief/owner-key", chief},
        {"/CHIEF/Jobs?x=1", chief},
        {"/Chief//Jobs?x", chief},
        {"/chief/cards/abc/done", chief},
        {"/chief/tasks", std::nullopt},
        {"/chief/tasks/t1", std::nullopt},
        {"/chief", std::nullopt},
        {"/chief/tasks/t1/claim", task},
        {"/chief/tasks/t1/RESULT/x", task},
        {"/browser", std::nullopt},
        {"/browser/cookies", cookies},
        {"/browser/sites", std::nullopt},
        {"/agents/a1/telegram", std::nullopt},
        {"/agents/a1/telegram/handoff", bot},
        {"//agents/a1/telegram/handoff/cancel", bot},
        {"/team-escalations/x", "chemin réservé à l'app : relais des escalades vers le Chef"},
        {"/jobs?p=/chief/jobs", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy::webview_path_allowed(c.path), c.error) << c.path;
    // The "/A" belongs to the query and is cut with it; splitting on slashes before removing the
    // query would leave a third segment.
    EXPECT_EQ(proxy::guard_view("/Chief//Jobs?x=1/A"), (std::vector<std::string>{"chief", "jobs"}));
}

TEST(PathGuard, OnlyTheAccountRemovalGetsAHint) {
    const ApiReply ok{200, json::object()};
    const ApiReply held{409, json{{"error", "compte encore tenu par un claude en cours"}}};
    // A hint needs the exact method DELETE and one non-empty account id with nothing after it but
    // a query. A success gives one hint and a 409 the other, the latter only for the error about
    // an account still in use.
    EXPECT_EQ(proxy::api_hint("DELETE", "/accounts/acc1", ok), "removed_not_revoked");
    EXPECT_EQ(proxy::api_hint("DELETE", "/accounts/acc1?x=1", held), "retry_soon");
    EXPECT_EQ(proxy::api_hint("DELETE", "/accounts/acc1/", ok), std::nullopt);
    EXPECT_EQ(proxy::api_hint("delete", "/accounts/acc1", ok), std::nullopt);
    EXPECT_EQ(proxy::api_hint("DELETE", "/accounts/", ok), std::nullopt);
    EXPECT_EQ(proxy::api_hint("DELETE", "/accounts/acc1", ApiReply{409, json{{"error", "autre"}}}), std::nullopt);
}

// The launch key lives in the app's memory alone: a file would be any chat process's to read.
TEST(OwnerKey, TheLaunchKeyIsNeverOnDiskAndNamesItsHolder) {
    EXPECT_TRUE(proxy::key_shape_ok(proxy::owner_key()));
    const auto root = app::storage::kestrune_dir();
    ASSERT_TRUE(root);
    // Checked after owner_key() has been called, so a key written on first use would be found
    // here.
    EXPECT_FALSE(fs::exists(*root / "chief-owner-key"));
    // A pid can be given to another process once its owner has ended. The start time beside it
    // makes the holder unambiguous.
    const auto self = common::process::proc_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(proxy::owner_key_offer(std::string("kt")),
              (json{{"holder", {{"pid", ::getpid()}, {"start", self->start}}}, {"key", proxy::owner_key_for(std::string("kt"))}}));
}

// Every thread of `pid` is in the stopped state.
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string stat = test_support::slurp(task.path() / "stat");
        // The thread's name sits in parentheses and may itself contain spaces or a closing one, so
        // the last parenthesis marks its end. The state letter comes two characters later; a text
        // too short for that counts as not stopped.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    }
    // If the task directory cannot be opened the loop runs zero times, and without this test a
    // vanished process would pass as stopped.
    return !ec;
}

// Views of several daemons, read at once.
class PasteCheck : public ::testing::Test {
protected:
    static std::pair<int, std::string> view(json v) { return {200, v.dump()}; }
    // The order matters: the conflict reported is the first one met in this list, and unchecked
    // names follow it too.
    std::vector<std::shared_ptr<remote::Peer>> peers() { return {here.peer("local"), kt.peer("kt"), vb.peer("vb")}; }
    // A check left behind at its limit runs on these readers: joined before the stubs go.
    void TearDown() override { readers.close(); }

    StubDaemon here, kt, vb;
    common::ThreadGroup readers;
};

TEST_F(PasteCheck, TheFirstOtherAgentWithThatBotIsTheConflict) {
    here.route([](const auto&) { return view({{"bots", {{{"agent", "a1"}, {"bot_id", 123}}}}}); });
    kt.route([](const auto&) {
        // kt lists the bot through its token alone, and also has a handoff of the same bot by b2.
        // The message names b1, so a bot in place is reported ahead of one on the move.
        return view({{"bots", {{{"agent", "b1"}, {"token", "123:zz"}, {"username", "kt_bot"}}}},
                     {"handoffs", {{{"agent", "b2"}, {"bot_id", 123}}}}});
    });
    // The newline and the space in this agent's name must not reach the message, which shows it as
    // "c1d".
    vb.route([](const auto&) { return view({{"handoffs", {{{"agent", "c\n1 d"}, {"bot_id", 123}}}}}); });
    // Asked for local/a1, the entry of a1 itself is no conflict, since pasting a bot's token again
    // where it already runs is allowed. The next match is b1 on kt.
    auto own = proxy::check_pasted_bot(readers, peers(), "local", "a1", 123, 5s);
    EXPECT_TRUE(own.unchecked.empty());
    ASSERT_TRUE(own.conflict);
    EXPECT_EQ(*own.conflict, "ce bot (@kt_bot) sert déjà l'agent b1 sur kt : utilise « Déplacer » pour le changer d'agent ou "
                             "de machine (un bot n'est lu qu'à un seul endroit)");
    // Asked for kt/b1 it is the other way round: b1 is skipped and a1 is named. That entry has no
    // username, so the message leaves the parentheses out.
    auto elsewhere = proxy::check_pasted_bot(readers, peers(), "kt", "b1", 123, 5s);
    ASSERT_TRUE(elsewhere.conflict);
    EXPECT_EQ(*elsewhere.conflict, "ce bot sert déjà l'agent a1 sur " + app::link::remote::machine_label("local") + " : utilise « Déplacer » pour le changer d'agent ou "
                                   "de machine (un bot n'est lu qu'à un seul endroit)");
    // With a1 gone and b1 being the asker, only vb's handoff is left. A bot on the move gets a
    // different message, because the advice is to wait.
    here.route([](const auto&) { return view(json::object()); });
    kt.route([](const auto&) { return view({{"bots", {{{"agent", "b1"}, {"bot_id", 123}}}}}); });
    auto moving = proxy::check_pasted_bot(readers, peers(), "kt", "b1", 123, 5s);
    ASSERT_TRUE(moving.conflict);
    EXPECT_EQ(*moving.conflict, "ce bot est en cours de déplacement depuis l'agent c1d sur vb : attends la fin du déplacement "
                                "(ou termine-le), puis utilise « Déplacer »");
    EXPECT_FALSE(proxy::check_pasted_bot(readers, peers(), "kt", "b1", 124, 5s).conflict);
}

TEST_F(PasteCheck, UnreadableAndSlowViewsAreUncheckedWithinTheOneLimit) {
    here.route([](const auto&) { return view(json::object()); });
    kt.route([](const auto&) { return std::pair{500, std::string("{}")}; });
    vb.route([](const auto&) { return std::pair{-1, std::string()}; });
    test_support::LogCapture logs;
    // Moves the clock 2 s every 100 ms, four times at most. The 5 s limit is passed at the third
    // step, after about 0.3 s of real time, and the small steps let the check start before it
    // expires.
    std::jthread later([](std::stop_token st) {
        for (int i = 0; i < 4 && !st.stop_requested(); ++i) {
            std::this_thread::sleep_for(100ms);
            timing::advance(2s);
        }
    });
    const auto began = std::chrono::steady_clock::now();
    auto check = proxy::check_pasted_bot(readers, peers(), "local", "a1", 7, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    // A refused view and one that never came are treated alike: the machine is named as unchecked
    // and is not taken as free of the bot. No conflict is claimed either, since none was seen.
    EXPECT_EQ(check.unchecked, (std::vector<std::string>{"kt", "vb"}));
    EXPECT_FALSE(check.conflict);
    EXPECT_EQ(logs.count("vue Telegram refusée"), 1u);
    EXPECT_EQ(logs.count("vues Telegram : attente dépassée — machines restantes non vérifiées"), 1u);
}

// The request door with this Mac's real daemon and stand-ins as registered machines.
class Door : public ::testing::Test {
protected:
    // Started once for the suite and shared by its tests, so a key or a stopped state left by one
    // test is there for the next.
    static inline std::unique_ptr<link_test::Daemon> daemon;
    static void SetUpTestSuite() { daemon = link_test::Daemon::real(); }
    static void TearDownTestSuite() { daemon.reset(); }

    void SetUp() override {
        ::setenv("HOME", dir.path().c_str(), 1); // the owner launch key's data root
        runner->info["kt"] = [this] { return kt.info_json(); };
        // Built here and not in an initializer, because daemon->home exists only once the suite's
        // daemon has been started.
        ctx = remote::Ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", daemon->home,
                          std::make_shared<Tunnels>(runner, std::make_shared<link_test::LoopForwarder>(),
                                                    TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                          std::make_shared<remote::Seen>(), {}};
        ASSERT_TRUE(machines::add(ctx.machines_path, "kt", "KT", std::nullopt, 1));
    }
    void TearDown() override {
        // Background work is closed before the tunnels it may be using.
        ctx.background->close();
        ctx.tunnels->close_all();
    }

    test_support::TempDir dir;
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    StubDaemon kt;
    remote::Ctx ctx;
};

TEST_F(Door, OwnerGatedRoutesCarryTheLaunchKeyAndNothingElse) {
    std::vector<json> bodies;
    kt.route([&](const auto& req) {
        // Presentations are answered but not recorded, so bodies holds one entry for each request
        // made below, in order.
        if (req.target == "/chief/owner-key") return std::pair{200, std::string("{}")};
        bodies.push_back(req.body.empty() ? json() : json::parse(req.body));
        return std::pair{200, std::string(R"({"ok":true})")};
    });
    test_support::LogCapture logs;
    // The capital and the trailing slash still match the gated /teams. With no body given, one is
    // created to carry the key.
    auto none = proxy::webview_request(ctx, "kt", "POST", "/Teams/", std::nullopt, 5s);
    ASSERT_TRUE(none) << none.error();
    // The page's own owner_key is replaced, not kept: bodies[1] has the real key, and one log line
    // tells of the removal.
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "PUT", "/agents/a1/lead", json{{"lead", true}, {"owner_key", "forged"}}, 5s));
    // An array has no field for a key and goes through unchanged, even on a gated route.
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/teams", json::array({1}), 5s));
    // /teams/t1 is not a gated route, so its body is left alone: "mine" stays and no removal is
    // logged, which keeps that count at 1.
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/teams/t1", json{{"owner_key", "mine"}}, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "GET", "/optimizer/runs", std::nullopt, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/approvals/ab12", json{{"decision", "allow"}}, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/chief/approve", json{{"accept", true}}, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/chief/tasks/t1/decide", json{{"accept", false}}, 5s));
    // Who commands an agent: its bot and the Chief.
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "DELETE", "/agents/a1/telegram", std::nullopt, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "POST", "/chief/setup", json{{"agent", "a1"}}, 5s));
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "DELETE", "/chief", std::nullopt, 5s));
    const std::string key = proxy::machine_owner_key(proxy::owner_key(), "kt");
    ASSERT_EQ(bodies.size(), 11u);
    EXPECT_EQ(bodies[0], (json{{"owner_key", key}}));
    EXPECT_EQ(bodies[1], (json{{"lead", true}, {"owner_key", key}}));
    EXPECT_EQ(bodies[2], json::array({1}));
    EXPECT_EQ(bodies[3], (json{{"owner_key", "mine"}}));
    EXPECT_TRUE(bodies[4].is_null());
    // A decision in the owner's name carries it too.
    EXPECT_EQ(bodies[5], (json{{"decision", "allow"}, {"owner_key", key}}));
    EXPECT_EQ(bodies[6], (json{{"accept", true}, {"owner_key", key}}));
    EXPECT_EQ(bodies[7], (json{{"accept", false}, {"owner_key", key}}));
    EXPECT_EQ(bodies[8], (json{{"owner_key", key}}));
    EXPECT_EQ(bodies[9], (json{{"agent", "a1"}, {"owner_key", key}}));
    EXPECT_EQ(bodies[10], (json{{"owner_key", key}}));
    EXPECT_EQ(logs.count("[chief] owner_key venu de la webview retiré"), 1u);
    const auto sent = kt.requests();
    ASSERT_GE(sent.size(), 2u);
    // The daemon must hold the key before it can compare it with the one in the request, so the
    // presentation comes first.
    EXPECT_EQ(sent[0].target, "/chief/owner-key");
    EXPECT_EQ(json::parse(sent[0].body), proxy::owner_key_offer(std::string("kt")));
    EXPECT_EQ(sent[1].target, "/Teams/"); // forwarded as given
    EXPECT_FALSE(fs::exists(dir.path() / ".kestrune" / "chief-owner-key"));
}

// Each daemon holds a key of its own: what one could leak opens nothing on another.
TEST_F(Door, EachMachineGetsItsOwnKeyAndAnotherMachinesKeyIsRefused) {
    kt.route([](const auto&) { return std::pair{200, std::string("{}")}; });
    ASSERT_TRUE(proxy::webview_request(ctx, "kt", "PUT", "/optimizer/settings", json::object(), 5s));
    auto here = proxy::webview_request(ctx, std::nullopt, "PUT", "/optimizer/settings", json::object(), 5s);
    ASSERT_TRUE(here) << here.error();
    // The real daemon answers 403 for a wrong key, as shown further down. Any other status here
    // means that the key presented by the door was accepted.
    EXPECT_NE(here->status, 403) << here->body.dump();
    const std::string kt_key = json::parse(kt.requests().at(0).body).at("key");
    EXPECT_TRUE(proxy::key_shape_ok(kt_key));
    EXPECT_NE(kt_key, proxy::owner_key());
    EXPECT_NE(kt_key, proxy::owner_key_for(std::nullopt));
    EXPECT_EQ(proxy::owner_key_for(std::nullopt), proxy::owner_key_for(std::string("local")));
    // Derived, not drawn: the next launch presents the same key to the same machine.
    EXPECT_EQ(kt_key, proxy::machine_owner_key(proxy::owner_key(), "kt"));
    // The derived key depends on the launch key as well as on the machine's name, so two launch
    // keys give one machine two different keys.
    EXPECT_NE(proxy::machine_owner_key("a", "kt"), proxy::machine_owner_key("b", "kt"));

    auto local = ctx.peer(std::nullopt);
    ASSERT_TRUE(local);
    // Calls the daemon directly, without the door, which would put the right key in. The daemon
    // already holds its own key from the request above, so kt's is refused.
    auto with_kts = (*local)->call("PUT", "/optimizer/settings", json{{"owner_key", kt_key}}, 5s);
    ASSERT_TRUE(with_kts) << with_kts.error();
    EXPECT_EQ(with_kts->status, 403);
    auto with_own = (*local)->call("PUT", "/optimizer/settings", json{{"owner_key", proxy::owner_key_for(std::nullopt)}}, 5s);
    ASSERT_TRUE(with_own) << with_own.error();
    // With its own key, the direct call gets the same status as the one through the door, so the
    // 403 came from the key and not from the request's content.
    EXPECT_EQ(with_own->status, here->status);
}

TEST_F(Door, ARefusedKeyStopsTheRequest) {
    int status = 409;
    // The presentation gets this status as well. A 409 is told to the user as validations being
    // cut off, a conflict; any other failure is an upstream error with its code.
    kt.route([&](const auto&) { return std::pair{status, std::string("{}")}; });
    auto taken = proxy::webview_request(ctx, "kt", "PUT", "/optimizer/settings", json::object(), 5s);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), common::Error::conflict("Validations depuis l'app coupées : quelqu'un a tenté de valider à ta place. Valide sur Telegram "
                             "(toujours possible), ou redémarre le service des agents pour les rouvrir."));
    status = 500;
    auto broken = proxy::webview_request(ctx, "kt", "PUT", "/optimizer/settings", json::object(), 5s);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), common::Error::upstream("décision impossible : clé non posée (code 500)"));
    // Two attempts gave two requests, both of them presentations: neither settings change was
    // sent.
    EXPECT_EQ(kt.requests().size(), 2u);
}

TEST_F(Door, APastedTokenIsCheckedAgainstEveryMachine) {
    kt.route([](const auto& req) {
        if (req.target == "/telegram") return std::pair{200, json{{"bots", {{{"agent", "b1"}, {"bot_id", 555}}}}}.dump()};
        return std::pair{200, std::string(R"({"saved":true})")};
    });
    // The blanks around the token are ignored when its id is read: " 555:secret " gives 555, which
    // b1 on kt already runs.
    auto conflict = proxy::webview_request(ctx, std::nullopt, "PUT", "/agents/A1/telegram", json{{"token", " 555:secret "}}, 5s);
    // The conflict comes back as a reply with status 409, not as an error, so the page can read
    // the code and the list of unchecked machines.
    ASSERT_TRUE(conflict) << conflict.error();
    EXPECT_EQ(conflict->status, 409);
    EXPECT_EQ(conflict->body["code"], "bot_elsewhere");
    EXPECT_EQ(conflict->body["unchecked_machines"], json::array());
    EXPECT_EQ(conflict->body.size(), 3u);

    // b1 on kt already runs bot 555, so this is no conflict. from_handoff is reserved for moves
    // and is taken out before forwarding, as the body received shows.
    auto own = proxy::webview_request(ctx, "kt", "PUT", "/agents/b1/telegram",
                                      json{{"token", "555:secret"}, {"from_handoff", "x"}}, 5s);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200);
    EXPECT_EQ(own->body, (json{{"saved", true}}));
    // The daemon takes a bot only with the launch key, presented just before.
    EXPECT_EQ(json::parse(kt.requests().back().body),
              (json{{"token", "555:secret"}, {"owner_key", proxy::owner_key_for(std::string("kt"))}}));
    EXPECT_EQ(kt.requests().end()[-2].target, "/chief/owner-key");

    ::kill(daemon->child.pid(), SIGSTOP); // this Mac's daemon stops answering
    // The signal reaches each thread when it next runs: under load one could still answer a request.
    ASSERT_TRUE(test_support::eventually([pid = daemon->child.pid()] { return all_threads_stopped(pid); }));
    // Four steps of 2 s carry the clock past the limit of the view check while the local daemon
    // stays silent, so the test does not wait that long for real.
    std::jthread later([](std::stop_token st) {
        for (int i = 0; i < 4 && !st.stop_requested(); ++i) {
            std::this_thread::sleep_for(100ms);
            timing::advance(2s);
        }
    });
    auto unchecked = proxy::webview_request(ctx, "kt", "PUT", "/agents/b1/telegram", json{{"token", "556:other"}}, 5s);
    ::kill(daemon->child.pid(), SIGCONT);
    // The daemon is resumed before the first check on the reply, so a failure here cannot leave
    // the suite's shared daemon stopped for later tests. The token is forwarded all the same, and
    // the machine that did not answer is named in the reply.
    ASSERT_TRUE(unchecked) << unchecked.error();
    EXPECT_EQ(unchecked->body["unchecked_machines"], json::array({"local"}));
    const auto before = kt.requests().size();
    auto no_id = proxy::webview_request(ctx, "kt", "PUT", "/agents/b1/telegram", json{{"token", "abc"}}, 5s);
    ASSERT_TRUE(no_id);
    // "abc" has no number before a colon, so there is no id to look for in the views, and judging
    // the token is left to the daemon.
    EXPECT_EQ(kt.requests().size(), before + 2); // the key and the token: no view read
    EXPECT_EQ(kt.requests().back().target, "/agents/b1/telegram");
}

} // namespace proxy_test
