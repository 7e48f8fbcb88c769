#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log_capture.hpp"

namespace {

using namespace dudove::events;
using namespace std::chrono_literals;

using test_support::LogCapture;

constexpr std::string_view overflow_warning = "warning abonné aux évènements trop lent (1024 en attente) — débranché";

TEST(EventText, EveryKindWritesKindFirstAndItsFieldsInOrder) {
    Origin tg;
    tg.chat_id = 42;
    tg.message_id = 7;
    tg.user_id = 99;
    tg.username = "bob";
    tg.shown = "secret shown text";
    tg.owner = true;
    struct Case {
        Event event;
        const char* text;
    };
    const Case cases[] = {
        {Event::TurnStart{"a", std::nullopt}, R"({"kind":"turn_start","agent":"a","origin":null})"},
        {Event::TurnStart{"a", MsgOrigin::system()},
         R"({"kind":"turn_start","agent":"a","origin":{"kind":"system","name":"dudove"}})"},
        {Event::AgentState{"a", "idle"}, R"({"kind":"agent_state","agent":"a","state":"idle"})"},
        {Event::Message{.agent = "a", .role = "user", .text = "t\"\n", .ms = -5},
         R"({"kind":"message","agent":"a","role":"user","text":"t\"\n","ms":-5,"notice":false})"},
        {Event::Message{.agent = "a",
                        .id = 3,
                        .role = "user",
                        .text = "é",
                        .ms = 9,
                        .notice = true,
                        .origin = MsgOrigin(tg),
                        .voice = true,
                        .files = std::vector<FileRef>{{"/p", "n", 4, "text/plain"}}},
         R"({"kind":"message","agent":"a","id":3,"role":"user","text":"é","ms":9,"notice":true,)"
         R"("origin":{"chat":"private","chat_id":42,"depth":0,"from":"@bob","kind":"telegram","message_id":7,"owner":true,"user_id":99,"username":"bob"},)"
         R"("voice":true,"files":[{"path":"/p","name":"n","size":4,"mime":"text/plain"}]})"},
        {Event::TurnEnd{"a", true, false}, R"({"kind":"turn_end","agent":"a","is_error":true,"stopped":false})"},
        {Event::ApprovalAsked{Ordered{{"id", "x"}, {"agent", "a"}}},
         R"({"kind":"approval_asked","pending":{"id":"x","agent":"a"}})"},
        {Event::ApprovalResolved{"x", "a", "gone"},
         R"({"kind":"approval_resolved","id":"x","agent":"a","outcome":"gone"})"},
        {Event::SkillWritten{"s", std::nullopt, "create"},
         R"({"kind":"skill_written","name":"s","author":null,"action":"create"})"},
        {Event::Background{"a", "task", "done", "ok"},
         R"({"kind":"background","agent":"a","work":"task","status":"done","text":"ok"})"},
        {Event::TelegramPending{-12, std::nullopt}, R"({"kind":"telegram_pending","user":-12,"username":null})"},
        {Event::AccountLogin{"acc", "waiting", std::nullopt, std::nullopt},
         R"({"kind":"account_login","account":"acc","state":"waiting","url":null,"error":null})"},
        {Event::AccountLogin{"acc", "failed", "https://x", "non"},
         R"({"kind":"account_login","account":"acc","state":"failed","url":"https://x","error":"non"})"},
        {Event::SkillsSyncRequested{"a"}, R"({"kind":"skills_sync_requested","agent":"a"})"},
        {Event::BrowserChanged{18446744073709551615ULL}, R"({"kind":"browser_changed","version":18446744073709551615})"},
        {Event::BrowserCutAll{2, "owner", true}, R"({"kind":"browser_cut_all","version":2,"by":"owner","complete":true})"},
        {Event::AgentChanged{"a"}, R"({"kind":"agent_changed","agent":"a"})"},
        {Event::ChiefTask{"t1", "a"}, R"({"kind":"chief_task","id":"t1","agent":"a"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.event.to_text(), c.text);
    }
}

TEST(EventText, InvalidUtf8IsReplacedNotThrown) {
    Event e = Event::AgentChanged{"a\xff"};
    EXPECT_EQ(e.to_text(), "{\"kind\":\"agent_changed\",\"agent\":\"a\xEF\xBF\xBD\"}");
}

TEST(Bus, EmitWithoutSubscriberOnlyLogs) {
    LogCapture logs;
    Bus bus;
    bus.emit(Event::AgentChanged{"a"});
    EXPECT_EQ(logs.count("debug évènement kind=\"agent_changed\""), 1u);
}

TEST(Bus, SlowSubscriberIsCutOffAfter1024Texts) {
    LogCapture logs;
    Bus bus;
    Subscription stalled = bus.subscribe();
    for (int i = 0; i < 1000; ++i) bus.emit(Event::BrowserChanged{std::uint64_t(i)});
    Subscription late = bus.subscribe(); // never sees the first 1000
    for (int i = 1000; i < 1025; ++i) bus.emit(Event::BrowserChanged{std::uint64_t(i)});
    EXPECT_EQ(logs.count(overflow_warning), 1u);

    bus.emit(Event::BrowserChanged{1025}); // the cut subscriber is gone: no second warning
    EXPECT_EQ(logs.count(overflow_warning), 1u);

    for (int i = 0; i < 1024; ++i) {
        auto text = stalled.recv();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, R"({"kind":"browser_changed","version":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(stalled.recv(), std::nullopt);
    EXPECT_EQ(stalled.try_recv().status, Subscription::Status::closed);

    for (int i = 1000; i <= 1025; ++i) {
        auto next = late.try_recv();
        ASSERT_EQ(next.status, Subscription::Status::text);
        EXPECT_EQ(next.text, R"({"kind":"browser_changed","version":)" + std::to_string(i) + "}");
    }
    EXPECT_EQ(late.try_recv().status, Subscription::Status::timeout);
}

TEST(Bus, DroppedReaderLeavesSilently) {
    LogCapture logs;
    Bus bus;
    { Subscription gone = bus.subscribe(); }
    Subscription kept = bus.subscribe();
    for (int i = 0; i < 1100; ++i) {
        bus.emit(Event::AgentChanged{"a"});
        ASSERT_EQ(kept.try_recv().status, Subscription::Status::text);
    }
    EXPECT_EQ(logs.count("débranché"), 0u);
}

TEST(Bus, CopiesShareSubscribersAndLastHandleClosesQueues) {
    std::optional<Subscription> sub;
    {
        Bus bus;
        sub.emplace(bus.subscribe());
        Bus copy = bus;
        copy.emit(Event::AgentChanged{"x"});
    }
    EXPECT_EQ(sub->recv(), R"({"kind":"agent_changed","agent":"x"})");
    EXPECT_EQ(sub->recv_for(1h).status, Subscription::Status::closed);
}

// A stopping daemon ends its event streams even though its handles on the bus live on.
TEST(Bus, CloseEndsWaitingAndLaterReadersAfterWhatTheyHold) {
    Bus bus;
    Subscription held = bus.subscribe();
    Subscription waiting = bus.subscribe();
    bus.emit(Event::AgentChanged{"x"});
    ASSERT_EQ(waiting.recv(), R"({"kind":"agent_changed","agent":"x"})");
    std::thread reader([&] { EXPECT_EQ(waiting.recv_for(1h).status, Subscription::Status::closed); });
    bus.close();
    reader.join();
    EXPECT_EQ(held.recv(), R"({"kind":"agent_changed","agent":"x"})");
    EXPECT_EQ(held.recv_for(1h).status, Subscription::Status::closed);
    bus.emit(Event::AgentChanged{"y"});
    EXPECT_EQ(bus.subscribe().recv_for(1h).status, Subscription::Status::closed);
}

TEST(Bus, WaitingReaderWakesAndTimesOut) {
    Bus bus;
    Subscription sub = bus.subscribe();
    EXPECT_EQ(sub.recv_for(10ms).status, Subscription::Status::timeout);
    std::thread emitter([bus] { bus.emit(Event::AgentChanged{"w"}); });
    auto next = sub.recv_for(10s);
    emitter.join();
    EXPECT_EQ(next.status, Subscription::Status::text);
    EXPECT_EQ(next.text, R"({"kind":"agent_changed","agent":"w"})");
}

TEST(Bus, EverySubscriberSeesTheSameOrder) {
    Bus bus;
    Subscription a = bus.subscribe();
    Subscription b = bus.subscribe();
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t)
        emitters.emplace_back([bus, t] {
            for (int i = 0; i < 200; ++i) bus.emit(Event::ChiefTask{std::to_string(i), std::to_string(t)});
        });
    std::vector<std::string> seen_a, seen_b;
    for (int i = 0; i < 800; ++i) {
        seen_a.push_back(*a.recv());
        seen_b.push_back(*b.recv());
    }
    for (auto& e : emitters) e.join();
    EXPECT_EQ(seen_a, seen_b);
}

// Readers in the process get the event itself, the very object every other reader gets; only a
// reader of texts has it written, and the text is the one the event gives.
TEST(Bus, InProcessReadersShareTheTypedEvent) {
    Bus bus;
    Subscription typed = bus.subscribe();
    Subscription other = bus.subscribe();
    Subscription text = bus.subscribe();
    Origin tg;
    tg.chat_id = 5;
    tg.message_id = 6;
    tg.user_id = 7;
    tg.shown = "kept in the process";
    bus.emit(Event::Message{.agent = "a", .role = "agent", .text = "t", .origin = MsgOrigin(tg)});

    const auto got = typed.next_for(1s, {});
    ASSERT_EQ(got.status, Subscription::Status::text);
    const auto* message = std::get_if<Event::Message>(&got.event->value);
    ASSERT_NE(message, nullptr);
    ASSERT_TRUE(message->origin && message->origin->telegram());
    EXPECT_EQ(message->origin->telegram()->shown, "kept in the process");
    EXPECT_EQ(other.try_next().event, got.event);
    EXPECT_EQ(text.recv(), got.event->to_text());
    EXPECT_EQ(typed.try_next().status, Subscription::Status::timeout);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(typed.next_for(1h, stop.get_token()).status, Subscription::Status::timeout);
    bus.close();
    EXPECT_EQ(typed.next_for(1h, {}).status, Subscription::Status::closed);
}

} // namespace
