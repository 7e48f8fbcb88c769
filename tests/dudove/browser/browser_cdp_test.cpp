// The DevTools pipe: frames, the fake Chromium's scenarios on descriptors 3 and 4, the child's
// session, niceness and end.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "eventually.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::browser;
using namespace dudove::browser::cdp;
using namespace std::chrono_literals;
using test_support::eventually;

// Exercises the DevTools pipe from single frames up to a whole child process. The frame tests call
// the parsing and encoding functions directly; the transport tests go through start(), which picks
// a scenario of the fake browser by environment variable. The variables are set before the spawn
// so that the child inherits them, and removed afterwards so that they don't leak into the next
// test. A failed spawn is reported and yields nullptr, which callers must check. Tests that
// inspect queued events stop the transport before draining, so that recv() comes to an end.
std::shared_ptr<PipeTransport> start(const std::string& mode, const std::string& log = {}) {
    ::setenv("FAKE_CHROME_MODE", mode.c_str(), 1);
    if (log.empty()) ::unsetenv("FAKE_CHROME_LOG");
    else ::setenv("FAKE_CHROME_LOG", log.c_str(), 1);
    auto t = PipeTransport::spawn_with(FAKE_CHROMIUM_BIN, "/tmp/unused-profile", {"--proxy-server=http://127.0.0.1:1"});
    ::unsetenv("FAKE_CHROME_MODE");
    ::unsetenv("FAKE_CHROME_LOG");
    EXPECT_TRUE(t) << (t ? "" : t.error().text);
    return t ? *t : nullptr;
}

// Signal 0 delivers nothing and just probes whether the group exists. A dead child that has not
// been reaped still counts as a member, so success here also means the child was collected.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0; }

TEST(CdpFrames, RepairsLoneSurrogatesOnly) {
    struct Case {
        std::string frame;
        std::string expect; // the value of "t" once parsed, or "!" for unreadable
    };
    // The expected strings are split after \xBD because a hex escape takes every hex digit that
    // follows, and both "A" and "b" are hex digits. A lone half becomes U+FFFD and its neighbours
    // stay; a proper pair becomes one character. The trailing commas show that repair covers
    // surrogates and no other syntax error.
    const Case cases[] = {
        {R"({"t":"a\ud800\u0041"})", "a\xEF\xBF\xBD" "A"},
        {R"({"t":"a\ud800b"})", "a\xEF\xBF\xBD" "b"},
        {R"({"t":"\udc00"})", "\xEF\xBF\xBD"},
        {R"({"t":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"t":"\\ud800"})", "\\ud800"}, // an escaped backslash, then letters
        {R"({"t":"x",})", "!"},
        {R"({"t":"\ud800",})", "!"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_frame(c.frame);
        if (c.expect == "!") {
            EXPECT_FALSE(parsed) << c.frame;
        } else {
            ASSERT_TRUE(parsed) << c.frame;
            EXPECT_EQ((*parsed)["t"], c.expect) << c.frame;
        }
    }
}

// These fields are picked out by text search, since the frame as a whole cannot be parsed. The
// key, colon and opening quote must touch, the closing quote must be there, and the value must
// have 1 to 128 accepted characters: 128 passes, 129 does not.
TEST(CdpFrames, FindsStringFieldsOfUnreadableFrames) {
    EXPECT_EQ(find_string_field(R"({"method":"Fetch.requestPaused",)", "method"), "Fetch.requestPaused");
    EXPECT_EQ(find_string_field(R"(x"requestId":"interception-1.2_a"y)", "requestId"), "interception-1.2_a");
    EXPECT_FALSE(find_string_field(R"("requestId": "a")", "requestId"));   // a space
    EXPECT_FALSE(find_string_field(R"("requestId":"bad id")", "requestId")); // a character outside the set
    EXPECT_FALSE(find_string_field(R"("requestId":"")", "requestId"));
    EXPECT_TRUE(find_string_field("\"requestId\":\"" + std::string(128, 'a') + "\"", "requestId"));
    EXPECT_FALSE(find_string_field("\"requestId\":\"" + std::string(129, 'a') + "\"", "requestId"));
    EXPECT_FALSE(find_string_field(R"("requestId":"abc)", "requestId"));
}

TEST(CdpFrames, EncodesCommandsInOrderAndReadsReplies) {
    auto frame = encode_command(7, "Page.navigate", Json{{"url", "about:blank"}}, std::string("S1"));
    ASSERT_TRUE(frame);
    // Each command ends with a NUL byte, which separates frames on the pipe. It is appended as a
    // one-character string because a NUL inside a literal would end the conversion to std::string
    // early. Without a session the sessionId key is left out altogether.
    EXPECT_EQ(*frame, std::string(R"({"id":7,"method":"Page.navigate","params":{"url":"about:blank"},"sessionId":"S1"})") +
                          std::string(1, '\0'));
    EXPECT_EQ(*encode_command(1, "A.b", Json::object(), std::nullopt),
              std::string(R"({"id":1,"method":"A.b","params":{}})") + std::string(1, '\0'));

    // An error without a message falls back to "erreur", and a long message is cut, here from 200
    // characters to 160. A reply with neither error nor result counts as success with null.
    EXPECT_EQ(reply_result("X.y", Json{{"id", 1}, {"error", {{"code", 1}}}}).error().text, "cdp: X.y : erreur");
    EXPECT_EQ(reply_result("X.y", Json{{"id", 1}, {"error", {{"message", std::string(200, 'e')}}}}).error().text,
              "cdp: X.y : " + std::string(160, 'e'));
    EXPECT_EQ(*reply_result("X.y", Json{{"id", 1}}), Json(nullptr));
    EXPECT_EQ(*reply_result("X.y", Json{{"id", 1}, {"result", {{"a", 1}}}}), (Json{{"a", 1}}));
}

TEST(CdpTransport, ChromiumGetsItsPipesSessionAndNiceness) {
    test_support::TempDir dir;
    auto t = start("cdp", (dir.path() / "log").string());
    ASSERT_TRUE(t);
    const pid_t pid = t->pid();
    // The child leads its own session and process group, so its pid doubles as the group id that
    // group_gone probes at the end.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), pid);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);

    auto r = t->send("Target.createBrowserContext", Json::object(), std::nullopt, 5s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE((*r)["browserContextId"].is_string());
    auto err = t->send("Target.getTargetInfo", Json{{"targetId", "nope"}}, std::nullopt, 5s);
    EXPECT_EQ(err.error().text, "cdp: Target.getTargetInfo : No target with given id found");
    // send_nowait does not wait for an answer, so its success says nothing about delivery; the
    // fake's log is polled to see that the command and its session arrived.
    EXPECT_TRUE(t->send_nowait("Page.enable", Json::object(), std::string("S-1")));
    EXPECT_TRUE(t->alive());
    EXPECT_TRUE(eventually([&] { return test_support::slurp(dir.path() / "log").find("Page.enable {}\tS-1") != std::string::npos; }));

    t->shutdown();
    EXPECT_FALSE(t->alive());
    // After shutdown both ways of sending fail with the same text, so callers can recognise a
    // stopped browser whichever they used.
    EXPECT_EQ(t->send("A.b", Json::object(), std::nullopt, 1s).error().text, "cdp: Chrome arrêté");
    EXPECT_EQ(t->send_nowait("A.b", Json::object(), std::nullopt).error().text, "cdp: Chrome arrêté");
    EXPECT_TRUE(eventually([&] { return group_gone(pid); }));
}

TEST(CdpTransport, ReadsA64MiBFrameAndDiscardsOneByteMore) {
    test_support::LogCapture logs;
    auto t = start("big");
    ASSERT_TRUE(t);
    auto events = t->take_events();
    auto first = events.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, "Fake.big");
    // The envelope {"method":"Fake.big","params":{"p":""}} takes 39 bytes, so a payload of
    // 67108864 - 39 makes a frame of exactly 64 MiB, the largest accepted.
    EXPECT_EQ(first->params["p"].get_ref<const std::string&>().size(), (64u << 20) - 39);
    auto next = events.recv();
    ASSERT_TRUE(next);
    // The event behind the oversized frame still arrives, so the reader skips to the next frame
    // boundary instead of giving up on the stream.
    EXPECT_EQ(next->method, "Fake.after");
    auto lines = logs.matching("navigateur: message CDP trop gros — jeté");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bytes=67108866"), std::string::npos) << lines[0];
    EXPECT_TRUE(t->alive());
}

TEST(CdpTransport, EndOfStreamMidFrameEndsTheReader) {
    test_support::LogCapture logs;
    auto t = start("eof");
    ASSERT_TRUE(t);
    auto events = t->take_events();
    // The cut frame yields no event and no "illisible" warning: bytes without their terminator are
    // not handed to the parser. recv() returning empty is how a consumer learns that the reader
    // has ended.
    EXPECT_FALSE(events.recv());
    EXPECT_FALSE(t->alive());
    EXPECT_EQ(logs.count("illisible"), 0u);
    EXPECT_TRUE(logs.wait_for("navigateur: Chromium arrêté et récupéré", 5s));
    // A second take is disconnected from the start.
    EXPECT_FALSE(t->take_events().recv());
}

TEST(CdpTransport, RepairsSurrogatesAndReleasesUnreadablePausedRequests) {
    auto t = start("surrogate");
    ASSERT_TRUE(t);
    auto events = t->take_events();
    auto ev = events.recv();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->params["t"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ev->params["pair"], "\xF0\x9F\x98\x80");
    EXPECT_EQ(ev->params["esc"], "\\ud800");

    test_support::LogCapture logs;
    auto u = start("unreadable");
    ASSERT_TRUE(u);
    auto uev = u->take_events();
    auto paused = uev.recv();
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->method, "Fetch.requestPaused");
    EXPECT_EQ(paused->session, "S-x");
    // The event is rebuilt from the few fields found by text search. The "unreadable" flag tells
    // the consumer that the other parameters are absent, while the request id is enough to answer
    // the paused request.
    EXPECT_EQ(paused->params, (Json{{"requestId", "interception-7"}, {"unreadable", true}}));
    EXPECT_TRUE(logs.wait_for("navigateur: message CDP illisible ignoré", 5s, 2));
    // The second frame's request id is not of the accepted form: no event for it.
    ASSERT_TRUE(u->send("Fake.sync", Json::object(), std::nullopt, 5s));
    // The sync reply came after both bad frames, so whatever they produced is already queued.
    // Shutting down ends the queue, which lets the loop below finish.
    u->shutdown();
    int more = 0;
    while (uev.recv()) ++more;
    EXPECT_EQ(more, 0);
}

TEST(CdpTransport, AFloodDropsOrdinaryEventsButNeverFetchOnes) {
    test_support::LogCapture logs;
    auto t = start("cdp");
    ASSERT_TRUE(t);
    auto events = t->take_events();
    // The event loop stalls: nothing is taken while 1 300 events arrive, 130 of them paused requests.
    ASSERT_TRUE(t->send("Fake.flood", Json{{"count", 1300}, {"every", 10}}, std::nullopt, 10s));
    ASSERT_TRUE(t->send("Fake.sync", Json::object(), std::nullopt, 10s)); // answered after the flood
    // Reading the flag clears it, so one overflow asks for one resynchronisation.
    EXPECT_TRUE(t->take_resync());
    EXPECT_FALSE(t->take_resync());
    t->shutdown();
    std::set<std::string> paused;
    std::size_t noise = 0;
    // fetch_first turns false if a paused request shows up after an ordinary event, so the drain
    // must deliver the paused ones first even though they arrived interleaved.
    bool fetch_phase = true, fetch_first = true;
    while (auto ev = events.recv()) {
        if (ev->method == "Fetch.requestPaused") {
            paused.insert(ev->params["requestId"].get<std::string>());
            if (!fetch_phase) fetch_first = false;
        } else {
            ++noise;
            fetch_phase = false;
        }
    }
    EXPECT_EQ(paused.size(), 130u);
    EXPECT_TRUE(fetch_first);
    // 1300 - 130 leaves 1170 ordinary events; less the 146 dropped, 1024 remain, a full queue.
    // Paused requests take no room from them.
    EXPECT_EQ(noise, EVENT_QUEUE);
    // 146 dropped: warnings at 1, 2, 4, … 128.
    EXPECT_EQ(logs.count("navigateur: file des évènements CDP pleine"), 8u);
    // The space after the 3 matters: without it "dropped=32" would match too.
    EXPECT_EQ(logs.count("dropped=3 "), 0u);
}

TEST(CdpTransport, AReaderThatStopsEndsChromium) {
    test_support::LogCapture logs;
    auto t = start("stall");
    ASSERT_TRUE(t);
    const pid_t pid = t->pid();
    // One MiB is far more than a Linux pipe holds by default, so the write blocks while the fake
    // is not reading. The deadline then falls in the middle of a frame, and the transport is ended
    // because nothing valid could follow a half-written command.
    Json big{{"p", std::string(1 << 20, 'z')}};
    auto r = t->send("Fake.big", big, std::nullopt, 300ms);
    EXPECT_EQ(r.error().text, "cdp: délai dépassé");
    EXPECT_FALSE(t->alive());
    EXPECT_EQ(logs.count("navigateur: Chromium ne lit plus ses commandes — arrêté"), 1u);
    EXPECT_TRUE(eventually([&] { return group_gone(pid); }));
}

TEST(CdpTransport, ALateReplyIsDroppedAndTheTransportStays) {
    test_support::LogCapture logs;
    auto t = start("slow");
    ASSERT_TRUE(t);
    // The error text is the same as for a blocked write, but here the whole command went out and
    // just the answer is missing. The pipe is still in step, so the transport stays alive and the
    // next send gets its own reply, not the late one.
    EXPECT_EQ(t->send("A.late", Json::object(), std::nullopt, 50ms).error().text, "cdp: délai dépassé");
    EXPECT_EQ(logs.count("navigateur: CDP sans réponse dans le délai method=\"A.late\""), 1u);
    EXPECT_TRUE(t->alive());
    auto next = t->send("Target.createBrowserContext", Json::object(), std::nullopt, 5s);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_TRUE((*next).contains("browserContextId"));
}

TEST(CdpTransport, AWaitingSendSeesChromiumStop) {
    auto t = start("noreply");
    ASSERT_TRUE(t);
    // The kill lands while send is waiting. The expected text is the one for a stopped browser,
    // not the timeout, so the waiter must be woken well before its 10 seconds are up.
    std::thread killer([pid = t->pid()] {
        std::this_thread::sleep_for(100ms);
        ::kill(pid, SIGKILL);
    });
    EXPECT_EQ(t->send("A.b", Json::object(), std::nullopt, 10s).error().text, "cdp: Chrome arrêté");
    killer.join();
    EXPECT_FALSE(t->alive());
}

TEST(CdpTransport, StandardErrorIsCountedNeverLogged) {
    test_support::LogCapture logs;
    {
        // The inner scope destroys the transport, which ends the child and closes its standard
        // error; the closing summary with the totals is awaited after that.
        auto t = start("stderr");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->send("Fake.sync", Json::object(), std::nullopt, 5s));
    }
    EXPECT_TRUE(logs.wait_for("navigateur: sortie d'erreur de Chromium close", 5s));
    EXPECT_EQ(logs.count("navigateur: Chromium refuse de démarrer sans bac à sable"), 1u);
    EXPECT_EQ(logs.count("Chromium signale des erreurs (contenu jamais journalisé) errors="), 2u); // 1 and 2, not 3
    EXPECT_EQ(logs.matching("sortie d'erreur de Chromium close").front().find("lines=4 bytes=") != std::string::npos, true);
    EXPECT_NE(logs.matching("sortie d'erreur de Chromium close").front().find("errors=3"), std::string::npos);
    EXPECT_EQ(logs.count("two"), 0u);
}

} // namespace
