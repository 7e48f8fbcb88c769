// The Bot API client against the loopback stand-in: request bytes, answers, every error class,
// downloads and uploads, connection reuse, and the token kept out of every text and log line.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "botapi.hpp"
#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "log_capture.hpp"
#include "telegram/bot_api.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dudove::telegram::BotApi;
using dudove::telegram::BotMe;
using dudove::telegram::TgError;
using fakes::Fault;
using fakes::FakeBotApi;
using common::json::Json;

// A token is the bot's id, a colon and a secret half. The log check looks for the secret half
// alone, so it also catches a line that dropped the id.
constexpr char TOKEN[] = "7:geheim";
constexpr char SECRET[] = "geheim";
// The kinds of update the client asks for. The list is expected in the confirming call too, not
// just in the long poll.
const Json ALLOWED = Json::array({"message", "callback_query"});

// Runs each test against its own loopback server with one known bot and a client for it. The
// server starts first because the client needs its address, and the check on the logs is made
// after each test whatever it did.
class BotApiTest : public test_support::TempDirFixture {
protected:
    void SetUp() override {
        TempDirFixture::SetUp();
        auto started = FakeBotApi::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        server->add_bot(TOKEN, {.id = 7, .username = "kestrune_bot"});
        api = BotApi::create(server->base_url(), TOKEN);
    }
    void TearDown() override {
        // Whatever a test did, the token never reached a log line.
        EXPECT_EQ(log.text().find(SECRET), std::string::npos) << log.text();
        // The client goes before the server, so it does not outlive the address it talks to.
        api.reset();
        server.reset();
        TempDirFixture::TearDown();
    }
    // The latest recorded request for a method. With none recorded it fails the test and returns
    // an empty request, since back() on an empty list would be undefined.
    fakes::BotRequest last(std::string_view method) {
        auto all = server->requests(method);
        EXPECT_FALSE(all.empty()) << method;
        return all.empty() ? fakes::BotRequest{} : all.back();
    }
    // Writes a file of an exact size, for tests that sit right at a limit or one byte past it.
    fs::path sized_file(const std::string& name, std::size_t size, char fill = 'x') {
        const fs::path p = dir_ / name;
        spit(p, std::string(size, fill));
        return p;
    }

    // Being a member, it is built before SetUp runs, so it also captures the lines logged while
    // the client is created.
    test_support::LogCapture log;
    std::unique_ptr<FakeBotApi> server;
    std::shared_ptr<BotApi> api;
};

TEST_F(BotApiTest, EachMethodSendsItsJsonBodyWithSortedKeys) {
    // One row holding one button: the outer array lists the rows, the inner one the buttons of a
    // row.
    const Json keyboard = {{"inline_keyboard", Json::array({Json::array({{{"text", "Oui"}, {"callback_data", "y"}}})})}};
    struct Case {
        std::string name;
        std::function<void(const BotApi&)> call;
        std::string method;
        Json body;
    };
    const std::string long_text(300, 'e');
    // Values are picked at the edges: a timeout of 100 goes out as 60, and a reply to 0 or to a
    // negative id leaves out reply_parameters altogether instead of sending them.
    const std::vector<Case> cases = {
        {"long poll capped at 60 s", [](const BotApi& a) { (void)a.get_updates(5, 100); }, "getUpdates",
         {{"offset", 5}, {"timeout", 60}, {"allowed_updates", ALLOWED}}},
        {"confirmation", [](const BotApi& a) { (void)a.confirm_updates(9); }, "getUpdates",
         {{"offset", 9}, {"timeout", 0}, {"limit", 1}, {"allowed_updates", ALLOWED}}},
        {"html reply with keyboard",
         [&](const BotApi& a) { (void)a.send_message(42, "<b>a</b>", true, 3, keyboard); },
         "sendMessage",
         {{"chat_id", 42},
          {"text", "<b>a</b>"},
          {"parse_mode", "HTML"},
          {"link_preview_options", {{"is_disabled", true}}},
          {"reply_parameters", {{"message_id", 3}, {"allow_sending_without_reply", true}}},
          {"reply_markup", keyboard}}},
        {"plain text, reply to 0", [](const BotApi& a) { (void)a.send_message(-100, "a", false, 0, std::nullopt); },
         "sendMessage",
         {{"chat_id", -100}, {"text", "a"}, {"link_preview_options", {{"is_disabled", true}}}}},
        {"negative reply", [](const BotApi& a) { (void)a.send_message(1, "a", false, -4, std::nullopt); },
         "sendMessage",
         {{"chat_id", 1}, {"text", "a"}, {"link_preview_options", {{"is_disabled", true}}}}},
        {"edit removes the buttons", [](const BotApi& a) { (void)a.edit_message(42, 5, "t", true); },
         "editMessageText",
         {{"chat_id", 42},
          {"message_id", 5},
          {"text", "t"},
          {"parse_mode", "HTML"},
          {"reply_markup", {{"inline_keyboard", Json::array()}}},
          {"link_preview_options", {{"is_disabled", true}}}}},
        {"reaction", [](const BotApi& a) { (void)a.set_reaction(42, 5, "👍"); }, "setMessageReaction",
         {{"chat_id", 42}, {"message_id", 5}, {"reaction", Json::array({{{"type", "emoji"}, {"emoji", "👍"}}})}}},
        {"callback text cut to 200 characters",
         [](const BotApi& a) {
             // Each letter takes two bytes in UTF-8, so a cut made in bytes would give 100 letters
             // instead of the 200 expected.
             std::string text;
             for (int i = 0; i < 300; ++i) text += "é";
             (void)a.answer_callback("cb1", text);
         },
         "answerCallbackQuery",
         {{"callback_query_id", "cb1"}, {"text", [] {
               std::string t;
               for (int i = 0; i < 200; ++i) t += "é";
               return t;
           }()}}},
        {"callback without text", [](const BotApi& a) { (void)a.answer_callback("cb2", std::nullopt); },
         "answerCallbackQuery", {{"callback_query_id", "cb2"}}},
        {"chat member", [](const BotApi& a) { (void)a.get_chat_member(-100, 9); }, "getChatMember",
         {{"chat_id", -100}, {"user_id", 9}}},
        {"typing", [](const BotApi& a) { (void)a.send_chat_action(42); }, "sendChatAction",
         {{"chat_id", 42}, {"action", "typing"}}},
        {"name", [](const BotApi& a) { (void)a.set_my_name("Nom"); }, "setMyName", {{"name", "Nom"}}},
        {"short description", [](const BotApi& a) { (void)a.set_my_short_description("Court"); },
         "setMyShortDescription", {{"short_description", "Court"}}},
        {"identity", [](const BotApi& a) { (void)a.get_me(); }, "getMe", Json::object()},
        {"file", [](const BotApi& a) { (void)a.get_file("F1"); }, "getFile", {{"file_id", "F1"}}},
        {"any method", [](const BotApi& a) { (void)a.call_within("removeMyProfilePhoto", Json::object(), 5s); },
         "removeMyProfilePhoto", Json::object()},
    };
    // Updates stand ready, so that the long poll is answered at once.
    for (int i = 0; i < 6; ++i) server->push_text(TOKEN, 42, 9, "u");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting before and after shows that a call makes exactly one request, with no silent
        // retry or extra lookup.
        const std::size_t before = server->requests().size();
        c.call(*api);
        auto all = server->requests();
        ASSERT_EQ(all.size(), before + 1);
        const auto& r = all.back();
        EXPECT_EQ(r.http_method, "POST");
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.token, TOKEN);
        EXPECT_EQ(r.content_type, "application/json");
        // Compared as text and not as parsed values, so the order of the keys and the absence of
        // spaces are part of the check.
        EXPECT_EQ(r.body, common::json::compact(c.body));
    }
}

TEST_F(BotApiTest, ResultsAreRead) {
    auto me = api->get_me();
    ASSERT_TRUE(me) << me.error().display();
    EXPECT_EQ(*me, (BotMe{7, "kestrune_bot", false, true}));

    auto first = api->send_message(42, "bonjour", false, std::nullopt, std::nullopt);
    auto second = api->send_message(42, "encore", false, std::nullopt, std::nullopt);
    ASSERT_TRUE(first && second);
    // Two sends in the same chat get ids that follow each other, which shows that the id is read
    // from each answer.
    EXPECT_EQ(*second, *first + 1);
    ASSERT_TRUE(api->edit_message(42, *first, "modifié", false));
    EXPECT_EQ(server->message_text(TOKEN, 42, *first), "modifié");
    // An edit that changes nothing is an error and not a success. A caller that wants to ignore it
    // has to recognise it by this text, as 400 covers other refusals too.
    auto same = api->edit_message(42, *first, "modifié", false);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().code, 400);
    EXPECT_NE(same.error().text.find("message is not modified"), std::string::npos);

    auto member = api->get_chat_member(-100, 9);
    ASSERT_TRUE(member);
    EXPECT_EQ((*member)["status"], "member");
    EXPECT_TRUE(api->call_within("removeMyProfilePhoto", Json::object(), 5s));
}

TEST_F(BotApiTest, UpdatesOfEveryKindComeBackAndAnOffsetConfirmsThem) {
    server->push_text(TOKEN, 42, 9, "salut");
    server->push_photo(TOKEN, 42, 9, "P1", "légende");
    server->push_document(TOKEN, 42, 9, "D1", "rapport.pdf");
    server->push_voice(TOKEN, 42, 9, "V1", 3);
    server->push_callback(TOKEN, 42, 9, 77, "ok:1");
    // The id of the newest update, kept because confirming needs the number just after it.
    const std::int64_t last = server->push_edited(TOKEN, 42, 9, 1, "salut !");
    auto updates = api->get_updates(0, 0);
    ASSERT_TRUE(updates) << updates.error().display();
    ASSERT_EQ(updates->size(), 6u);
    EXPECT_EQ((*updates)[0]["message"]["text"], "salut");
    EXPECT_EQ((*updates)[1]["message"]["photo"][1]["file_id"], "P1");
    EXPECT_EQ((*updates)[2]["message"]["document"]["file_name"], "rapport.pdf");
    EXPECT_EQ((*updates)[3]["message"]["voice"]["duration"], 3);
    EXPECT_EQ((*updates)[4]["callback_query"]["data"], "ok:1");
    EXPECT_EQ((*updates)[5]["edited_message"]["text"], "salut !");
    EXPECT_EQ((*updates)[5]["update_id"], last);

    // An offset confirms the updates below it, so the last id plus one clears all six. Passing the
    // last id itself would leave that one pending.
    ASSERT_TRUE(api->confirm_updates(last + 1));
    EXPECT_EQ(server->pending_updates(TOKEN), 0u);
    auto none = api->get_updates(last + 1, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(BotApiTest, LongPollIsHeldUntilAnUpdateAndANewerPollEndsItWithAConflict) {
    // The poll blocks until something arrives, so it runs on its own thread while the test pushes
    // the update.
    auto held = std::async(std::launch::async, [&] { return api->get_updates(0, 30); });
    // Without this wait the update could be pushed before the poll arrives. The poll would then be
    // answered at once and the test would no longer show that it was held.
    ASSERT_TRUE(server->wait_requests("getUpdates", 1, 5s));
    server->push_text(TOKEN, 42, 9, "réveil");
    auto woken = held.get();
    ASSERT_TRUE(woken) << woken.error().display();
    ASSERT_EQ(woken->size(), 1u);

    auto first = std::async(std::launch::async, [&] { return api->get_updates(100, 30); });
    // The count includes the first poll of the test, so two means that this one has reached the
    // server.
    ASSERT_TRUE(server->wait_requests("getUpdates", 2, 5s));
    // With a timeout of 0 this newer poll comes back at once with success, and it is the older one
    // that ends with the 409.
    auto second = api->get_updates(100, 0);
    ASSERT_TRUE(second);
    auto ended = first.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, TgError::Kind::Api);
    EXPECT_EQ(ended.error().code, 409);
    EXPECT_TRUE(ended.error().text.starts_with("Conflict: terminated by other getUpdates request"));
}

// A bot being handed over confirms its offset while its polling thread stops: a poll asked for
// after the stop must not reach Telegram.
TEST_F(BotApiTest, AStoppedLongPollSendsNothing) {
    // Two separate sources, so the first poll runs with a token that is never stopped and the
    // second with one stopped before the call.
    std::stop_source running, stopped;
    // A first poll leaves its connection open for the next one, which could then go out at once.
    ASSERT_TRUE(api->get_updates(0, 0, running.get_token()));
    stopped.request_stop();
    EXPECT_FALSE(api->get_updates(0, 30, stopped.get_token()));
    ASSERT_TRUE(api->get_me()); // a later request arrives: the poll would have been seen before it
    // The one request is the first poll. The stopped one left no trace although a connection was
    // open for it.
    EXPECT_EQ(server->requests("getUpdates").size(), 1u);
}

// Sorts failures into three classes. Api means that the server refused, by an HTTP error or by an
// `ok` of false. Network means that no whole answer came. Local means that the client could not
// use the answer, and its code is then 0.
TEST_F(BotApiTest, EveryFailureBecomesOneErrorClass) {
    struct Case {
        std::string name;
        std::optional<Fault> fault;
        TgError::Kind kind;
        std::uint16_t code;
        std::string text; // exact, or a prefix when `prefix`
        bool prefix = false;
        std::optional<std::uint64_t> retry_after{};
        std::optional<std::int64_t> migrate_to{};
    };
    // A success whose result is not a message: the request worked, but there is no id to hand
    // back.
    Fault no_id;
    no_id.status = 200;
    no_id.body = R"({"ok":true,"result":true})";
    Fault garbage;
    garbage.status = 200;
    garbage.content_type = "text/plain";
    garbage.body = "pas du JSON";
    // The extra facts of a refusal travel with it: a wait of 7 seconds ends up in retry_after, and
    // the new chat's id in migrate_to. The rows that name neither expect both to be empty.
    const std::vector<Case> cases = {
        {"flood", Fault::too_many(7), TgError::Kind::Api, 429, "Too Many Requests: retry after 7", false, 7},
        {"migration", Fault::migrate(-1001234), TgError::Kind::Api, 400,
         "Bad Request: group chat was upgraded to a supergroup chat", false, std::nullopt, -1001234},
        {"server error without JSON", Fault::server_error(502), TgError::Kind::Api, 502, "sans description"},
        {"ok false with 200", Fault::not_ok("Forbidden: bot was blocked by the user"), TgError::Kind::Api, 200,
         "Forbidden: bot was blocked by the user"},
        {"redirect not followed", Fault::redirect("https://example.org/"), TgError::Kind::Local, 0,
         "réponse inattendue de Telegram (HTTP 302)"},
        {"closed without answer", Fault::closed(), TgError::Kind::Network, 0, "", true},
        {"answer without message id", no_id, TgError::Kind::Local, 0, "sendMessage : réponse sans message_id"},
        {"unreadable answer", garbage, TgError::Kind::Local, 0, "réponse illisible : ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client each time: a dropped connection is not retried on a reused one.
        auto fresh = BotApi::create(server->base_url(), TOKEN);
        // The fault hits just the next call to this method, so each case gets its own and none
        // carries over to the next.
        if (c.fault) server->fail_next(TOKEN, "sendMessage", *c.fault);
        auto sent = fresh->send_message(42, "x", false, std::nullopt, std::nullopt);
        ASSERT_FALSE(sent);
        const TgError& e = sent.error();
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code, c.code);
        if (c.prefix) {
            EXPECT_TRUE(e.text.starts_with(c.text)) << e.text;
        } else {
            EXPECT_EQ(e.text, c.text);
        }
        // The text of a dropped connection is given as an empty prefix, which matches anything.
        // This line is what asks for some text in that case.
        EXPECT_FALSE(e.text.empty());
        EXPECT_EQ(e.retry_after, c.retry_after);
        EXPECT_EQ(e.migrate_to, c.migrate_to);
    }
    // A missing message id is found after a call that succeeded.
    EXPECT_EQ(log.count("telegram: appel en échec"), cases.size() - 1);
}

TEST_F(BotApiTest, DisplayFormsOfTheErrors) {
    // The wait of 7 seconds is not part of the displayed text. A caller has to read it from
    // retry_after.
    EXPECT_EQ(TgError::api(429, "Too Many Requests", 7).display(), "telegram 429 : Too Many Requests");
    EXPECT_EQ(TgError::network("Timeout").display(), "réseau : Timeout");
    EXPECT_EQ(TgError::local("fichier trop gros (> 50 Mo)").display(), "fichier trop gros (> 50 Mo)");
}

TEST_F(BotApiTest, DeadlinePassedAndUnreachableServerAreNetworkErrors) {
    server->fail_next(TOKEN, "sendMessage", Fault::delayed(5s));
    const auto start = std::chrono::steady_clock::now();
    // The answer is held back for 5 s and the deadline is 300 ms. The bound of 3 s leaves room for
    // a slow machine and still shows that the client did not wait for the answer.
    auto late = api->call_within("sendMessage", {{"chat_id", 1}, {"text", "x"}}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, TgError::Kind::Network);
    EXPECT_TRUE(late.error().display().starts_with("réseau : ")) << late.error().display();

    // A port nobody listens on: bound and closed here.
    const auto closed_port = [] {
        auto probe = FakeBotApi::start();
        return (*probe)->port();
    }();
    auto nobody = BotApi::create(fmt::format("http://127.0.0.1:{}", closed_port), TOKEN);
    auto refused = nobody->get_me();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TgError::Kind::Network);
}

TEST_F(BotApiTest, TheTokenNeverAppearsInAnErrorText) {
    // An unknown bot: its 401 is Telegram's own.
    auto stranger = BotApi::create(server->base_url(), "8:inconnu");
    auto unknown = stranger->get_me();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "telegram 401 : Unauthorized");
    // The token did reach the server as it was given, so the 401 is an answer to the request and
    // not a refusal made by the client.
    EXPECT_EQ(server->requests().back().token, "8:inconnu");

    // A description that echoes the token.
    server->fail_next(TOKEN, "getMe", Fault::api(401, fmt::format("Unauthorized: token {} revoked", TOKEN)));
    // The description comes from outside and may contain anything, so the client replaces the
    // token in it before the error is built.
    auto echoed = api->get_me();
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().text, "Unauthorized: token «jeton» revoked");

    // A token of the real form is replaced as well, before masking.
    const std::string real = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";
    server->add_bot(real, {.id = 123456789, .username = "vrai_bot"});
    server->fail_next(real, "getMe", Fault::not_ok(fmt::format("bad {} here", real)));
    // A client replaces its own token, so this one needs a client created with it.
    auto real_api = BotApi::create(server->base_url(), real);
    auto masked = real_api->get_me();
    ASSERT_FALSE(masked);
    EXPECT_EQ(masked.error().text, "bad «jeton» here");

    // A proxy echoing the secret half without the bot's id.
    server->fail_next(real, "getMe", Fault::api(502, "upstream AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw refused"));
    // Searching for the full token alone would miss this text, so the half after the colon is
    // replaced on its own as well.
    auto half = real_api->get_me();
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().text, "upstream «jeton» refused");
    EXPECT_EQ(log.text().find("AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"), std::string::npos);
    // The marker appears in the log, which shows that the failures were logged with the token
    // replaced and not just left out.
    EXPECT_GE(log.count("«jeton»"), 2u);
}

TEST_F(BotApiTest, AProxyFromTheEnvironmentNeverSeesARequest) {
    auto proxy = FakeBotApi::start();
    ASSERT_TRUE(proxy);
    const std::string address = (*proxy)->base_url();
    const std::vector<std::string> names = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    // The variables point to a live server that records what it gets. The NO_PROXY pair is cleared
    // because it could exempt the loopback address and make the test pass for the wrong reason.
    for (const auto& name : names) ::setenv(name.c_str(), address.c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    auto me = BotApi::create(server->base_url(), TOKEN)->get_me();
    // Cleared before the first assertion: a failing ASSERT returns from the test, and the
    // variables would stay set for the tests that follow.
    for (const auto& name : names) ::unsetenv(name.c_str());
    ASSERT_TRUE(me) << me.error().display();
    EXPECT_TRUE((*proxy)->requests().empty());
    // Counting connections is stricter than counting requests, as it would also show a proxy that
    // was opened and then not used.
    EXPECT_EQ((*proxy)->connections(), 0u);
}

TEST_F(BotApiTest, BaseAddressesAreCheckedOnce) {
    struct Case {
        std::string base;
        std::optional<std::string> refusal;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"https://api.telegram.org/", std::nullopt, "https://api.telegram.org"},
        {"HTTPS://Api.Example.org///", std::nullopt, "HTTPS://Api.Example.org"},
        {"http://127.0.0.1:8081", std::nullopt, "http://127.0.0.1:8081"},
        {"http://LocalHost/", std::nullopt, "http://LocalHost"},
        {"http://localhost:", std::nullopt, "http://localhost:"},
        {"http://[::1]:8081",
         "URL de base Telegram refusée : http://[::1] (https obligatoire hors 127.0.0.1/localhost)", ""},
        {"HTTP://[::1]", "URL de base Telegram refusée : http://[::1] (https obligatoire hors 127.0.0.1/localhost)", ""},
        {"http://example.org",
         "URL de base Telegram refusée : http://example.org (https obligatoire hors 127.0.0.1/localhost)", ""},
        {"http://10.0.0.1:80/x",
         "URL de base Telegram refusée : http://10.0.0.1 (https obligatoire hors 127.0.0.1/localhost)", ""},
        {"http://[::2]:80",
         "URL de base Telegram refusée : http://[::2] (https obligatoire hors 127.0.0.1/localhost)", ""},
        {"ftp://ex<am>ple", "URL de base Telegram refusée : ftp://example (https obligatoire hors 127.0.0.1/localhost)",
         ""},
        {"https://user:pw@api.telegram.org", "URL de base Telegram refusée (https://…)", ""},
        {"http://127.0.0.1@evil.example", "URL de base Telegram refusée (http://…)", ""},
        {"https://", "URL de base Telegram refusée (https://…)", ""},
        {"https://:443", "URL de base Telegram refusée (https://…)", ""},
        {"api.telegram.org", "URL de base Telegram invalide", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        auto client = BotApi::create(c.base, TOKEN);
        // A refused address still gives a client. The refusal is kept in config_error(), which is
        // empty for an accepted one.
        EXPECT_EQ(client->config_error(), c.refusal);
        if (!c.refusal) {
            EXPECT_EQ(client->base(), c.stored);
        }
    }
}

TEST_F(BotApiTest, ARefusedBaseSendsNothing) {
    // The part before the @ is what gets the address refused. The port is that of the running
    // server, so a request sent in spite of the refusal would be recorded.
    auto inert = BotApi::create(fmt::format("http://bot@127.0.0.1:{}", server->port()), TOKEN);
    const std::string refusal = "URL de base Telegram refusée (http://…)";
    // Checked before any call is made, so this one line comes from creating the client.
    EXPECT_EQ(log.count(fmt::format("telegram: {}", refusal)), 1u);
    const fs::path file = sized_file("a.txt", 10);
    std::vector<TgError> errors;
    errors.push_back(inert->get_me().error());
    errors.push_back(inert->send_message(1, "x", false, std::nullopt, std::nullopt).error());
    errors.push_back(inert->send_file(1, file, std::nullopt, std::nullopt).error());
    errors.push_back(inert->set_my_profile_photo("jpeg").error());
    errors.push_back(inert->download("a/b.jpg", 100).error());
    // JSON calls, uploads and downloads take different paths through the client, and each gives
    // back the same refusal.
    for (const TgError& e : errors) EXPECT_EQ(e, TgError::local(refusal));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(BotApiTest, PlainHttpIsRefusedWhenTheBaseIsHttps) {
    // The stand-in speaks plain HTTP: an https base reaches it only through a TLS handshake.
    auto tls = BotApi::create(fmt::format("https://127.0.0.1:{}", server->port()), TOKEN);
    // The server does not answer the handshake as TLS would, so a deadline of one second bounds
    // the wait.
    auto me = tls->call_within("getMe", Json::object(), 1s);
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error().kind, TgError::Kind::Network);
    // Looks for getMe by name, so that whatever the server may have made of the handshake bytes
    // does not decide the test.
    for (const auto& r : server->requests()) EXPECT_NE(r.method, "getMe");
}

TEST_F(BotApiTest, SendFileChoosesPhotoOrDocumentAndBuildsTheParts) {
    struct Case {
        std::string name;
        std::size_t size;
        std::string method;
        std::string field;
    };
    // Photo or document depends on the extension, in any letter case, and on a size of at most 10
    // MiB: 10,485,760 bytes still go as a photo, one byte more as a document. A file named just
    // "jpg" has no extension and goes as a document.
    const std::vector<Case> cases = {
        {"Photo.JPG", 10'485'760, "sendPhoto", "photo"},
        {"image.webp", 10, "sendPhoto", "photo"},
        {"grand.PNG", 10'485'761, "sendDocument", "document"},
        {"notes.txt", 10, "sendDocument", "document"},
        {"jpg", 10, "sendDocument", "document"},
    };
    // 2000 letters of two bytes each, so that a limit counted in bytes would show: the caption
    // must come out as 1024 characters.
    std::string caption;
    for (int i = 0; i < 2000; ++i) caption += "ç";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = sized_file(c.name, c.size, 'p');
        auto id = api->send_file(-100, file, caption, 12);
        ASSERT_TRUE(id) << id.error().display();
        const auto r = last(c.method);
        // Checked with ASSERT because the lines below dereference the optional.
        ASSERT_TRUE(r.upload);
        EXPECT_EQ(r.upload->field, c.field);
        EXPECT_EQ(r.upload->filename, c.name);
        EXPECT_EQ(r.upload->content_type, "application/octet-stream");
        EXPECT_EQ(r.upload->data.size(), c.size);
        EXPECT_EQ(r.upload->data, std::string(c.size, 'p'));
        ASSERT_EQ(r.fields.size(), 3u);
        EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"chat_id", "-100"}));
        EXPECT_EQ(r.fields[1].first, "caption");
        EXPECT_EQ(common::text::scalar_count(r.fields[1].second), 1024u);
        // A form field holds text, so the reply goes in as compact JSON inside a string, with its
        // keys sorted.
        EXPECT_EQ(r.fields[2], (std::pair<std::string, std::string>{
                                   "reply_parameters", R"({"allow_sending_without_reply":true,"message_id":12})"}));
    }
    // No caption and no reply: chat_id alone.
    const fs::path odd = sized_file("a\"b\\c.txt", 3);
    // A reply to 0 counts as no reply, as in send_message.
    ASSERT_TRUE(api->send_file(5, odd, std::nullopt, 0));
    const auto r = last("sendDocument");
    ASSERT_EQ(r.fields.size(), 1u);
    ASSERT_TRUE(r.upload);
    EXPECT_EQ(r.upload->filename, "abc.txt");
}

TEST_F(BotApiTest, SendFileRefusesWhatItCannotSend) {
    const fs::path big = dir_ / "big.bin";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing the data, so a file one byte over 50 MiB costs almost
        // nothing to make.
        ASSERT_EQ(::ftruncate(fd, 52'428'801), 0);
        ::close(fd);
    }
    auto too_big = api->send_file(1, big, std::nullopt, std::nullopt);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), TgError::local("fichier trop gros (> 50 Mo)"));
    auto missing = api->send_file(1, dir_ / "absent.txt", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    // The text after the colon is the system's own message for the failed open.
    EXPECT_EQ(missing.error(), TgError::local("fichier illisible : No such file or directory"));
    // Both refusals come before anything is sent, so a file that is too big does not use the
    // connection.
    EXPECT_TRUE(server->requests().empty());

    server->fail_next(TOKEN, "sendDocument", Fault::too_many(3));
    auto refused = api->send_file(1, sized_file("a.txt", 1), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().retry_after, 3u);
    // Three sends failed but one line was logged under this message: the two local refusals did
    // not produce it.
    EXPECT_EQ(log.count("telegram: envoi de fichier en échec"), 1u);
}

TEST_F(BotApiTest, UploadDeadlinesGrowWithTheSize) {
    // The deadline is 60 s plus one second for each full 102,400 bytes, up to the limit given.
    // 1,048,576 bytes make 10 full steps and so 70 s, 102,399 bytes make none, and 200,000,000
    // would give 2013 s and are held at 900.
    EXPECT_EQ(BotApi::upload_deadline_s(1'048'576, 900), 70u);
    EXPECT_EQ(BotApi::upload_deadline_s(102'399, 900), 60u);
    EXPECT_EQ(BotApi::upload_deadline_s(52'428'800, 900), 572u);
    EXPECT_EQ(BotApi::upload_deadline_s(200'000'000, 900), 900u);
    ASSERT_TRUE(api->send_file(1, sized_file("m.bin", 1'048'576), std::nullopt, std::nullopt));
    const auto lines = log.matching("telegram: envoi de fichier ");
    ASSERT_EQ(lines.size(), 1u);
    // A real upload of the same size logs 70, which ties the computed deadline to the one that is
    // used.
    EXPECT_NE(lines[0].find("timeout_s=70"), std::string::npos) << lines[0];
}

TEST_F(BotApiTest, ProfilePhotoIsOneAttachedPart) {
    ASSERT_TRUE(api->set_my_profile_photo("JPEGDATA"));
    const auto r = last("setMyProfilePhoto");
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].first, "photo");
    EXPECT_EQ(r.fields[0].second, R"({"photo":"attach://avatar","type":"static"})");
    ASSERT_TRUE(r.upload);
    EXPECT_EQ(r.upload->field, "avatar");
    EXPECT_EQ(r.upload->filename, "avatar.jpg");
    EXPECT_EQ(r.upload->data, "JPEGDATA");
    // One byte over 10 MiB. The refusal is a local one, with no answer from the server in it.
    auto big = api->set_my_profile_photo(std::string(10'485'761, 'j'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), TgError::local("photo de profil trop grosse (> 10 Mo)"));
}

TEST_F(BotApiTest, MultipartBodyIsExact) {
    // The file name carries a quote, a line break and a backslash, which must not reach the
    // header. The data holds a zero byte and a line break, which must go through unchanged. The
    // length 3 is given because a string built from the literal alone would end at the zero.
    const auto form = dudove::telegram::multipart({{"a", "1"}, {"b", "deux"}}, "doc", "x\"y\r\nz\\.bin",
                                                  std::string("\0\r\n", 3));
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(form.content_type.starts_with(prefix));
    const std::string boundary = form.content_type.substr(prefix.size());
    // Eight letters of fixed prefix and 32 hexadecimal digits.
    ASSERT_EQ(boundary.size(), 8u + 32u);
    EXPECT_TRUE(boundary.starts_with("kestrune"));
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    // Each part opens with two dashes and the boundary, and the last boundary has two more dashes
    // after it. One missing line break would make a reader see the parts differently, so the whole
    // body is compared.
    const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" +
                                 "--" + boundary + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ndeux\r\n" +
                                 "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"xyz.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n" +
                                 std::string("\0\r\n", 3) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(form.body, expected);
    // Each call makes a new boundary, even for an empty file.
    EXPECT_NE(dudove::telegram::multipart({}, "f", "n", "").content_type, form.content_type);
}

TEST_F(BotApiTest, DownloadsAreBoundedAndTheirFailuresClassified) {
    const std::size_t max = 2 * 1024 * 1024; // the media thread's 20 MiB works alike, only slower
    // Four files, one for each way a download can go: exactly at the limit, one byte past it, cut
    // after 1000 of its 5000 bytes, and sent with 30 s between chunks.
    server->add_file(TOKEN, "EXACT", "documents/file_1.bin", {.bytes = std::string(max, 'd')});
    server->add_file(TOKEN, "OVER", "documents/file_2.bin", {.bytes = std::string(max + 1, 'd')});
    server->add_file(TOKEN, "CUT", "voice/file_3.oga", {.bytes = std::string(5000, 'v'), .cut_after = 1000});
    server->add_file(TOKEN, "SLOW", "photos/file-4.jpg",
                     {.bytes = std::string(200'000, 's'), .chunk_delay = 30s});

    auto info = api->get_file("EXACT");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->file_path, "documents/file_1.bin");
    EXPECT_EQ(info->file_size, max);
    // The limit itself is allowed: a file of exactly `max` bytes comes back whole.
    auto exact = api->download(info->file_path, max);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->size(), max);

    auto over = api->download("documents/file_2.bin", max);
    ASSERT_FALSE(over);
    // The figure in the message follows the limit passed in, here 2 MiB, and is not a fixed one.
    EXPECT_EQ(over.error(), TgError::local("fichier trop gros (> 2 Mo)"));

    auto cut = api->download("voice/file_3.oga", max);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, TgError::Kind::Network);
    // The prefix says that the answer had begun and that reading the rest of it failed. The 1000
    // bytes received are not handed over as a file.
    EXPECT_TRUE(cut.error().text.starts_with("lecture du fichier : ")) << cut.error().text;

    // The third argument shortens the time allowed for a download, so the slow file fails after
    // about 300 ms and not after 30 s.
    auto hasty = BotApi::create(server->base_url(), TOKEN, 300ms);
    auto slow = hasty->download("photos/file-4.jpg", max);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, TgError::Kind::Network);

    auto missing = api->download("documents/absent.bin", max);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), TgError::api(404, "Not Found"));

    server->fail_next(TOKEN, "file", Fault::server_error(502));
    auto proxy = api->download("documents/file_1.bin", max);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error(), TgError::api(502, "téléchargement refusé"));

    server->fail_next(TOKEN, "file", Fault::redirect("https://example.org/"));
    auto moved = api->download("documents/file_1.bin", max);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), TgError::local("téléchargement : réponse inattendue (HTTP 302)"));

    auto no_path = api->get_file("ABSENT");
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().code, 400);
    // Six of the downloads failed: too big, cut, slow, missing, 502 and redirected. The failed
    // get_file is not a download and is not counted here.
    EXPECT_EQ(log.count("telegram: téléchargement en échec"), 6u);
}

TEST_F(BotApiTest, DownloadPathsAreCheckedBeforeAnyRequest) {
    // Refused are an empty path, empty segments, segments of one or two dots, and characters such
    // as a space, a percent sign or an accented letter. The percent sign matters because %2F could
    // be read as a slash further on.
    for (const std::string bad : {"../secrets", "a//b", "/a", "a/", "", "a b", "a/./b", "a/../b", "a%2Fb", "é"}) {
        SCOPED_TRACE(bad);
        auto refused = api->download(bad, 100);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), TgError::local("chemin de fichier Telegram refusé"));
    }
    EXPECT_TRUE(server->requests().empty());
    // A dot inside a name is fine, as are digits, capitals, the dash and the underscore: just the
    // segments made of dots alone are refused.
    server->add_file(TOKEN, "OK", "Dir_1/file-2.x.jpg", {.bytes = "abc"});
    auto fine = api->download("Dir_1/file-2.x.jpg", 100);
    ASSERT_TRUE(fine) << fine.error().display();
    EXPECT_EQ(*fine, "abc");
}

TEST_F(BotApiTest, ManySendsToOneBotShareOneConnection) {
    constexpr int N = 20;
    for (int i = 0; i < N; ++i) ASSERT_TRUE(api->send_message(42, fmt::format("m{}", i), false, std::nullopt, std::nullopt));
    // Uploads and downloads are added to the plain sends to show that all three kinds use the same
    // connection. The download fails as the file does not exist, and the connection count still
    // stays at one.
    ASSERT_TRUE(api->send_file(42, sized_file("f.txt", 100), std::nullopt, std::nullopt));
    (void)api->download("x/y.bin", 100);
    EXPECT_EQ(server->connections(), 1u);
    // 20 messages, one upload and one download make 22 requests.
    EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(N + 2));
    for (const auto& r : server->requests()) EXPECT_EQ(r.connection, 1u);

    // While the long poll holds that connection, sends share one more.
    auto held = std::async(std::launch::async, [&] { return api->get_updates(0, 30); });
    // The sends must start while the poll is held. If they came first, they could take the free
    // connection and the count would prove nothing.
    ASSERT_TRUE(server->wait_requests("getUpdates", 1, 5s));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(api->send_message(42, "pendant", false, std::nullopt, std::nullopt));
    server->push_text(TOKEN, 42, 9, "fin");
    ASSERT_TRUE(held.get());
    // One connection for the poll and one shared by the five sends, not one for each send.
    EXPECT_EQ(server->connections(), 2u);

    // Another bot has its own connection.
    server->add_bot("9:autre", {.id = 9, .username = "autre_bot"});
    auto other = BotApi::create(server->base_url(), "9:autre");
    ASSERT_TRUE(other->get_me());
    // The second call adds no connection, so the count rises by one for this bot and not by two.
    ASSERT_TRUE(other->get_me());
    EXPECT_EQ(server->connections(), 3u);
}

} // namespace
