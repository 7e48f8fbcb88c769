/*
 * Checks the event stream from its raw bytes up to what the relay emits. SseReader turns chunks
 * into JSON values, tag_event stamps each with its machine, and the relay started by start_with
 * sends them between agents_link notices that say when the link goes up or down. The slot holds
 * the one running relay: a start on the same machine is refused, one on another machine replaces
 * it, and stop_relay ends it. The relay works on its own thread, so tests wait with eventually on
 * what Seen has gathered.
 */
#include "relay/events.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "link/machines.hpp"
#include "relay/timing.hpp"
#include "log_capture.hpp"
#include "stub_daemon.hpp"

namespace events_test {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::relay;
using namespace std::chrono_literals;
using nlohmann::json;
using link_test::StubDaemon;

std::vector<json> read_all(const std::vector<std::string>& chunks) {
    std::vector<json> out;
    // The callback runs during feed: out is returned right after the last chunk, so an event
    // handed over any later would be missing.
    events::SseReader reader([&](json v) { out.push_back(std::move(v)); });
    for (const auto& c : chunks) reader.feed(c);
    return out;
}

TEST(Sse, EventsEndAtAnEmptyLineAndOnlyDataCounts) {
    const std::vector<json> one{json{{"a", 1}, {"b", 2}}};
    // The two data lines of one event are joined by a newline and parsed together; neither half is
    // JSON alone.
    EXPECT_EQ(read_all({"data: {\"a\":1,\ndata:  \"b\":2}\n\n"}), one);
    // The chunks cut through the field name "data" and through the middle of a value, and lines
    // end in CR LF. The reader has to keep an unfinished line from one feed to the next.
    EXPECT_EQ(read_all({"da", "ta: {\"a\":1,\r\ndata:  \"b\"", ":2}\r\n", "\r\n"}), one);
    // Comments and the event, id and retry fields leave no trace in the result. A bare "data"
    // without a colon adds at most an empty text, which JSON parsing ignores as white space.
    EXPECT_EQ(read_all({": keep-alive\nevent: x\nid: 3\nretry: 9\ndata\ndata: {\"a\":1,\ndata:  \"b\":2}\n\n"}), one);
    EXPECT_EQ(read_all({"data:\ndata: 1\n\n"}), std::vector<json>{1}); // an empty text, then "1"
    // The space after the colon is optional, and further empty lines with no data before them
    // produce no event.
    EXPECT_EQ(read_all({"data:7\n\n\n\ndata: [1]\n\n"}), (std::vector<json>{7, json::array({1})}));
    test_support::LogCapture logs;
    // Text that is not JSON costs its own event and one log line; the reader goes on and delivers
    // the 2 that follows.
    EXPECT_EQ(read_all({"data: {oops\n\ndata: 2\n\n"}), std::vector<json>{2});
    EXPECT_EQ(logs.count("évènement d'dudove illisible — ignoré"), 1u);
}

TEST(Sse, OversizedLinesAndEventsAreDroppedAndTheNextOneComes) {
    test_support::LogCapture logs;
    // This line is MAX_LINE + 9 bytes: 7 before the letters, and 2 for the closing quote and the
    // newline. It is fed in two cuts so that the length has to be tracked across feeds. The whole
    // event is lost with it, which is why neither the 1 before it nor the 3 after it comes out.
    const std::string long_line = "data: \"" + std::string(events::MAX_LINE, 'x') + "\"\n";
    EXPECT_EQ(read_all({"data: 1\n", long_line.substr(0, 600'000), long_line.substr(600'000), "data: 3\n\ndata: 2\n\n"}),
              std::vector<json>{2});
    EXPECT_EQ(logs.count("ligne du flux d'dudove trop longue — évènement ignoré"), 1u);
    std::vector<std::string> big{"data: [\n"};
    // Five of these make 5,000,035 bytes of blanks inside an array. The event would be valid JSON,
    // [1], so its absence comes from its size and not from a parse failure.
    const std::string piece = "data: " + std::string(1'000'000, ' ') + "\n";
    for (int i = 0; i < 5; ++i) big.push_back(piece);
    big.push_back("data: 1]\n\ndata: 4\n\n");
    EXPECT_EQ(read_all(big), std::vector<json>{4});
    // Just within the line limit, its end included.
    const std::string fits = "data: \"" + std::string(events::MAX_LINE - 9, 'y') + "\"\n";
    // 7 bytes before the letters, MAX_LINE - 9 letters, then the quote and the newline come to
    // exactly MAX_LINE, so the newline counts towards the limit.
    ASSERT_EQ(fits.size(), events::MAX_LINE);
    EXPECT_EQ(read_all({fits, "\n"}).size(), 1u);
}

TEST(Sse, WaitsDoubleUpToThirtySecondsAndEventsNameTheirMachine) {
    // The wait is 2 to the power n seconds, capped at 30: n = 4 gives 16, and n = 5 would give 32.
    // From 63 upwards a plain shift would overflow or be undefined, so the cap has to be applied
    // before it.
    const std::vector<std::pair<std::uint32_t, int>> waits{{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {6, 30},
                                                           {63, 30}, {64, 30}, {UINT32_MAX, 30}};
    for (auto [n, s] : waits) EXPECT_EQ(events::backoff(n), std::chrono::seconds(s)) << n;
    // The relay's own machine name replaces one the daemon put in the event, so a page can rely on
    // it. A value that is not an object has no place for the field and passes unchanged.
    EXPECT_EQ(events::tag_event(json{{"kind", "x"}, {"machine", "old"}}, "kt"), (json{{"kind", "x"}, {"machine", "kt"}}));
    EXPECT_EQ(events::tag_event(json::array({1}), "kt"), json::array({1}));
}

// A relay waiting to reconnect sleeps until its stop wakes it, and sleeps its whole wait otherwise.
TEST(Sse, AReconnectWaitEndsAtItsStopAndOnlyThen) {
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        // The flag is set before the wake: a sleeper woken first could find it still false and go
        // back to sleep for the rest of its 60 s.
        stop = true;
        timing::wake();
    });
    auto t0 = std::chrono::steady_clock::now();
    // False means the stop cut the wait short, true further down means it ran its whole length.
    // The 30 s bound is loose on purpose for a loaded machine, yet well under the 60 s asked for.
    EXPECT_FALSE(timing::sleep_until_woken(60s, [&] { return stop.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    stopper.join();
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(timing::sleep_until_woken(300ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

// What the relay emitted.
struct Seen {
    // Guards items, which the relay's thread appends to while the test reads.
    std::mutex mu;
    std::vector<std::pair<std::string, json>> items;
    events::Emit emit() {
        // The returned function keeps a pointer to this object, so a relay has to be stopped
        // before its Seen goes; the fixture's TearDown does that. The payload arrives as JSON text
        // and is parsed here for comparison by value.
        return [this](std::string_view event, std::string payload) -> std::expected<void, common::Error> {
            std::lock_guard lock(mu);
            items.emplace_back(std::string(event), json::parse(payload));
            return {};
        };
    }
    std::vector<std::pair<std::string, json>> copy() {
        std::lock_guard lock(mu);
        return items;
    }
    std::size_t count(std::string_view event) {
        std::size_t n = 0;
        // Works on a copy, so the lock is taken once inside copy() and must not be held here: the
        // mutex is not recursive.
        for (auto& [e, _] : copy()) n += e == event;
        return n;
    }
};

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto [host, stub] : {std::pair<std::string, StubDaemon*>{"kt", &kt}, std::pair<std::string, StubDaemon*>{"vb", &vb}}) {
            runner->info[host] = [stub] { return stub->info_json(); };
            ASSERT_TRUE(machines::add(ctx.machines_path, host, host, std::nullopt, 1));
        }
    }
    void TearDown() override {
        // The relay is stopped first, since it uses the tunnels and emits into seen; then its
        // background work is closed, and the tunnels go last.
        events::stop_relay(*slot);
        ctx.background->close();
        timing::set_instant(false);
        ctx.tunnels->close_all();
    }

    test_support::TempDir dir;
    std::shared_ptr<events::Slot> slot = std::make_shared<events::Slot>();
    std::shared_ptr<link_test::HostsRunner> runner = std::make_shared<link_test::HostsRunner>();
    std::shared_ptr<link_test::LoopForwarder> forwarder = std::make_shared<link_test::LoopForwarder>();
    remote::Ctx ctx{dir.path() / "agents-machines.json", dir.path() / "sync.json", dir.path() / "none",
                    std::make_shared<Tunnels>(runner, forwarder,
                                              TunnelTiming{.identity_wait = 2s, .identity_pause = 20ms, .hello_limit = 1s}),
                    std::make_shared<remote::Seen>(), {}};
    // What the stand-ins' routes touch: they may still answer once a test's body has ended.
    std::atomic<int> asked{0};
    std::atomic<bool> kt_open{false}, vb_open{false};
    StubDaemon kt, vb;
    Seen seen;
};

TEST_F(Relay, EventsComeTaggedBetweenTheLinkNotices) {
    kt.route([](const auto& req) {
        if (req.target != "/events") return std::pair{404, std::string("{}")};
        // The reply is a comment, one event split over two data lines, then the end of the stream.
        // The event claims machine "x" to show that the tag overrides it.
        return std::pair{200, std::string(": hi\n\ndata: {\"kind\":\"message\",\ndata: \"machine\":\"x\"}\n\n")};
    });
    test_support::LogCapture logs;
    ASSERT_EQ(events::start_with(slot, ctx, "kt", seen.emit()), true);
    // The slot already relays kt, so this start changes nothing and says so with false.
    EXPECT_EQ(events::start_with(slot, ctx, "kt", seen.emit()), false);
    // Two link notices mean the stream has opened and ended. The event lies between them, so
    // indexes 0 to 2 exist.
    ASSERT_TRUE(test_support::eventually([&] { return seen.count("agents_link") >= 2; }));
    const auto items = seen.copy();
    EXPECT_EQ(items[0], (std::pair<std::string, json>{"agents_link", {{"connected", true}, {"machine", "kt"}, {"version", "2.8.117"}}}));
    EXPECT_EQ(items[1], (std::pair<std::string, json>{"agents_event", {{"kind", "message"}, {"machine", "kt"}}}));
    EXPECT_EQ(items[2], (std::pair<std::string, json>{"agents_link",
                                                      {{"connected", false}, {"error", "flux fermé par dudove"}, {"machine", "kt"}}}));
    const auto sent = kt.requests();
    ASSERT_FALSE(sent.empty());
    // The reader works on plain text, so the request asks for an unencoded body; the relay refuses
    // a reply that comes encoded all the same.
    EXPECT_EQ(sent[0].headers.at("accept-encoding"), "identity");
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + StubDaemon::token());
    EXPECT_EQ(forwarder->opened, 1); // a clean end keeps the link
    EXPECT_TRUE(events::stop_relay(*slot));
    // The first stop emptied the slot, so a second one finds nothing to stop.
    EXPECT_FALSE(events::stop_relay(*slot));
}

TEST_F(Relay, RefusalsAndEncodingsDropTheLinkAndTheWaitsGrow) {
    timing::set_instant(true);
    // The first two attempts are refused, and from the third on -1 leaves the request without an
    // answer. The relay then stays put, and the counts below hold still.
    kt.route([&](const auto&) { return ++asked <= 2 ? std::pair{401, std::string("{}")} : std::pair{-1, std::string()}; });
    test_support::LogCapture logs;
    ASSERT_EQ(events::start_with(slot, ctx, "kt", seen.emit()), true);
    ASSERT_TRUE(test_support::eventually([&] { return seen.count("agents_link") >= 2; }));
    EXPECT_EQ(seen.copy()[0].second["error"], "flux refusé par dudove (code 401)");
    EXPECT_EQ(logs.count("flux d'dudove en erreur — liaison invalidée"), 2u);
    // Each refusal dropped the link: the next attempt makes a new one, maybe just after the event.
    EXPECT_TRUE(test_support::eventually([&] { return forwarder->opened == 3; })) << forwarder->opened;
    EXPECT_EQ(logs.count("attempt=0"), 1u);
    EXPECT_EQ(logs.count("attempt=1"), 1u);
}

TEST_F(Relay, ACompressedOrChunkedReplyIsRefused) {
    timing::set_instant(true);
    kt.route([&](const auto&) {
        const int n = ++asked;
        // Status 1 sends the text as the entire reply, headers included. The first reply is
        // chunked, the second declares gzip with its header name in lower case, so names must be
        // matched whatever their case.
        if (n == 1) return std::pair{1, std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ndata:\r\n0\r\n\r\n")};
        if (n == 2) return std::pair{1, std::string("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n\r\n")};
        return std::pair{-1, std::string()};
    });
    ASSERT_EQ(events::start_with(slot, ctx, "kt", seen.emit()), true);
    ASSERT_TRUE(test_support::eventually([&] { return seen.count("agents_link") >= 2; }));
    // No notice says connected, not even before the error: the encoding is judged from the
    // headers, before the stream counts as open.
    for (const auto& [event, payload] : seen.copy())
        EXPECT_EQ(payload, (json{{"connected", false}, {"error", "flux d'dudove en encodage non pris en charge"}, {"machine", "kt"}}));
    // The third link may still be opening just after the second notice.
    EXPECT_TRUE(test_support::eventually([&] { return forwarder->opened == 3; })) << forwarder->opened;
}

TEST_F(Relay, ThisMacIsLocalWhicheverWayItIsNamed) {
    ASSERT_EQ(events::start_with(slot, ctx, std::string(), seen.emit()), true);
    // An empty name, "local" and no name at all are one machine. If they were compared as given,
    // each start would replace the relay instead of being refused.
    EXPECT_EQ(events::start_with(slot, ctx, "local", seen.emit()), false);
    EXPECT_EQ(events::start_with(slot, ctx, std::nullopt, seen.emit()), false);
    ASSERT_TRUE(test_support::eventually([&] { return seen.count("agents_link") >= 1; }));
    EXPECT_EQ(seen.copy()[0].second["machine"], "local"); // no daemon here: the link's own error
    EXPECT_EQ(seen.copy()[0].second["connected"], false);
}

TEST_F(Relay, MovingToAnotherMachineSilencesTheFirst) {
    kt.route([&](const auto&) {
        kt_open = true;
        return std::pair{-1, std::string()};
    });
    vb.route([&](const auto&) {
        vb_open = true;
        return std::pair{-1, std::string()};
    });
    ASSERT_EQ(events::start_with(slot, ctx, "kt", seen.emit()), true);
    // Waiting until kt has the request ensures that a real open stream is being replaced, not a
    // relay that had yet to connect.
    ASSERT_TRUE(test_support::eventually([&] { return kt_open.load(); }));
    test_support::LogCapture logs;
    ASSERT_EQ(events::start_with(slot, ctx, "vb", seen.emit()), true);
    EXPECT_EQ(logs.count("relais du flux : changement de machine"), 1u);
    ASSERT_TRUE(test_support::eventually([&] { return vb_open.load(); }));
    // The jump takes both streams past the silence limit at once. Had the first relay lived on, it
    // would report kt as mute in the same way as vb.
    timing::advance(50s); // both streams are silent past the limit
    ASSERT_TRUE(test_support::eventually([&] { return seen.count("agents_link") >= 1; }));
    // Gives a late notice from kt real time to arrive before the list is checked.
    std::this_thread::sleep_for(700ms);
    for (const auto& [event, payload] : seen.copy()) EXPECT_EQ(payload["machine"], "vb");
    EXPECT_EQ(seen.copy()[0].second["error"], "flux muet (aucun signe d'dudove)");
}

} // namespace events_test
