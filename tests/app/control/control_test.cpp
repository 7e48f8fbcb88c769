// The control point's socket, token and request protocol, its small helpers and the Agents Mode
// switch.
#include "control/control.hpp"

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "agents_tools/agents_tools.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "control_support.hpp"
#include "log_capture.hpp"

namespace {

using namespace control_test;
namespace control = app::control;

TEST(ControlHelpers, HexKeepsLeadingZerosAndRandomHexIsTwiceTheBytes) {
    // The low values show the padding: 0x00 gives "00" and 0x0f gives "0f". Without it the text
    // would lose digits and its length would no longer be twice the byte count.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xff};
    EXPECT_EQ(common::crypto::hex(std::span(bytes)), "000fff");
    EXPECT_EQ(common::crypto::hex(std::string_view("abc")), "616263");
    // Zero bytes is a valid request and gives an empty text, not an error.
    EXPECT_EQ(control::random_hex(0).value(), "");
    const std::string t = control::random_hex(32).value();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two draws of 32 bytes must differ; an equal pair would mean that the source repeats itself.
    EXPECT_NE(t, control::random_hex(32).value());
}

TEST(ControlHelpers, MoveAsideTakesTheNextFreeNumberAndGivesUpAfter999) {
    test_support::TempDir dir;
    const fs::path victim = dir.path() / "control.sock";
    test_support::spit(victim, "x");
    auto first = control::move_aside(victim, "control.sock.old");
    ASSERT_TRUE(first) << first.error();
    // The prefix alone is compared, because what follows the dash changes from one call to the
    // next.
    EXPECT_TRUE(first->filename().string().starts_with("control.sock.old-"));
    // The file is moved, not copied: its old name is free for a new socket.
    EXPECT_FALSE(fs::exists(victim));

    test_support::spit(victim, "y");
    // With the number fixed at 42, the plain name "b-42" is taken here and "b-42-1" just below, so
    // the search has to reach "b-42-2".
    test_support::spit(dir.path() / "b-42", "");
    fs::create_symlink("/nowhere", dir.path() / "b-42-1"); // a dangling link counts as taken
    auto third = control::move_aside_at(victim, "b", 42);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->filename(), "b-42-2");
    // The content shows that the right file was moved and that no placeholder was put in its
    // place.
    EXPECT_EQ(test_support::slurp(*third), "y");

    test_support::spit(victim, "z");
    // Takes every name from "c-7-1" to "c-7-999"; with "c-7" itself that makes the thousand names
    // tried before giving up.
    for (int n = 1; n <= 999; ++n) test_support::spit(dir.path() / ("c-7-" + std::to_string(n)), "");
    test_support::spit(dir.path() / "c-7", "");
    auto none = control::move_aside_at(victim, "c", 7);
    ASSERT_FALSE(none);
    // Running out of names is an error naming the file that could not be moved; none of the
    // existing files is overwritten to make room.
    EXPECT_EQ(none.error().text, victim.string() + " non rangé : aucun nom libre");
}

TEST(ControlHelpers, WriteTokenIsPrivateExactAndSetsALeftoverAside) {
    test_support::TempDir dir;
    const fs::path token = dir.path() / "control.token";
    // A leftover that is readable by others: writing into it would keep its 0644 mode, so the
    // check for 0600 below shows that the old file was not reused as it stood.
    test_support::spit(token, "old");
    ::chmod(token.c_str(), 0644);
    ASSERT_TRUE(control::write_token(token, "abc123"));
    // The content is compared whole: the token has no line feed, which a reader would otherwise
    // take as part of it.
    EXPECT_EQ(test_support::slurp(token), "abc123");
    EXPECT_EQ(test_support::mode_of(token), 0600u);
    // The parent folder does not exist and is not created; the write fails with an error that
    // begins with the path.
    const fs::path missing = dir.path() / "missing" / "control.token";
    EXPECT_TRUE(control::write_token(missing, "x").error().text.starts_with(missing.string() + " non écrit : "));
}

TEST(ControlHelpers, DoneFillsItsSlotWithTheUnreadViewAndLeavesANewerEntry) {
    auto reading = std::make_shared<control::ReadingMap>();
    auto mine = std::make_shared<control::Pending>();
    auto newer = std::make_shared<control::Pending>();
    {
        // Nothing is stored before the scope ends, as when a reading stops halfway. The destructor
        // then has to fill the slot, or those waiting on `mine` would get no answer.
        control::Done done("kt", "KT", reading, mine);
        reading->map["kt"] = newer; // a later read took the machine over
    }
    // A deadline of now makes this a check without waiting: the view must already be there.
    auto view = mine->wait_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["error"], "lecture interrompue (erreur interne)");
    EXPECT_EQ((*view)["reachable"], false);
    // The destructor removes the map entry only if it is still its own. Removing it by name alone
    // would lose the newer reading.
    EXPECT_EQ(reading->map.at("kt"), newer);
    // The newer slot must stay unfilled: the interrupted view belongs to the old reading.
    EXPECT_FALSE(newer->wait_until(std::chrono::steady_clock::now()));
    {
        control::Done done("kt", "KT", reading, newer);
        // A stored view is the one handed out, and the destructor does not replace it with the
        // interrupted one.
        done.store(Json{{"id", "kt"}});
    }
    // This time the entry is still its own, so it is taken out and a later read can start afresh.
    EXPECT_TRUE(reading->map.empty());
    EXPECT_EQ((*newer->wait_until(std::chrono::steady_clock::now()))["id"], "kt");
}

// ---- Agents Mode switch ----

TEST(AgentsSwitch, FilesReadAsOnOnlyForABooleanEnabled) {
    test_support::TempDir dir;
    const fs::path f = dir.path() / "agents-switch.json";
    // No file yet: the mode is off until it has been switched on.
    EXPECT_FALSE(control::read_switch(f));
    // Unknown fields are ignored, but "enabled" has to be a real boolean in an object. A bare
    // true, the text "true", an empty file and cut-off JSON all read as off.
    const std::pair<const char*, bool> cases[] = {
        {R"({"enabled":true,"x":1})", true}, {R"({"enabled":false})", false}, {"true", false},
        {"", false}, {R"({"enabled":"true"})", false}, {"{", false},
    };
    for (auto [text, on] : cases) {
        test_support::spit(f, text);
        EXPECT_EQ(control::read_switch(f), on) << text;
    }
    test_support::LogCapture logs;
    fs::remove(f);
    // A folder at that path exists but cannot be read as a file, which gives a read error whatever
    // the user's rights. The answer is still off, and a log line says why.
    fs::create_directory(f);
    EXPECT_FALSE(control::read_switch(f));
    EXPECT_EQ(logs.count("interrupteur Mode Agents illisible : considéré éteint"), 1u);
}

TEST(AgentsSwitch, SetWritesTheCompactObjectAndTheCellFollowsAFailedWrite) {
    test_support::TempDir dir;
    const fs::path f = dir.path() / "agents-switch.json";
    std::atomic<bool> cell{false};
    // Passed to set_switch so that changes take turns; file and cell are two separate writes and
    // need one common order.
    std::mutex turn;
    ASSERT_TRUE(control::set_switch(turn, cell, f, true));
    EXPECT_TRUE(cell.load());
    EXPECT_EQ(test_support::slurp(f), R"({"enabled":true})");
    fs::remove(f);
    // A folder in the file's place makes the write fail, even for a user whom file modes do not
    // stop.
    fs::create_directory(f);
    auto failed = control::set_switch(turn, cell, f, false);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with(f.string() + " non écrit : ")) << failed.error();
    // The cell went from true to false although the write failed: the choice applies to the
    // running app, and the error tells the caller that it was not saved.
    EXPECT_FALSE(cell.load());
}

// Without the shared turn, one thread could write the file last and another the cell last, and the
// two would disagree after a restart.
TEST(AgentsSwitch, RacingSetsLeaveTheFileAndTheCellAgreeing) {
    test_support::TempDir dir;
    const fs::path f = dir.path() / "agents-switch.json";
    std::atomic<bool> cell{false};
    std::mutex turn;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::jthread> setters;
        // Even numbers switch on and odd ones off, so four threads pull each way in every round.
        for (int i = 0; i < 8; ++i) setters.emplace_back([&, i] { (void)control::set_switch(turn, cell, f, i % 2 == 0); });
        // Destroying the jthreads joins them, so the comparison below starts only after all eight
        // have finished.
        setters.clear();
        // Which setter comes last is left open; the file just has to say the same as the cell.
        EXPECT_EQ(test_support::slurp(f), cell.load() ? R"({"enabled":true})" : R"({"enabled":false})") << round;
    }
}

// ---- Opening the run folder ----

TEST(ControlOpen, RunFolderSocketAndTokenArePrivate) {
    test_support::TempDir dir;
    const fs::path run = dir.path() / "run";
    auto opened = control::open(run);
    ASSERT_TRUE(opened) << opened.error();
    // The folder is closed to other users as well, so its socket and token cannot be reached
    // through it whatever their own modes.
    EXPECT_EQ(test_support::mode_of(run), 0700u);
    EXPECT_EQ(test_support::mode_of(run / "control.sock"), 0600u);
    EXPECT_EQ(test_support::mode_of(run / "control.token"), 0600u);
    const std::string token = test_support::slurp(run / "control.token");
    // Clients read the token from the file while the server compares with the one in memory; a
    // difference would refuse them all.
    EXPECT_EQ(token, opened->token);
    // 64 hexadecimal digits, that is 32 random bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ControlOpen, ALiveSocketChangesNothingAndADeadOneIsSetAside) {
    test_support::TempDir dir;
    const fs::path run = dir.path() / "run";
    // An optional, so that the first launch can be ended in the middle of the test by destroying
    // what it opened.
    std::optional<control::Opened> first;
    first.emplace(*control::open(run));
    const std::string token = test_support::slurp(run / "control.token");
    // The first listener is still open, so its socket counts as live and the second launch has to
    // give way.
    auto second = control::open(run);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), common::Error::conflict("une autre app Kestrune tient déjà le point de contrôle"));
    // The refused launch must not write a new token: the running app would go on expecting the old
    // one, and clients reading the file would be refused.
    EXPECT_EQ(test_support::slurp(run / "control.token"), token);

    first.reset(); // the first launch ends; its socket file stays
    test_support::LogCapture logs;
    auto third = control::open(run);
    ASSERT_TRUE(third) << third.error();
    // A new launch draws a new token, so one read during the previous launch no longer works.
    EXPECT_NE(test_support::slurp(run / "control.token"), token);
    EXPECT_EQ(logs.count("socket d'un lancement précédent rangé de côté"), 1u);
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(run))
        if (e.path().filename().string().starts_with("control.sock.old-")) ++aside;
    // The dead socket is renamed and kept, and exactly one such file is left.
    EXPECT_EQ(aside, 1u);
}

// A launch that ends cleanly takes its socket with it: ten launches leave nothing to set aside.
// What stands at the socket's name since is another program's, and stays for the move-aside.
TEST(ControlOpen, TheSocketBoundIsRemovedAtTheEndAndOnlyWhileItIsStillOurs) {
    test_support::TempDir dir;
    const fs::path run = dir.path() / "run";
    auto count_aside = [&] {
        std::size_t n = 0;
        // Adds the bool itself, 1 for a name with the prefix and 0 for another.
        for (const auto& e : fs::directory_iterator(run)) n += e.path().filename().string().starts_with("control.sock.old-");
        return n;
    };
    for (int launch = 0; launch < 10; ++launch) {
        auto opened = control::open(run);
        ASSERT_TRUE(opened) << opened.error();
        // Called while `opened` still holds its listener; the name goes away first and the
        // descriptor is closed at the end of the loop body.
        EXPECT_TRUE(control::remove_own_socket(*opened));
        // symlink_status does not follow links, so even a dangling link at that name would be
        // seen.
        EXPECT_FALSE(fs::exists(fs::symlink_status(run / "control.sock")));
    }
    EXPECT_EQ(count_aside(), 0u);

    // Another launch set ours aside and bound its own: neither is ours to remove.
    auto mine = control::open(run);
    ASSERT_TRUE(mine);
    // Frees the name while `mine` still listens, which lets the next open succeed beside it.
    fs::rename(run / "control.sock", run / "control.sock.old-1");
    auto theirs = control::open(run);
    ASSERT_TRUE(theirs) << theirs.error();
    // There is a socket at the path, but not the one that `mine` bound: being a socket is not
    // enough to be removed.
    EXPECT_FALSE(control::remove_own_socket(*mine));
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(run / "control.sock")));
    // A plain file put in its place is left too.
    EXPECT_TRUE(control::remove_own_socket(*theirs));
    test_support::spit(run / "control.sock", "x");
    EXPECT_FALSE(control::remove_own_socket(*theirs));
    // The file is left with its content, for the next launch to set aside.
    EXPECT_EQ(test_support::slurp(run / "control.sock"), "x");
}

TEST(ControlOpen, ARegularFileAtTheSocketIsSetAsideWithAWarning) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "run");
    test_support::spit(dir.path() / "run" / "control.sock", "not a socket");
    test_support::LogCapture logs;
    // An unexpected file does not stop the launch: it is moved away and the socket is bound in its
    // place.
    ASSERT_TRUE(control::open(dir.path() / "run"));
    // A message of its own, separate from the one for a dead socket, since no earlier launch
    // leaves a plain file there.
    EXPECT_EQ(logs.count("un fichier qui n'est pas un socket occupait control.sock : rangé de côté"), 1u);
}

TEST(ControlOpen, ARunFolderThatIsALinkIsRefused) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "elsewhere");
    // The link leads to a real folder, so a check that followed links would accept it and put the
    // token elsewhere.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "run");
    auto opened = control::open(dir.path() / "run");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, (dir.path() / "run").string() + " n'est pas un dossier");
}

// ---- The request protocol ----

TEST(ControlProtocol, EachCheckRefusesInItsOrder) {
    ControlServer s(offline());
    // A piece of JSON to splice into the cases: it closes the token, opens the key and leaves the
    // key's last quote to each case. Calling key() here also performs the one hello the test
    // process may make.
    const std::string t = s.token + R"(","key":")" + s.key();
    ASSERT_EQ(s.key().size(), 64u);
    // Each line passes the checks before its own and fails at the next: blank, JSON, token, key,
    // tool name, known tool, args, token-like fields. A name of 64 letters is well formed and only
    // unknown, one of 65 is invalid. "pas de liaison" means every check was passed, so null args
    // are accepted, as is the word token inside a value.
    const std::pair<std::string, std::string> cases[] = {
        {"   \t \n", "requête vide"},
        {"\n", "requête vide"},
        {"{nope\n", "requête illisible (JSON attendu)"},
        {"[1,2]\n", std::string(control::TOKEN_REFUSED)},
        {"\"text\"\n", std::string(control::TOKEN_REFUSED)},
        {"{}\n", std::string(control::TOKEN_REFUSED)},
        {R"({"token":")" + s.token + "x\",\"tool\":\"agents_status\"}\n", std::string(control::TOKEN_REFUSED)},
        // The launch token alone is what any process of a chat reads: without the key, nothing runs.
        {R"({"token":")" + s.token + "\",\"tool\":\"agents_status\"}\n", std::string(control::SERVER_REFUSED)},
        {R"({"token":")" + s.token + "\",\"key\":\"" + std::string(64, 'a') + "\",\"tool\":\"agents_status\"}\n",
         std::string(control::SERVER_REFUSED)},
        {R"({"token":")" + s.token + "\",\"key\":\"" + s.key() + "x\",\"tool\":\"agents_status\"}\n",
         std::string(control::SERVER_REFUSED)},
        {R"({"token":")" + t + "\",\"tool\":\"agents-status\"}\n", "outil manquant ou invalide"},
        {R"({"token":")" + t + "\",\"tool\":\"" + std::string(65, 'a') + "\"}\n", "outil manquant ou invalide"},
        {R"({"token":")" + t + "\",\"tool\":\"" + std::string(64, 'a') + "\"}\n", "outil inconnu : " + std::string(64, 'a')},
        {R"({"token":")" + t + "\",\"tool\":\"agents_status\",\"args\":[1]}\n", "args : objet attendu"},
        {R"({"token":")" + t + "\",\"tool\":\"agents_status\",\"args\":{\"x\":[{\"BotToken\":1}]}}\n",
         std::string(control::TOKEN_KEY_REFUSED)},
        {R"({"token":")" + t + "\",\"tool\":\"agents_status\",\"args\":null}\n", "pas de liaison"},
        {R"({"token":")" + t + "\",\"tool\":\"agents_status\",\"args\":{\"text\":\"a token\"}}\n", "pas de liaison"},
    };
    for (const auto& [line, error] : cases) {
        // Each case opens its own connection: the server answers one line and closes.
        const Json reply = reply_of(exchange(s.sock(), line));
        EXPECT_EQ(reply, (Json{{"error", error}})) << line;
    }
}

// kestrune-mcp forwards every tool of the table: the served control point knows each of them.
TEST(ControlProtocol, EveryToolOfTheTableIsServed) {
    ControlServer s(offline());
    // A tool added to the table or taken out of it has to change this number too, so the list
    // cannot change unnoticed.
    ASSERT_EQ(app::agents_tools::table().size(), 23u);
    for (const auto& entry : app::agents_tools::table()) {
        const std::string name(entry.name);
        // Called without arguments, so many tools will fail; any error will do here except the one
        // for an unknown tool.
        const Json reply = s.tool(name);
        ASSERT_TRUE(reply.is_object()) << name;
        EXPECT_NE(reply.value("error", ""), "outil inconnu : " + name) << name;
        // The name must also lead back to the same tool, or a request would be carried out by
        // another one.
        EXPECT_EQ(app::agents_tools::find(name), entry.tool) << name;
    }
    EXPECT_EQ(s.tool("agents_nothing"), (Json{{"error", "outil inconnu : agents_nothing"}}));
    EXPECT_FALSE(app::agents_tools::find("agents_nothing"));
}

// Any process of the user may send refused requests at will: each kind writes one line per
// second, and the next one says how many were held back.
TEST(ControlProtocol, AFloodOfRefusedRequestsWritesOneLinePerKindAndSecond) {
    // Time moves only when the test advances it, so all 600 requests below fall in the same second
    // however long they take.
    common::ManualClock clock(1'800'000'000'000);
    Deps deps = offline();
    // Replaces the throttle of the refusals by one on the test's clock.
    deps.refusals = std::make_shared<common::log::Throttle>(clock);
    ControlServer s(std::move(deps));
    test_support::LogCapture logs;
    constexpr int N = 300;
    // Alternates two kinds of refusal, so a throttle that only compared with the previous line
    // would hold nothing back.
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(reply_of(exchange(s.sock(), "{nope\n")), (Json{{"error", "requête illisible (JSON attendu)"}}));
        ASSERT_EQ(reply_of(exchange(s.sock(), "{}\n")), (Json{{"error", control::TOKEN_REFUSED}}));
    }
    // Two lines for 600 refusals, one per kind; the clients still got an answer each time.
    EXPECT_EQ(logs.count("requête du point de contrôle refusée"), 2u);
    EXPECT_EQ(logs.count("jeton absent ou invalide"), 1u);
    // One full second opens a new period, and the next refusal of a kind is written again.
    clock.advance_ms(1000);
    EXPECT_EQ(reply_of(exchange(s.sock(), "{nope\n")), (Json{{"error", "requête illisible (JSON attendu)"}}));
    EXPECT_EQ(logs.count("requête du point de contrôle refusée"), 3u);
    // 300 of this kind were refused and the first was written, so the new line reports 299.
    EXPECT_EQ(logs.count("repeated=" + std::to_string(N - 1)), 1u);
}

TEST(ControlProtocol, AClosedGateRefusesEveryToolAndAnEmptyLaunchTokenNeverMatches) {
    ControlServer s(offline(false));
    // An unknown tool gets the same answer as a real one: the gate is checked before the name is
    // looked up. The helper's hello still gets its key while the gate is closed, since these calls
    // come after it.
    for (const char* tool : {"agents_status", "agents_request_status", "no_such_tool"}) {
        const Json reply = s.tool(tool);
        const std::string text = reply.value("error", "");
        EXPECT_NE(text.find("Mode Agents fermé"), std::string::npos) << tool;
        EXPECT_NE(text.find("Réglages › Mode Agents"), std::string::npos);
    }
    auto deps = std::make_shared<const Deps>(offline());
    // A socket pair reaches handle_conn directly, with an empty expected token, a case the served
    // control point never has because open() always draws one.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    common::UniqueFd client(pair[0]), server(pair[1]);
    const std::string line = R"({"token":"","tool":"agents_status"})" "\n";
    ASSERT_EQ(::send(client.get(), line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    control::handle_conn(server.get(), "", *deps, 1s);
    // Closes the server's end, so that read_all sees the end of the stream and returns.
    server.reset();
    // Two empty tokens are equal as text, yet the request is refused: a plain comparison would let
    // it in.
    EXPECT_EQ(reply_of(read_all(client.get())), (Json{{"error", control::TOKEN_REFUSED}}));
}

TEST(ControlProtocol, LineLengthLimitsAndAShutSendingSide) {
    ControlServer s(offline(false));
    // Exactly the limit before its line feed is read whole (then refused as not JSON).
    std::string at_limit(control::MAX_LINE, ' ');
    // The first character is an "x" so that the line is invalid JSON; a line of blanks would be
    // answered as empty instead.
    at_limit.replace(0, 1, "x");
    EXPECT_EQ(reply_of(exchange(s.sock(), at_limit + "\n")), (Json{{"error", "requête illisible (JSON attendu)"}}));
    // One byte too many and no line feed: the server must answer on the length alone and not wait
    // for the end of the line.
    const std::string over(control::MAX_LINE + 1, 'x');
    EXPECT_EQ(reply_of(exchange(s.sock(), over)), (Json{{"error", "requête trop longue (plus de 1048576 octets)"}}));
    // Without a line feed, the end of the sending side completes the request.
    const std::string no_lf = R"({"token":")" + s.token + R"(","key":")" + s.key() + R"(","tool":"agents_status"})";
    const std::string text = reply_of(exchange(s.sock(), no_lf, true)).value("error", "");
    // The gate's answer proves that the request was read whole and that its token and key were
    // accepted.
    EXPECT_NE(text.find("Mode Agents fermé"), std::string::npos) << text;
}

// Silent clients hold only reading places: a session's requests are all answered beside 40 of
// them; each silent one is cut at the read limit, and past the reading places one more is busy.
TEST(ControlProtocol, SilentClientsNeverKeepASessionsRequestOut) {
    Deps deps = offline();
    // Short enough to see silent clients cut off within the test, long enough to keep all 40
    // connected while the requests below are sent.
    deps.timing.read_limit = 1500ms;
    ControlServer s(std::move(deps));
    std::vector<common::UniqueFd> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(connect_to(s.sock()));
    // Connecting does not yet mean being read: waits up to a second until the server counts all
    // 40.
    for (int i = 0; i < 200 && control::reading() < 40; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(control::reading(), 40);
    int busy = 0;
    // Adds one for each busy answer; any other answer, such as the missing link, shows that the
    // request was served.
    for (int i = 0; i < 60; ++i) busy += s.tool("agents_status").value("error", "") == control::BUSY;
    EXPECT_EQ(busy, 0) << "of 60 requests beside 40 silent clients";
    // A silent client is told why it is cut off before the connection closes.
    EXPECT_EQ(reply_of(read_all(silent[0].get())), (Json{{"error", "requête illisible : délai de la requête dépassé"}}));
    for (auto& fd : silent) (void)read_all(fd.get());
    silent.clear();
    // The places are given back shortly after the replies; the second half must start from zero
    // for its count to be exact.
    for (int i = 0; i < 200 && control::reading() > 0; ++i) std::this_thread::sleep_for(5ms);

    for (int i = 0; i < control::MAX_READING; ++i) silent.push_back(connect_to(s.sock()));
    for (int i = 0; i < 400 && control::reading() < control::MAX_READING; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(control::reading(), control::MAX_READING);
    const auto t0 = std::chrono::steady_clock::now();
    // One connection more than there are places gets its answer without having sent anything.
    EXPECT_EQ(reply_of(exchange(s.sock(), "")), (Json{{"error", control::BUSY}}));
    // Less than the 1500 ms read limit, so the busy answer was given at once and did not come from
    // a place set free by a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    for (auto& fd : silent) (void)read_all(fd.get());
    for (int i = 0; i < 200 && control::reading() > 0; ++i) std::this_thread::sleep_for(5ms);
    // Once the silent clients are gone, their places serve again.
    EXPECT_NE(s.tool("agents_status").value("error", ""), control::BUSY);
}

TEST(ControlProtocol, ACrashingHandlerIsContainedAndTheNextRequestServed) {
    Deps deps = offline();
    int calls = 0;
    deps.ctx = [&calls]() -> std::expected<app::link::remote::Ctx, common::Error> {
        // Only the first call throws, so the same server can be shown to work on the second.
        if (calls++ == 0) throw std::runtime_error("boum");
        return std::unexpected(common::Error::io("pas de liaison"));
    };
    ControlServer s(std::move(deps));
    test_support::LogCapture logs;
    // The client gets a general message; the exception's own text is not passed on.
    EXPECT_EQ(s.tool("agents_status"), (Json{{"error", "erreur interne de l'app (voir ses journaux)"}}));
    EXPECT_EQ(logs.count("outil interrompu par une panique"), 1u);
    // The thrown exception ended one request, not the thread that accepts the next.
    EXPECT_EQ(s.tool("agents_status"), (Json{{"error", "pas de liaison"}}));
}

TEST(ControlProtocol, ASessionIsBelievedOnlyFromTheServerItsKeyWasGivenFor) {
    // offline() names the test process as the child of session "term-1", so that is the one
    // session this process may claim.
    ControlServer s(offline());
    // Believed: the talk tool gets past the caller check and fails at the link.
    EXPECT_EQ(s.tool("agents_messages", {{"agent", "a1"}}, "term-1"), (Json{{"error", "pas de liaison"}}));
    // Another terminal's name is not the caller's: the request has no session.
    const std::string unknown =
        "session Kestrune inconnue : cet outil ne marche que depuis une session lancée dans l'app Kestrune";
    // A wrong name is treated as no session at all, with the same error as the call below that
    // gives none.
    EXPECT_EQ(s.tool("agents_messages", {{"agent", "a1"}}, "term-2"), (Json{{"error", unknown}}));
    EXPECT_EQ(s.tool("agents_messages", {{"agent", "a1"}}), (Json{{"error", unknown}}));
}

// A key goes to the app's own session server, under one of the app's engine children, once per
// child; another process holding the token and the key is still refused.
TEST(ControlProtocol, AKeyGoesOnceToTheSessionServerUnderAChildAndServesItAlone) {
    const Json hello{{"hello", true}};
    {
        Deps deps = offline();
        // The caller's executable is compared with this path; the test program is not /bin/true,
        // so it gets no key.
        deps.session_server = fs::path("/bin/true");
        ControlServer s(std::move(deps));
        const std::string refused = s.call({{"token", s.token}, {"hello", true}}).value("error", "");
        EXPECT_EQ(refused, "clé refusée : seul le serveur MCP de session de l'app en reçoit une");
    }
    {
        Deps deps = offline();
        // The executable matches here, so the refusal can come only from the second condition, the
        // descent from one of the app's children.
        deps.session_children = [] { return std::vector<app::control::SessionChild>{{"term-1", 1}}; };
        ControlServer s(std::move(deps));
        // pid 1 is no engine of the app's: walking up from the test stops before it.
        EXPECT_EQ(s.call({{"token", s.token}, {"hello", true}}).value("error", ""),
                  "clé refusée : ce serveur ne tourne sous aucune session de l'app");
    }
    ControlServer s(offline());
    // Asking for a key needs the launch token first, like any other request.
    EXPECT_EQ(s.call({{"hello", true}}), (Json{{"error", control::TOKEN_REFUSED}}));
    test_support::LogCapture logs;
    ASSERT_EQ(s.key().size(), 64u);
    // The same process asks again and is refused: a key is given once per child, not once per
    // question.
    EXPECT_EQ(s.call({{"token", s.token}, {"hello", true}}),
              (Json{{"error", "clé déjà remise au serveur MCP de cette session : relance la session dans l'app Kestrune"}}));
    // The refused second hello does not cancel the first key.
    EXPECT_EQ(s.tool("agents_status"), (Json{{"error", "pas de liaison"}}));
    // Another process of the same user, with the token and the key read from this one.
    const std::string line = Json{{"token", s.token}, {"key", s.key()}, {"tool", "agents_status"}}.dump();
    // socat is a process of its own, so the token and the key are right and only the caller
    // differs. This shows that the key is tied to the process that received it.
    auto other = common::process::run({.program = "/usr/bin/socat", .args = {"-", "UNIX-CONNECT:" + s.sock().native()}}, 30s, line + "\n");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(reply_of(other->out), (Json{{"error", control::SERVER_REFUSED}})) << other->out;
    EXPECT_EQ(logs.count("appel hors du serveur MCP de la session"), 1u);
    // Refusals are logged, but neither the key nor the token may appear in the log.
    EXPECT_EQ(logs.count(s.key()), 0u);
    EXPECT_EQ(logs.count(s.token), 0u);
}

// The real kestrune-mcp asks for its key as it starts: a second one started under the same child
// (a chat's Bash running the app's own server) gets none, and its calls are refused.
TEST(ControlProtocol, ASecondSessionServerUnderTheSameChildIsRefused) {
    Deps deps = offline();
    // The real server program takes the place of the test's own executable, so the spawned process
    // is the one entitled to a key.
    deps.session_server = fs::path(KESTRUNE_MCP_BIN);
    ControlServer s(std::move(deps));
    const fs::path home = s.dir.path() / "session-home";
    fs::create_directories(home);
    // The server finds the app's folder through HOME; the link leads it to the fixture's folder,
    // where run/control.sock and the token are.
    fs::create_directory_symlink(s.dir.path(), home / ".kestrune");
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agents_status","arguments":{}}})" "\n";
    common::process::Spec server{.program = KESTRUNE_MCP_BIN, .env = {{"HOME", home.string()}}};
    // The pipe stays open after the first call, which keeps the first server alive while the
    // second one starts.
    server.in = common::process::Stdio::Pipe;
    auto first = common::process::spawn(server);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(::write(first->stdin_pipe().get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
    std::string answered;
    // Waits for one whole line, up to a minute in steps of 100 ms; a quiet step is tried again and
    // a closed pipe ends the wait.
    for (int i = 0; i < 600 && answered.find('\n') == std::string::npos; ++i) {
        pollfd p{first->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n <= 0) break;
        answered.append(buf, static_cast<std::size_t>(n));
    }
    // Past its key, the call reaches the tool, which fails at the link.
    EXPECT_NE(answered.find(R"("text":"pas de liaison")"), std::string::npos) << answered;
    // Same program, same parent: what sets it apart from the first is that the key of this child
    // is already given out.
    auto second = common::process::run(server, 60s, call);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->out.find("clé déjà remise au serveur MCP de cette session"), std::string::npos) << second->out;
    // The refusal comes back as the result of the tool call, marked as an error, so the chat can
    // read the text.
    EXPECT_NE(second->out.find(R"("isError":true)"), std::string::npos) << second->out;
    // Closing its input is what ends the server, and it must then exit with 0.
    first->stdin_pipe().reset();
    EXPECT_EQ(first->wait(), 0);
}
// A session server is readable until it holds its key: one another process traces is refused one.
TEST(ControlProtocol, ATracedProcessIsSeenAsTraced) {
    // 0 means that the process is not traced, while std::nullopt means that no answer could be
    // had, as for pid 0. A caller must keep the two apart.
    EXPECT_EQ(control::tracer_of(::getpid()), std::optional<pid_t>(0));
    EXPECT_EQ(control::tracer_of(0), std::nullopt);
    // The child asks to be traced by its parent, stops itself and does nothing else; _exit would
    // skip the test program's own cleanup.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    // WUNTRACED returns once the child has stopped, which comes after its trace request, so the
    // tracer can be read without a race.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_EQ(control::tracer_of(child), std::optional<pid_t>(::getpid()));
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

TEST(ControlProtocol, DescentFollowsTheParentChain) {
    // A process counts as its own descendant, which lets a test process stand both for the engine
    // child and for the server under it.
    EXPECT_TRUE(control::descends_from(::getpid(), ::getpid()));
    EXPECT_TRUE(control::descends_from(::getpid(), ::getppid()));
    // The order of the arguments matters: the process first, then the ancestor looked for.
    EXPECT_FALSE(control::descends_from(::getppid(), ::getpid()));
    // Pid 0 is where a chain of parents ends, so accepting it as an ancestor would make every
    // process match.
    EXPECT_FALSE(control::descends_from(::getpid(), 0));
}

TEST(ControlProtocol, TokenKeysAreRefusedAtAnyDepthButNotInValues) {
    // A true result means that the arguments are accepted: the word is in a value, and values are
    // free text.
    EXPECT_TRUE(control::refuse_token_keys(Json{{"a", {{"b", "my token"}}}}));
    // The key is found inside an object in a list, in capitals and in the middle of a longer name.
    EXPECT_FALSE(control::refuse_token_keys(Json{{"list", {1, {{"api_TOKEN_2", 0}}}}}));
    // The name alone decides: even a null value is refused.
    EXPECT_FALSE(control::refuse_token_keys(Json{{"bot_token", nullptr}}));
    // Texts in a list are values and not keys, so they pass.
    EXPECT_TRUE(control::refuse_token_keys(Json::array({"token"})));
}

} // namespace
