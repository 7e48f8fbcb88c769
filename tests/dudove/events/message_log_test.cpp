/*
 * Checks that posting a message appends one JSON line to the agent's log and publishes one event
 * on the bus, and that the log can be read back in several ways. Each test works in its own
 * temporary home, either through post() or by writing the log by hand to set up old, damaged or
 * very long content. Ids depend on the clock, so expected texts are built from the Posted value
 * that post() returns. A test that looks at events subscribes before it posts, then receives them
 * in posting order.
 */
#include "events/message_log.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "base/home.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace dudove::events;
namespace fs = std::filesystem;

using test_support::LogCapture;

// The members are public because case tables hold lambdas that take a MessageLog&; a test body,
// being a derived class, could not reach protected members through a base reference.
class MessageLog : public test_support::TempDirFixture {
public:
    void SetUp() override {
        TempDirFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked before the folder is used.
        if (HasFatalFailure()) return;
        root_ = dir_;
        home_.root = root_;
        fs::create_directories(home_.agent_dir("alice"));
    }
    fs::path dir(std::string_view agent = "alice") const { return home_.agent_dir(agent); }
    // The file name is repeated here by hand and must match the one the log code writes.
    fs::path file(std::string_view agent = "alice") const { return dir(agent) / "messages.jsonl"; }

    // Replaces the whole log of "alice". Binary mode keeps line endings and invalid bytes exactly
    // as given.
    void write_file(std::string_view content) const {
        std::ofstream out(file(), std::ios::binary);
        out << content;
    }
    // A file that cannot be opened reads as an empty string, not as a failure.
    std::string read_file(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // getline gives the same result with or without a final newline, so a check on the last line
    // ending has to compare the raw content.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // A value without an id counts as 0, so it shows up in a comparison instead of vanishing.
    static std::vector<std::uint64_t> ids(const std::vector<Json>& values) {
        std::vector<std::uint64_t> out;
        for (auto& v : values) out.push_back(v.contains("id") ? v["id"].get<std::uint64_t>() : 0);
        return out;
    }

    fs::path root_;
    dudove::home::Home home_;
    // Belongs to the fixture object, so it stays the same bus when a test calls SetUp again by
    // hand.
    Bus bus_;
};

Msg user_msg(std::string text) {
    Msg m;
    m.role = "user";
    m.text = std::move(text);
    return m;
}

// The log keeps only the reduced origin, with chat kind, cleaned name and owner flag. The numeric
// ids and raw user name travel in the event alone.
TEST_F(MessageLog, TelegramPostKeepsIdsOnTheBusOnly) {
    LogCapture logs;
    Subscription sub = bus_.subscribe();
    Origin tg;
    tg.chat_id = 123456;
    tg.message_id = 77;
    tg.user_id = 424242;
    tg.username = "marie_d";
    tg.shown = "Bonjour";
    tg.owner = true;
    Msg m = user_msg("Bonjour");
    m.origin = MsgOrigin(tg);

    Posted posted = post(bus_, dir(), "alice", m);

    const std::string expected_line = R"({"id":)" + std::to_string(posted.id) + R"(,"ms":)" +
                                      std::to_string(posted.ms) +
                                      R"(,"origin":{"chat":"private","from":"@marie_d","kind":"telegram","owner":true},)"
                                      R"("role":"user","text":"Bonjour"})" "\n";
    // Compared as raw bytes, which also covers the single newline at the end.
    const std::string content = read_file(file());
    EXPECT_EQ(content, expected_line);
    // Looks for the key names as well as the values, so an id field written with another value
    // would be caught too.
    for (const char* id : {"123456", "424242", "chat_id", "user_id", "message_id", "username"})
        EXPECT_EQ(content.find(id), std::string::npos) << id;

    const std::string event = *sub.recv();
    EXPECT_EQ(event, R"({"kind":"message","agent":"alice","id":)" + std::to_string(posted.id) +
                         R"(,"role":"user","text":"Bonjour","ms":)" + std::to_string(posted.ms) +
                         R"(,"notice":false,"origin":{"chat":"private","chat_id":123456,"depth":0,"from":"@marie_d",)"
                         R"("kind":"telegram","message_id":77,"owner":true,"user_id":424242,"username":"marie_d"}})");
    // The extra "from" and "kind" keys in the event do not stop it from being read as a full
    // Telegram origin.
    EXPECT_EQ(telegram_origin((*common::json::parse(event))["origin"])->chat_id, 123456);

    auto info = logs.matching("[fil] message au fil");
    ASSERT_EQ(info.size(), 1u);
    // The log line carries the origin's label and the text length, 7 for "Bonjour", and neither
    // the text nor the sender.
    EXPECT_EQ(info[0], "info [fil] message au fil agent=\"alice\" id=" + std::to_string(posted.id) +
                           " role=\"user\" notice=false voice=false origin=\"telegram-prive\" chars=7 files=0");
}

// In the file, "notice", "voice" and "files" are written only when set. Key order differs between
// the two outputs: the file sorts the keys, while the event lists a file as path, name, size,
// mime.
TEST_F(MessageLog, FlagsAndFilesAppearOnlyWhenSet) {
    Subscription sub = bus_.subscribe();
    Msg plain = Msg::notice("note", std::nullopt);
    Posted p1 = post(bus_, dir(), "alice", plain);

    Msg rich = user_msg("voix");
    rich.is_voice = true;
    rich.files = {FileRef{"/w/a.ogg", "a.ogg", 10, "audio/ogg"}};
    Posted p2 = post(bus_, dir(), "alice", rich);

    auto lines = lines_of(read_file(file()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"id":)" + std::to_string(p1.id) + R"(,"ms":)" + std::to_string(p1.ms) +
                            R"(,"notice":true,"role":"agent","text":"note"})");
    EXPECT_EQ(lines[1], R"({"files":[{"mime":"audio/ogg","name":"a.ogg","path":"/w/a.ogg","size":10}],"id":)" +
                            std::to_string(p2.id) + R"(,"ms":)" + std::to_string(p2.ms) +
                            R"(,"role":"user","text":"voix","voice":true})");

    const std::string e1 = *sub.recv();
    EXPECT_EQ(e1.find("\"files\""), std::string::npos);
    EXPECT_EQ(e1.find("\"voice\""), std::string::npos);
    EXPECT_EQ(e1.find("\"origin\""), std::string::npos);
    const std::string e2 = *sub.recv();
    EXPECT_NE(e2.find(R"("voice":true,"files":[{"path":"/w/a.ogg","name":"a.ogg","size":10,"mime":"audio/ogg"}])"),
              std::string::npos);
}

// An id is the larger of the clock reading and the last id plus one. The rows build on each other
// and must stay in order: after t + 2, a clock at t - 50 gives t + 3, and after t + 1000 a
// negative reading gives t + 1001.
TEST_F(MessageLog, IdsFollowTheClockAndNeverRepeat) {
    struct Step {
        std::int64_t now;
        std::uint64_t id;
    };
    // The first row gets t itself only if no id that high has been given out before, as the
    // sequence carries over from call to call.
    const std::uint64_t t = 4'000'000'000'000; // later than any real clock reading in this process
    const Step steps[] = {
        {std::int64_t(t), t},          // first id: the time itself
        {std::int64_t(t), t + 1},      // same millisecond: the next one
        {std::int64_t(t), t + 2},
        {std::int64_t(t - 50), t + 3}, // clock going back: still increasing
        {std::int64_t(t + 1000), t + 1000}, // after an idle second: the time again
        {-5, t + 1001},                // before the epoch reads as 0
    };
    for (const Step& s : steps) EXPECT_EQ(next_session_msg_id(s.now), s.id) << s.now;
}

// Six threads post 150 messages each, spread evenly over three agents, so 900 ids are shared among
// three logs of 300 lines.
TEST_F(MessageLog, ConcurrentPostsKeepLinesWholeAndIdsIncreasing) {
    const std::vector<std::string> agents = {"alice", "bob", "carol"};
    for (auto& a : agents) fs::create_directories(dir(a));
    Subscription sub = bus_.subscribe();
    constexpr int threads = 6, per_thread = 150;
    // Long lines make it likelier that writes overlapping each other would show up as broken JSON.
    const std::string long_text(3000, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string& agent = agents[std::size_t(i) % agents.size()];
                post(bus_, dir(agent), agent, user_msg(std::to_string(t) + ":" + std::to_string(i) + long_text));
            }
        });
    // The events are received while the workers are still posting. A repeated id would collapse in
    // the set and leave fewer than 900 entries.
    std::set<std::uint64_t> from_events;
    for (int i = 0; i < threads * per_thread; ++i) {
        auto event = common::json::parse(*sub.recv());
        ASSERT_TRUE(event.has_value());
        from_events.insert((*event)["id"].get<std::uint64_t>());
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(from_events.size(), std::size_t(threads * per_thread));

    std::set<std::uint64_t> from_files;
    for (auto& a : agents) {
        const auto lines = lines_of(read_file(file(a)));
        std::uint64_t previous = 0;
        for (const auto& line : lines) {
            auto value = common::json::parse(line);
            ASSERT_TRUE(value.has_value()) << "line cut or mixed: " << line.substr(0, 80);
            const auto id = (*value)["id"].get<std::uint64_t>();
            // Ids must grow in line order within each file, so taking an id and writing its line
            // cannot be reordered between threads.
            EXPECT_GT(id, previous);
            previous = id;
            from_files.insert(id);
        }
    }
    // Equal sets mean that every event has its line and every line its event.
    EXPECT_EQ(from_files, from_events);
}

// Losing the log must not lose the message: post() still returns an id, warns once, writes its
// normal log line and publishes the event.
TEST_F(MessageLog, UnwritableLogWarnsAndStillPublishes) {
    struct Case {
        const char* what;
        std::function<void(MessageLog&)> prepare;
        std::string agent;
        const char* error_part;
    };
    const Case cases[] = {
        {"missing folder", [](MessageLog& t) { fs::remove_all(t.dir()); }, "alice", "No such file"},
        {"link in place of the log",
         [](MessageLog& t) {
             std::ofstream(t.root_ / "elsewhere") << "untouched";
             // The link leads to a writable file, so following it would succeed; the "untouched"
             // check below would then fail.
             fs::create_symlink(t.root_ / "elsewhere", t.file());
         },
         "alice", "symbolic links"},
        {"malformed agent id", [](MessageLog&) {}, "../alice", "identifiant d'agent invalide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh folder, because the earlier ones delete it or leave a link
        // behind. The framework's own SetUp and TearDown surround the loop, so the calls stay
        // paired.
        TearDown();
        SetUp();
        // Created anew for each case, so the counts of one line below do not include earlier
        // cases.
        LogCapture logs;
        Subscription sub = bus_.subscribe();
        c.prepare(*this);
        Posted p = post(bus_, dir(c.agent), c.agent, user_msg("perdu ?"));
        EXPECT_GT(p.id, 0u);
        auto warnings = logs.matching("warning [fil] journal des messages inaccessible");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(c.error_part), std::string::npos) << warnings[0];
        EXPECT_EQ(logs.matching("[fil] message au fil").size(), 1u);
        EXPECT_NE(sub.recv()->find("\"perdu ?\""), std::string::npos);
        EXPECT_FALSE(fs::exists(root_ / "alice"));
        if (fs::exists(root_ / "elsewhere")) {
            EXPECT_EQ(read_file(root_ / "elsewhere"), "untouched");
        }
        EXPECT_TRUE(read_all(dir(c.agent)).empty());
    }
}

// A full disk in miniature: the file size limit stops the write part-way through.
TEST_F(MessageLog, WriteCutShortIsTakenBackAndWarned) {
    write_file("{\"id\":1,\"role\":\"user\",\"text\":\"a\",\"ms\":1}\n");
    const auto before = fs::file_size(file());
    // By default this signal ends the process when a write passes the size limit. Once ignored,
    // the write fails with an error that post() can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // Leaves room for 20 more bytes, far fewer than a line with 200 characters of text needs, so
    // the write can only be partial.
    tight.rlim_cur = before + 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    LogCapture logs;
    post(bus_, dir(), "alice", user_msg(std::string(200, 'y')));
    // Restored before the checks, because the second post below needs room to write.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_EQ(logs.matching("warning [fil] écriture au journal des messages impossible").size(), 1u);
    // If the fragment stayed, the next line would be glued to it and read_all would not find two
    // good messages.
    EXPECT_EQ(fs::file_size(file()), before);
    Posted next = post(bus_, dir(), "alice", user_msg("après"));
    auto all = read_all(dir());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["id"].get<std::uint64_t>(), next.id);
}

// Two of the eight lines are dropped, the one that is not JSON and the blank one; the array stays
// because it is valid JSON. Numbers count the kept values, so "deux", on the fourth line, gets 2.
// After the real id 500, a line without an id is left without one.
TEST_F(MessageLog, ReadAllNumbersLegacyLinesAndSkipsJunk) {
    write_file(
        "{\"role\":\"user\",\"text\":\"un\"}\r\n"
        "not json\n"
        "\n"
        "{\"role\":\"agent\",\"text\":\"deux\",\"id\":-3}\n"
        "[1,2]\n"
        "{\"role\":\"user\",\"text\":\"quatre\",\"id\":500}\n"
        "{\"role\":\"user\",\"text\":\"sans id\"}\n"
        "{\"id\":600,\"text\":\"sans fin de ligne\"}");
    auto values = read_all(dir());
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0]["id"], 1);
    EXPECT_EQ(values[1]["id"], 2); // a negative id is no id
    EXPECT_EQ(values[2], Json::parse("[1,2]"));
    EXPECT_EQ(values[3]["id"], 500);
    EXPECT_FALSE(values[4].contains("id"));
    EXPECT_EQ(values[5]["text"], "sans fin de ligne");
}

// Unlike a line of broken JSON, which is skipped alone, one byte that is not UTF-8 makes the whole
// log read as empty, the good first line included.
TEST_F(MessageLog, InvalidUtf8ReadsAsEmpty) {
    write_file("{\"id\":1,\"text\":\"ok\"}\n{\"id\":2,\"text\":\"\xff\"}\n");
    EXPECT_TRUE(read_all(dir()).empty());
    EXPECT_TRUE(read_messages(dir(), 5).empty());
}

// Pages hold the newest matching messages, oldest first. The "before" limit is exclusive and need
// not exist: with 35 and a count of 2 the page is 20 and 30.
TEST_F(MessageLog, PagesOfTheLog) {
    std::string content;
    for (int id : {10, 20, 30, 40, 50}) content += "{\"id\":" + std::to_string(id) + "}\n";
    write_file(content);
    struct Case {
        const char* what;
        std::vector<Json> got;
        std::vector<std::uint64_t> want;
    };
    // The calls run while the table is being built, so the log has to be written before this
    // point.
    const Case cases[] = {
        {"last 2", read_messages(dir(), 2), {40, 50}},
        {"more than there are", read_messages(dir(), 99), {10, 20, 30, 40, 50}},
        {"none", read_messages(dir(), 0), {}},
        {"before an id in the log", read_messages_before(dir(), 40, 2), {20, 30}},
        {"before an id not in the log", read_messages_before(dir(), 35, 2), {20, 30}},
        {"before an id larger than all", read_messages_before(dir(), 99, 2), {40, 50}},
        {"before the first", read_messages_before(dir(), 10, 3), {}},
        {"more than there are before", read_messages_before(dir(), 30, 9), {10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(c.got), c.want);
    }
}

// A relay lookup needs both kind and message number to match, so id 2, a session with number 7, is
// not a peer result. A team lookup goes by lead and leaves out id 5, which has no "msg".
TEST_F(MessageLog, RelayAndTeamLookups) {
    write_file(
        R"({"id":1,"origin":{"kind":"peer","msg":7,"name":"a"}})" "\n"
        R"({"id":2,"origin":{"kind":"session","msg":7,"name":"s"}})" "\n"
        R"({"id":3,"origin":{"kind":"peer","msg":8,"name":"a"}})" "\n"
        R"({"id":4,"origin":{"kind":"team","lead":"boss","msg":9,"name":"B"}})" "\n"
        R"({"id":5,"origin":{"kind":"team","lead":"boss","name":"B"}})" "\n"
        R"({"id":6,"origin":{"kind":"team","lead":"other","msg":10,"name":"O"}})" "\n"
        R"({"id":7,"origin":{"kind":"peer","msg":7,"name":"a"}})" "\n"
        R"({"id":8,"origin":{"kind":"team","lead":"boss","msg":11,"name":"B"}})" "\n");
    EXPECT_EQ(ids(read_origin_messages(dir(), SessionKind::peer, 7, 5)), (std::vector<std::uint64_t>{1, 7}));
    // When the limit is smaller than the number of matches, the newest are kept: 7 and not 1.
    EXPECT_EQ(ids(read_origin_messages(dir(), SessionKind::peer, 7, 1)), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(ids(read_origin_messages(dir(), SessionKind::session, 7, 5)), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(ids(read_team_exchange(dir(), "boss", 5)), (std::vector<std::uint64_t>{4, 8}));
    EXPECT_EQ(ids(read_team_exchange(dir(), "nobody", 5)), (std::vector<std::uint64_t>{}));
}

} // namespace

namespace {

// A missing file, an empty one and one with nothing readable in it all give no value.
TEST_F(MessageLog, TheLastLineIsReadFromTheEndPastBrokenLinesAndLongOnes) {
    EXPECT_EQ(read_last(dir()), std::nullopt);
    write_file("");
    EXPECT_EQ(read_last(dir()), std::nullopt);
    // A line longer than the first window, then a broken line and a blank one at the end.
    const std::string long_text(200'000, 'x');
    write_file(R"({"id":1,"ms":5})" "\n" R"({"id":2,"ms":7,"text":")" + long_text + "\"}\n{\"id\":3,\n\n");
    auto last = read_last(dir());
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["id"], 2);
    // The full length shows that the long line was put back together whole and not cut at a window
    // edge.
    EXPECT_EQ((*last)["text"].get<std::string>().size(), long_text.size());
    // Here the line starts at the very beginning of the file, with no newline before it to mark
    // its start.
    write_file(R"({"id":1,"ms":5})" "\n");
    EXPECT_EQ((*read_last(dir()))["ms"], 5);
    write_file("pas du json\n");
    EXPECT_EQ(read_last(dir()), std::nullopt);
}

} // namespace
