// The message of a user turn with attached files.
#include <gtest/gtest.h>

#include <map>

#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/stream_json.hpp"
#include "temp_dir.hpp"

namespace {


class Attachments : public test_support::TempDirFixture {};

TEST_F(Attachments, TextAndOtherPathsComeFirstThenTheImagesInOrder) {
    const std::string png = (dir_ / "shot.PNG").native(), jpg = (dir_ / "b.jpeg").native();
    // The explicit length keeps the trailing NUL, at which a plain literal would stop. The five
    // bytes encode to iVBORwA=, so the expected data also shows that binary content is read whole.
    test_support::spit(png, std::string("\x89PNG\0", 5));
    // These bytes are no real JPEG: the media type follows from the file extension, with .PNG and
    // .jpeg both recognised whatever the case.
    test_support::spit(jpg, "jj");
    struct Case {
        std::string text;
        std::vector<std::string> paths;
        std::string content;
    };
    const std::string png64 = R"({"source":{"data":"iVBORwA=","media_type":"image/png","type":"base64"},"type":"image"})";
    const std::string jpg64 = R"({"source":{"data":"amo=","media_type":"image/jpeg","type":"base64"},"type":"image"})";
    // In the first case the image is listed before notes.txt, yet the text block leads, with the
    // path on its own line under the message. An empty text adds no blank line before the paths
    // and no block when there are only images. Two spaces are not empty and go out untrimmed. The
    // last case has no attachment at all.
    for (const auto& c : std::vector<Case>{
             {"vois", {png, "notes.txt"}, R"([{"text":"vois\nnotes.txt","type":"text"},)" + png64 + "]"},
             {"", {"a.tar.gz", "Makefile"}, R"([{"text":"a.tar.gz\nMakefile","type":"text"}])"},
             {"", {jpg, png}, "[" + jpg64 + "," + png64 + "]"},
             {"  ", {}, R"([{"text":"  ","type":"text"}])"},
         }) {
        auto m = app::chat::attachments_message(c.text, c.paths);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ((*m)["content"].dump(), c.content);
        EXPECT_EQ((*m)["role"], "user");
        // The line written for the child ends with a newline, and its content is the same JSON as
        // in the message itself.
        EXPECT_EQ(*common::stream_json::user_message_line(*m), R"({"message":{"content":)" + c.content + R"(,"role":"user"},"type":"user"})" "\n");
    }
}

TEST_F(Attachments, NothingToSendOrAnUnreadableImageSendsNothing) {
    EXPECT_EQ(app::chat::attachments_message("", {}).error(), common::Error::invalid("nothing to send (empty text + no attachments)"));
    const std::string gone = (dir_ / "gone.webp").native();
    // The text "x" alone could be sent, but one image that cannot be read fails the whole message,
    // so a turn does not go out with a picture silently left out.
    EXPECT_EQ(app::chat::attachments_message("x", {gone}).error(), common::Error::unreadable("read " + gone + ": No such file or directory"));
}

} // namespace

namespace {

TEST(ResumeFallback, TakenOnceWithinThirtySecondsOfTheLaunch) {
    common::ManualClock clock;
    app::chat::ChatManager manager(clock);
    // Stores a child whose fallback expires 30 seconds from the clock's present time. The manual
    // clock moves only through advance_ms, so "a" and "b" share one deadline.
    auto arm = [&](const char* term) {
        app::chat::ChatChild child;
        child.resume_fallback = app::chat::ResumeFallback{{.cwd = "/p"}, clock.steady_now() + std::chrono::seconds(30)};
        manager.children[term] = std::move(child);
    };
    arm("a");
    arm("b");
    clock.advance_ms(30'000);
    // Exactly 30,000 ms after arming the fallback can still be taken: the deadline itself is
    // included, and one more millisecond is too late for "b".
    auto taken = manager.take_resume_fallback("a");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->args.cwd, "/p");
    // Taking removes the fallback, so a second failure of the same terminal cannot resume again
    // from it.
    EXPECT_FALSE(manager.take_resume_fallback("a"));
    clock.advance_ms(1);
    EXPECT_FALSE(manager.take_resume_fallback("b"));
    EXPECT_FALSE(manager.take_resume_fallback("none"));
}

} // namespace

namespace {

TEST(TargetEngine, TheModelNameAloneNamesTheEngine) {
    using P = app::session_state::Provider;
    // Names are trimmed and compared without case. "o3" matches alone or before a dash, so "o3x"
    // does not count, and anything unrecognised, the empty name included, goes to claude.
    for (auto [model, engine] : std::vector<std::pair<std::string, P>>{
             {" GROK-2", P::grok}, {"grok", P::grok}, {"gro", P::claude}, {"gpt-5", P::codex}, {" O3 ", P::codex},
             {"o3-mini", P::codex}, {"o3x", P::claude}, {"sonnet", P::claude}, {"", P::claude}})
        EXPECT_EQ(app::chat::target_engine(model), engine) << model;
    // The message is built from the wanted engine alone. It does not know the conversation's own
    // engine, so it lists the other two as possibilities.
    EXPECT_EQ(app::codes::protocol_text(app::chat::provider_mismatch("gpt-5", P::codex)),
              "PROVIDER_MISMATCH: gpt-5 runs on the Codex CLI, and this conversation runs on Claude ou Grok. Changing provider needs a new "
              "session — the CLIs do not share conversations.");
    EXPECT_NE(app::chat::provider_mismatch("opus", P::claude).text.find("the Claude CLI, and this conversation runs on Grok ou Codex."),
              std::string::npos);
}

} // namespace

namespace {

// The queue hands each ready line to its deliver function: over the cap a turn waits, and goes
// once the running one has ended; a terminal whose child is gone loses its waiting turn.
TEST(TurnQueue, HoldsTurnsOverTheCapAndDeliversThemOnceASlotFrees) {
    std::vector<std::string> delivered;
    // Stands for the children's state: no entry means the child is gone, false means idle, true
    // means a turn is running.
    std::map<std::string, bool> running;
    int wakes = 0;
    app::chat::TurnQueue queue({.deliver =
                                    [&](std::string_view term, std::string line, app::chat::TurnSource) -> std::expected<void, common::Error> {
                                        delivered.push_back(std::string(term) + ":" + line);
                                        // The slot has to be taken here, within the delivery, so
                                        // that the very next send already sees the cap reached.
                                        running[std::string(term)] = true;
                                        return {};
                                    },
                                .in_flight =
                                    [&](std::string_view term) -> std::optional<bool> {
                                        auto it = running.find(std::string(term));
                                        if (it == running.end()) return std::nullopt;
                                        return it->second;
                                    },
                                .touch = [](std::string_view) {},
                                .wake = [&] { ++wakes; },
                                .shell = [] { return static_cast<app::shell::Shell*>(nullptr); },
                                .now_ms = [] { return std::int64_t{0}; }});
    // The first value is the cap: one running turn across all terminals.
    queue.set_settings([] { return std::pair<std::uint32_t, bool>{1, true}; });
    running["b"] = false;
    running["c"] = false;
    // "a" has no entry in running, yet its turn goes straight to deliver. A missing child costs a
    // turn only when that turn is already waiting, as "b" shows below.
    ASSERT_TRUE(queue.send_or_queue("a", "1", app::chat::TurnSource::user));
    ASSERT_TRUE(queue.send_or_queue("b", "2", app::chat::TurnSource::user));
    ASSERT_TRUE(queue.send_or_queue("c", "3", app::chat::TurnSource::user));
    EXPECT_EQ(delivered, std::vector<std::string>{"a:1"});
    EXPECT_TRUE(queue.holding());
    // Two wakes for three sends: they match the two turns put on hold, not the one delivered.
    EXPECT_EQ(wakes, 2);
    // The slot of "a" is still taken, so this tick must leave both waiting turns in place.
    queue.tick();
    EXPECT_EQ(delivered, std::vector<std::string>{"a:1"});
    running["a"] = false;
    running.erase("b"); // its child ended meanwhile
    // One tick both drops the turn of "b" and gives the free slot to "c". If the dropped turn held
    // on to its place at the head, "c" would stay blocked and holding() would remain true.
    queue.tick();
    EXPECT_EQ(delivered, (std::vector<std::string>{"a:1", "c:3"}));
    EXPECT_FALSE(queue.holding());
}

} // namespace
