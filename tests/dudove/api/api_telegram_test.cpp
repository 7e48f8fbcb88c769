// The Telegram routes and the gateway's bots on a real home, against the loopback Bot API
// stand-in.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "owner_key.hpp"
#include "runner/runner.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "botapi.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram/config.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
namespace cfg = dudove::telegram::config;

using test_support::NOW;
// The digits before the colon equal the bot id registered in SetUp, and the last four characters
// are what the masked view leaves readable: 111111:…wxyz for this token.
const std::string TOKEN_A = "111111:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAwxyz";
const std::string TOKEN_B = "222222:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBabcd";
const std::string TOKEN_C = "333333:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCefgh";
// The hints are compared whole, accents and dashes included, so a change of wording in the routes
// has to be made here too. This one is expected while no group is set and gone once group_chat_id
// has a value.
const std::string NO_GROUP_HINT = "aucun groupe configuré : écris dans le groupe en mentionnant un bot, puis "
                                  "choisis-le dans seen_groups (PUT /telegram)";
const std::string BOT_TO_BOT_HINT = "facultatif : active la communication bot-à-bot dans @BotFather — les échanges "
                                    "entre agents passent de toute façon par dudove";
// Expected on a bot whose getMe answer says it cannot read every group message: alpha in these
// tests, not beta.
const std::string PRIVACY_HINT = "coupe « Group Privacy » dans @BotFather (/setprivacy → Disable), puis retire et "
                                 "rajoute le bot au groupe";
// Expected on a bot that is a plain member of the configured group.
const std::string ADMIN_HINT = "ajoute le bot au groupe en administrateur";

// The daemon is not launched by SetUp: each test calls start() itself, so that it can first put
// secrets, settings or log capture in place for the launch to meet.
class ApiTelegram : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        auto fake = fakes::FakeBotApi::start();
        ASSERT_TRUE(fake) << fake.error();
        botapi = std::move(*fake);
        botapi->add_bot(TOKEN_A, {.id = 111111, .username = "alpha_bot"});
        botapi->add_bot(TOKEN_B, {.id = 222222, .username = "beta_bot", .can_read_all_group_messages = true});
        botapi->add_bot(TOKEN_C, {.id = 333333, .username = "gamma_bot"});
        for (const char* name : {"Alpha", "Beta"}) ASSERT_TRUE(store::create(home_, {name, "", std::nullopt, std::nullopt}));
    }
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        HomeFixture::TearDown();
    }
    // Bots already listed in secrets.json are launched here, so a test that wants some running
    // from the outset writes the file before this call.
    void start() {
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // The context keeps a bare pointer to the fixture's clock, which therefore has to outlive
        // the daemon.
        ctx->clock = &clock;
        // Answers in place of the real check, since the claude path given above does not exist.
        ctx->checker = [](const fs::path&, milliseconds) { return runner::ClaudeCheck{"2.1.300", true}; };
        // With periods of an hour the daemon's timers stay quiet during tests that last seconds,
        // so what a test sees comes from its own calls.
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv::with_base(botapi->base_url()),
                                            api::Timing{hour, hour, hour, hour, hour});
    }

    struct Answer {
        std::uint16_t status = 0;
        Json body;
    };
    // Sends the request through the same guarded entry as `bare` further down, but with the app's
    // key added by as_app. Without a body argument it sends an empty JSON object, not an empty
    // text.
    Answer call(std::string method, std::string url, const Json& body = Json::object()) {
        auto r = api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
        return {r.status, Json(r.body)};
    }
    // A body without an error field gives an empty string, so a comparison with the expected text
    // fails readably instead of on a missing key.
    static std::string error_of(const Answer& r) { return r.body.value("error", std::string()); }
    // The raw text of the file: comparing it before and after a refused call shows that nothing at
    // all was rewritten, not merely that one token is unchanged.
    std::string secrets() const { return slurp(home_.root / "secrets.json"); }
    // Replaces the whole file with the telegram section. The temporary stream closes at the end of
    // the statement, so the content is on disk for the next line. A daemon already running is not
    // told: its bots go on as they were.
    void write_secrets(const Json& telegram) const {
        std::ofstream(home_.root / "secrets.json") << Json{{"telegram", telegram}}.dump();
    }
    // Reads the agents from the bot list of GET /telegram and keeps the order of that view, which
    // the comparisons below depend on.
    std::vector<std::string> running() {
        std::vector<std::string> out;
        // The body is copied to a named value first: looping straight over a member of the
        // temporary answer would leave the loop reading a destroyed object.
        const Json view = call("GET", "/telegram").body;
        for (const auto& b : view["bots"]) out.push_back(b["agent"]);
        return out;
    }

    common::ManualClock clock{NOW};
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiTelegram, PaddedTokenIsStoredTrimmedShownMaskedAndNeverLogged) {
    // Capture starts before the daemon does, so the search for the token at the end covers the
    // launch lines as well.
    test_support::LogCapture logs;
    start();
    // The registration's own check answers at once; the bot thread's, late: the view must not wait
    // for it to name the bot just registered.
    botapi->fail_next(TOKEN_A, "getMe", fakes::Fault{});
    botapi->fail_next(TOKEN_A, "getMe", fakes::Fault::delayed(std::chrono::milliseconds(3000)));
    // Blanks on both sides, a tab among them, show that the trimming is not limited to leading
    // spaces.
    auto r = call("PUT", "/agents/alpha/telegram", Json{{"token", "  " + TOKEN_A + " \t"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body, Json::parse(R"({"bot_id":111111,"can_read_all_group_messages":false,"username":"alpha_bot"})"));

    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), TOKEN_A);
    struct stat st{};
    ASSERT_EQ(::stat((home_.root / "secrets.json").c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode. What is left must be read and write for the
    // owner alone, because the file holds the tokens in clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto view = call("GET", "/telegram");
    ASSERT_EQ(view.status, 200);
    ASSERT_EQ(view.body["bots"].size(), 1u);
    const auto& bot = view.body["bots"][0];
    EXPECT_EQ(bot["agent"], "alpha");
    EXPECT_EQ(bot["token"], "111111:…wxyz");
    // Still starting, because the bot thread's own getMe is held back for three seconds. The
    // username and id checked next can thus come only from the answer the registration got.
    EXPECT_EQ(bot["status"], "démarrage");
    EXPECT_EQ(bot["username"], "alpha_bot");
    EXPECT_EQ(bot["bot_id"], 111111);
    // The whole view is searched as text, so a token leaking through a field not checked above
    // would be found too.
    EXPECT_EQ(view.body.dump().find(TOKEN_A), std::string::npos);
    EXPECT_EQ(logs.count("telegram: bot enregistré"), 1u);

    // A refusal that quotes the token back.
    botapi->fail_next(TOKEN_C, "getMe", fakes::Fault::api(401, "Unauthorized: " + TOKEN_C + " is revoked"));
    // Taken after alpha's registration: the refusal of beta's token must leave alpha's entry as it
    // is, besides adding nothing.
    const std::string before = secrets();
    auto refused = call("PUT", "/agents/beta/telegram", Json{{"token", TOKEN_C}});
    EXPECT_EQ(refused.status, 422);
    // Telegram's own explanation is passed on to the caller, but the token it quotes is replaced
    // by «jeton».
    EXPECT_THAT(error_of(refused), ::testing::StartsWith("jeton refusé par Telegram : Unauthorized: «jeton»"));
    EXPECT_EQ(secrets(), before);

    for (const std::string& token : {TOKEN_A, TOKEN_C}) {
        EXPECT_EQ(logs.count(token), 0u);
        // The part after the colon is searched on its own too, because a log line could drop the
        // bot id and still give the secret away. The id by itself is public.
        EXPECT_EQ(logs.count(token.substr(token.find(':') + 1)), 0u);
    }
}

TEST_F(ApiTelegram, RegistrationRefusals) {
    start();
    ASSERT_EQ(call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_A}}).status, 200);
    // The running bot knows its username once its polling thread has asked getMe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop asserts nothing: after ten seconds it simply ends, and the cases below that expect
    // @alpha_bot in their text are what check the name.
    while (call("GET", "/telegram").body["bots"][0]["username"] != "alpha_bot" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An empty error means that the text of the answer is left unchecked, as for the agent that
    // does not exist.
    struct Case {
        std::string agent;
        Json body;
        int status;
        std::string error;
    };
    // Malformed input gives 422, a conflict 409, an unknown agent 404. The padded TOKEN_A is still
    // recognised as alpha's, so the comparison with other agents comes after trimming. An explicit
    // replace of false counts like leaving it out. from_handoff is refused both with a capital
    // letter and with 65 letters.
    const Case cases[] = {
        {"beta", Json::object(), 422, "token requis (chaîne ; vide = retirer le bot)"},
        {"beta", Json{{"token", 12}}, 422, "token requis (chaîne ; vide = retirer le bot)"},
        {"beta", Json{{"token", TOKEN_B}, {"replace", "yes"}}, 422, "replace : booléen attendu"},
        {"beta", Json{{"token", TOKEN_B}, {"from_handoff", "Alpha"}}, 422, "from_handoff : identifiant d'agent attendu"},
        {"beta", Json{{"token", TOKEN_B}, {"from_handoff", std::string(65, 'a')}}, 422,
         "from_handoff : identifiant d'agent attendu"},
        {"beta", Json{{"token", "12:short"}}, 422,
         "jeton de bot invalide (forme attendue : 123456789:AA…, donné par @BotFather)"},
        {"beta", Json{{"token", " " + TOKEN_A}}, 409, "ce bot sert déjà l'agent alpha"},
        {"alpha", Json{{"token", TOKEN_B}}, 409, "cet agent a déjà un bot (@alpha_bot) : confirme le remplacement"},
        {"alpha", Json{{"token", TOKEN_B}, {"replace", false}}, 409,
         "cet agent a déjà un bot (@alpha_bot) : confirme le remplacement"},
        {"ghost", Json{{"token", TOKEN_B}}, 404, ""},
    };
    const std::string before = secrets();
    for (const Case& c : cases) {
        auto r = call("PUT", "/agents/" + c.agent + "/telegram", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(r), c.error) << c.body.dump();
        }
    }
    // None of the ten refusals may have written to the file, and the bot that was running must
    // still be the only one.
    EXPECT_EQ(secrets(), before);
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});

    // Besides the French text, this conflict carries a code and the current username, so a client
    // can ask for confirmation without parsing the sentence.
    auto has_bot = call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_B}});
    EXPECT_EQ(has_bot.body["code"], "has_bot");
    EXPECT_EQ(has_bot.body["username"], "alpha_bot");

    // The same token again restarts the bot; `replace` lets another one in.
    EXPECT_EQ(call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_A}}).status, 200);
    auto replaced = call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_B}, {"replace", true}});
    ASSERT_EQ(replaced.status, 200) << replaced.body.dump();
    EXPECT_EQ(replaced.body["username"], "beta_bot");
    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), TOKEN_B);
    // Alpha appears once: the new bot took the old one's place instead of running beside it.
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    // The freed token may serve another agent now.
    EXPECT_EQ(call("PUT", "/agents/beta/telegram", Json{{"token", TOKEN_A}}).status, 200);
    // Both agents now run with each other's former candidates: alpha on TOKEN_B, beta on TOKEN_A.
    EXPECT_EQ(running(), (std::vector<std::string>{"alpha", "beta"}));
}

// A closed connection says nothing about the token, hence 502 here where a token that Telegram
// refuses gives 422.
TEST_F(ApiTelegram, UnreachableTelegramIs502AndStoresNothing) {
    start();
    botapi->fail_next(TOKEN_A, "getMe", fakes::Fault::closed());
    const std::string before = secrets();
    auto r = call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_A}});
    EXPECT_EQ(r.status, 502);
    EXPECT_THAT(error_of(r), ::testing::StartsWith("Telegram injoignable : "));
    // The token is checked with Telegram before it is written, so a failed check leaves the file
    // byte for byte as it was.
    EXPECT_EQ(secrets(), before);
    EXPECT_TRUE(running().empty());
}

TEST_F(ApiTelegram, RemovalByEmptyTokenAndDelete) {
    start();
    // Three spaces trim to the empty token, which asks for removal. With no bot to remove this is
    // still a success, and the body says that nothing was done.
    auto none = call("PUT", "/agents/alpha/telegram", Json{{"token", "   "}});
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, (Json{{"removed", false}}));
    ASSERT_EQ(call("PUT", "/agents/alpha/telegram", Json{{"token", TOKEN_A}}).status, 200);
    auto removed = call("DELETE", "/agents/alpha/telegram");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, (Json{{"removed", true}}));
    // value() unwraps the outcome of reading the file, and the optional inside it is empty: the
    // read worked and no token is stored.
    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), std::nullopt);
    EXPECT_TRUE(running().empty());
    // The agent's existence is checked even for a removal, whereas an existing agent without a bot
    // gets 200.
    EXPECT_EQ(call("DELETE", "/agents/ghost/telegram").status, 404);
}

TEST_F(ApiTelegram, SharedTokenRunsOnlyTheFirstAgentsBot) {
    // Gamma has to exist, otherwise its unreadable token would be reported as that of an absent
    // agent, which is ghost's case.
    ASSERT_TRUE(store::create(home_, {"Gamma", "", std::nullopt, std::nullopt}));
    // Four entries, one bot: beta shares alpha's token, gamma's has the wrong form, ghost has no
    // agent. Alpha is the one kept although beta is listed ahead of it here.
    write_secrets(Json{{"bots", {{"beta", TOKEN_A}, {"alpha", TOKEN_A}, {"gamma", "not-a-token"}, {"ghost", TOKEN_C}}}});
    test_support::LogCapture logs;
    start();
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    // The message names both the agent left without a bot and the one that keeps the token. The
    // count of one shows that alpha gets no such line in return.
    EXPECT_EQ(logs.count("telegram: même jeton que pour un autre agent — bot non démarré agent=\"beta\" first=\"alpha\""),
              1u);
    EXPECT_EQ(logs.count("telegram: jeton illisible dans secrets.json — bot non démarré agent=\"gamma\""), 1u);
    EXPECT_EQ(logs.count("telegram: jeton d'un agent absent — ignoré agent=\"ghost\""), 1u);
    // The total counts the bots really started, not the four entries of the file.
    EXPECT_EQ(logs.count("telegram: passerelle démarrée bots=1"), 1u);
}

TEST_F(ApiTelegram, CheckGivesTheHintsInOrder) {
    // Written before the launch, so both bots start from the file without going through the
    // registration route.
    write_secrets(Json{{"bots", {{"alpha", TOKEN_A}, {"beta", TOKEN_B}}}});
    start();
    auto r = call("GET", "/telegram/check");
    ASSERT_EQ(r.status, 200);
    // Array equality takes the order into account: the missing group comes before the optional
    // advice.
    EXPECT_EQ(r.body["hints"], Json::array({NO_GROUP_HINT, BOT_TO_BOT_HINT}));
    EXPECT_TRUE(r.body["group_chat_id"].is_null());
    ASSERT_EQ(r.body["bots"].size(), 2u);
    // With no group set there is no membership to look up, so member_status is null and no
    // administrator hint appears. The privacy setting alone makes ok false.
    EXPECT_EQ(r.body["bots"][0], Json::parse(R"({"agent":"alpha","hints":[")" + PRIVACY_HINT +
                                              R"("],"is_admin":false,"member_status":null,"ok":false,)"
                                              R"("privacy_off":false,"status":"démarrage","username":"alpha_bot"})"));
    EXPECT_EQ(r.body["bots"][1]["hints"], Json::array());
    // Beta is ok although no group is configured: that lack is reported once in the general hints
    // and not held against a bot.
    EXPECT_EQ(r.body["bots"][1]["ok"], true);

    // A group where the bots are plain members; a token Telegram now refuses.
    ASSERT_EQ(call("PUT", "/telegram", Json{{"group_chat_id", -100}}).status, 200);
    botapi->fail_next(TOKEN_A, "getMe", fakes::Fault::api(401, "Unauthorized"));
    r = call("GET", "/telegram/check");
    EXPECT_EQ(r.body["hints"], Json::array({BOT_TO_BOT_HINT}));
    // The failed getMe is alpha's only hint now. The privacy and administrator hints are not added
    // beside it.
    EXPECT_EQ(r.body["bots"][0]["hints"],
              Json::array({"jeton refusé ou Telegram injoignable : telegram 401 : Unauthorized"}));
    // The check reports what Telegram answers at that moment, so the name that was known a few
    // lines above is not reused.
    EXPECT_TRUE(r.body["bots"][0]["username"].is_null());
    // Beta's privacy setting still passes, but with a group set its plain membership now counts
    // against it.
    EXPECT_EQ(r.body["bots"][1]["hints"], Json::array({ADMIN_HINT}));
    EXPECT_EQ(r.body["bots"][1]["member_status"], "member");
}

TEST_F(ApiTelegram, SettingsChecksAndUpdates) {
    start();
    struct Case {
        Json body;
        std::string error;
    };
    Json hundred_one = Json::array();
    // The ids repeat from 1 to 50: i = 0 gives 1, i = 49 gives 50, i = 50 gives 1 again. The list
    // has 101 entries but just 50 distinct accounts, so its refusal shows that the limit applies
    // to the list as sent, before duplicates are merged.
    for (int i = 0; i < 101; ++i) hundred_one.push_back(Json{{"id", 1 + i % 50}});
    // Edges worth noting: -1.0 is refused because a group id must be an integer, "@abcd" because
    // four characters remain without the @, "ab-cde" for its hyphen. Owner 7 is well formed but
    // absent from the allowed accounts.
    const Case refused[] = {
        {Json{{"group_chat_id", 0}}, "group_chat_id : identifiant de groupe (entier négatif) ou null"},
        {Json{{"group_chat_id", -1.0}}, "group_chat_id : identifiant de groupe (entier négatif) ou null"},
        {Json{{"group_chat_id", "-5"}}, "group_chat_id : identifiant de groupe (entier négatif) ou null"},
        {Json::parse(R"({"allowed_users": [{"username": "someone"}]})"), "allowed_users : missing field `id`"},
        {Json{{"allowed_users", hundred_one}}, "allowed_users : 100 comptes au plus"},
        {Json::parse(R"({"allowed_users": [{"id": 0}]})"), "allowed_users : id de compte Telegram (entier positif)"},
        {Json::parse(R"({"allowed_users": [{"id": 1, "username": "@abcd"}]})"),
         "allowed_users : username Telegram invalide (5 à 32 caractères : lettres, chiffres, _)"},
        {Json::parse(R"({"allowed_users": [{"id": 1, "username": "ab-cde"}]})"),
         "allowed_users : username Telegram invalide (5 à 32 caractères : lettres, chiffres, _)"},
        {Json{{"owner_user_id", -3}}, "owner_user_id : id de compte Telegram (entier positif) ou null"},
        {Json{{"owner_user_id", 7}}, "owner_user_id : ce compte n'est pas autorisé"},
    };
    for (const Case& c : refused) {
        auto r = call("PUT", "/telegram", c.body);
        EXPECT_EQ(r.status, 422) << c.body.dump();
        EXPECT_EQ(error_of(r), c.error) << c.body.dump();
    }
    // The settings file may be missing, or exist without a telegram section. The existence test
    // comes first so that a missing file is not read.
    EXPECT_FALSE(fs::exists(home_.root / "settings.json") && slurp(home_.root / "settings.json").find("telegram") !=
                                                                  std::string::npos);

    // Owner and list arrive together, so the owner is checked against the new list and not against
    // the empty one stored until now.
    auto r = call("PUT", "/telegram", Json::parse(R"({"group_chat_id": -100, "owner_user_id": 7,
        "allowed_users": [{"id": 7, "username": "first"}, {"id": 8, "username": "@owner_two"}, {"id": 7, "username": "later"}]})"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // Id 7 is given twice: the later entry wins and keeps its own place, so 8 now comes first. The
    // @ before owner_two is dropped.
    EXPECT_EQ(r.body["allowed_users"], Json::parse(R"([{"id":8,"username":"owner_two"},{"id":7,"username":"later"}])"));
    EXPECT_EQ(r.body["owner_user_id"], 7);
    EXPECT_EQ(r.body["group_chat_id"], -100);
    // Reloaded from disk, to show that the answer was not just an echo of the request.
    EXPECT_EQ(cfg::load_settings(home_).value().owner_user_id, 7);

    // A new list without the owner clears it; an empty body keeps the rest.
    r = call("PUT", "/telegram", Json::parse(R"({"allowed_users": [{"id": 8}]})"));
    EXPECT_TRUE(r.body["owner_user_id"].is_null());
    r = call("PUT", "/telegram", Json::object());
    EXPECT_EQ(r.body["group_chat_id"], -100);
    // An explicit null clears the group, while the missing key of the call before left it alone.
    r = call("PUT", "/telegram", Json{{"group_chat_id", nullptr}});
    EXPECT_TRUE(r.body["group_chat_id"].is_null());
}

TEST_F(ApiTelegram, PendingAccountsAllowedOrDeniedOnce) {
    // The accounts are put in the file before the launch. Id 9 is already blocked without being
    // pending, which one of the cases below needs.
    std::ofstream(home_.root / "settings.json") << Json::parse(R"({"telegram": {"pending_users": [
        {"id": 41, "username": "asker", "first_name": "A", "first_seen_ms": 5},
        {"id": 42, "username": null, "first_name": null, "first_seen_ms": 6}], "blocked_users": [9]}})").dump();
    start();
    EXPECT_EQ(call("GET", "/telegram").body["pending_users"].size(), 2u);
    struct Case {
        std::string url;
        int status;
        Json body;
    };
    // The rows run in order and depend on each other: the first 41 moves the account to the
    // allowed ones, so the second finds it there and answers "already". Likewise 42, once denied,
    // joins 9 among the blocked. 43 is a valid id nobody holds, x1 is no number, and "maybe"
    // matches no route.
    const Case cases[] = {
        {"/telegram/pending/41/allow", 200, Json::parse(R"({"allowed":{"id":41,"username":"asker"}})")},
        {"/telegram/pending/41/allow", 200, Json::parse(R"({"allowed":{"id":41,"username":"asker"},"already":true})")},
        {"/telegram/pending/42/deny", 200, Json{{"denied", 42}}},
        {"/telegram/pending/42/deny", 200, Json{{"denied", 42}, {"already", true}}},
        {"/telegram/pending/9/deny", 200, Json{{"denied", 9}, {"already", true}}},
        {"/telegram/pending/43/allow", 404, Json{{"error", "aucun compte en attente avec l'id 43"}}},
        {"/telegram/pending/x1/allow", 404, Json{{"error", "compte inconnu"}}},
        {"/telegram/pending/41/maybe", 404, Json{{"error", "route inconnue: /telegram/pending/41/maybe"}}},
    };
    for (const Case& c : cases) {
        auto r = call("POST", c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.body, c.body) << c.url;
    }
    auto settings = cfg::load_settings(home_).value();
    EXPECT_TRUE(settings.pending_users.empty());
    // Denying 42 twice adds it once, and the repeated denial of 9 adds nothing.
    EXPECT_EQ(settings.blocked_users, (std::vector<std::int64_t>{9, 42}));
}

TEST_F(ApiTelegram, HandoffCancelRestartsAValidParkedTokenOnly) {
    write_secrets(Json{{"bots", {{"alpha", TOKEN_A}}}});
    start();
    // Parks the token directly in the store, without the route, so the running bot is not stopped
    // by it. That is why stop_bot follows.
    ASSERT_EQ(cfg::handoff_begin_to(home_, "alpha", NOW, std::nullopt).value().kind, cfg::HandoffStart::Kind::Started);
    ASSERT_TRUE(daemon->gateway()->stop_bot("alpha"));
    auto view = call("GET", "/telegram").body;
    EXPECT_TRUE(view["bots"].empty());
    // The bot id is derived from the parked token, and the token itself is not shown. With no
    // destination given, "to" is null.
    EXPECT_EQ(view["handoffs"], Json::parse(R"([{"agent":"alpha","bot_id":111111,"since_ms":1700000000000,"to":null}])"));

    // Cancelling does two things, checked in turn: the bot runs again, and the token is back among
    // the stored ones.
    EXPECT_EQ(call("POST", "/agents/alpha/telegram/handoff/cancel").body, (Json{{"restored", true}}));
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), TOKEN_A);
    // The cancelled hand-over is no longer parked, so there is nothing left to confirm.
    auto again = call("POST", "/agents/alpha/telegram/handoff/confirm");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again), "aucune remise de bot en cours pour cet agent");

    // Parked tokens that must not run: a malformed one, and one another agent's bot uses.
    struct Case {
        std::string parked;
        std::string error;
    };
    const Case cases[] = {
        {"999:short", "jeton de bot invalide (forme attendue : 123456789:AA…, donné par @BotFather)"},
        {TOKEN_A, "ce bot sert déjà l'agent alpha"},
    };
    for (const Case& c : cases) {
        // The file is rewritten under the running daemon: alpha's bot goes on with the same token
        // while beta gets a parked one that cannot be put back.
        write_secrets(Json{{"bots", {{"alpha", TOKEN_A}}},
                           {"handoff_pending", {{"beta", {{"token", c.parked}, {"since_ms", NOW}}}}}});
        const std::string before = secrets();
        auto r = call("POST", "/agents/beta/telegram/handoff/cancel");
        // The request itself is in order and it is the stored token that cannot be started, hence
        // 500 and not 422.
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(error_of(r), c.error);
        // The parked token stays where it was after the failure, which leaves the confirmation
        // below something to end.
        EXPECT_EQ(secrets(), before);
        EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    }
    // Confirming does not look at the token, so the one parked in the last case, which could not
    // be restored, can still be dropped.
    EXPECT_EQ(call("POST", "/agents/beta/telegram/handoff/confirm").body, (Json{{"confirmed", true}}));
    EXPECT_EQ(call("POST", "/agents/beta/telegram/handoff/cancel").status, 404);
}

// Who may command an agent is the owner's alone: its bot, the bot's hand-over (which answers the
// token), the Chief and the teams. With the token alone, or a key of the caller's own, nothing
// changes and no token comes back; with the app's key each is done.
TEST_F(ApiTelegram, BotsHandOversAndTheChiefChangeOnlyWithTheAppsLaunchKey) {
    write_secrets(Json{{"bots", {{"alpha", TOKEN_A}}}});
    start();
    test_support::LogCapture logs;
    struct Case {
        const char* method;
        const char* url;
        Json body;
    };
    // The bodies are well formed, so a refusal can come only from the key. They cover both ways to
    // remove a bot, the empty token and DELETE.
    const Case cases[] = {
        {"PUT", "/agents/beta/telegram", {{"token", TOKEN_B}}},
        {"PUT", "/agents/alpha/telegram", {{"token", TOKEN_C}, {"replace", true}}},
        {"PUT", "/agents/alpha/telegram", {{"token", ""}}},
        {"DELETE", "/agents/alpha/telegram", Json::object()},
        {"POST", "/agents/alpha/telegram/handoff", {{"to", "vps/b1"}}},
        {"POST", "/agents/alpha/telegram/handoff/confirm", Json::object()},
        {"POST", "/agents/alpha/telegram/handoff/cancel", Json::object()},
        {"POST", "/chief/setup", {{"agent", "beta"}}},
        {"DELETE", "/chief", Json::object()},
        {"PUT", "/agents/beta/lead", {{"lead", true}}},
        {"PUT", "/agents/alpha/team", {{"lead", "beta"}}},
    };
    // Goes through the same entry as `call` but without as_app, so the request carries no key of
    // the app.
    auto bare = [&](const Case& c, const std::string& body) {
        auto r = api::guarded(*daemon, api::Req{c.method, c.url, body});
        return Answer{r.status, Json(r.body)};
    };
    // Gathers what the eleven calls could alter: the raw secrets, the two views, and the chief,
    // lead and team fields of both stored agents. One comparison then covers them together.
    auto state = [&] {
        Json agents = Json::object();
        for (const char* id : {"alpha", "beta"}) {
            const auto record = store::get(home_, id);
            agents[id] = {{"chief", record->chief}, {"lead", record->lead}, {"team", record->team.value_or("")}};
        }
        return Json{{"secrets", secrets()}, {"telegram", call("GET", "/telegram").body}, {"chief", call("GET", "/chief").body},
                    {"agents", agents}};
    };
    ASSERT_EQ(running(), std::vector<std::string>{"alpha"});
    const Json before = state();
    const std::string refused = "réservé au propriétaire (app)";
    // Lead and team read their body before they check the key, in their own words.
    auto own_words = [](const Case& c) { return std::string_view(c.url).ends_with("/lead") || std::string_view(c.url).ends_with("/team"); };
    // Runs the whole table with bodies made by body_of. When readable is false, the lead and team
    // routes must answer 400, since they parse before they check the key, and the 403 checks are
    // skipped for them.
    auto each_refused = [&](const std::function<std::string(const Case&)>& body_of, bool readable = true) {
        for (const auto& c : cases) {
            const auto r = bare(c, body_of(c));
            // Cuts off "111111:", seven characters, to look for the secret part alone. It stands
            // before the 400 branch so that those answers are searched too.
            EXPECT_EQ(r.body.dump().find(TOKEN_A.substr(7)), std::string::npos) << c.method << " " << c.url;
            if (!readable && own_words(c)) {
                EXPECT_EQ(r.status, 400) << c.method << " " << c.url << " " << r.body.dump();
                continue;
            }
            EXPECT_EQ(r.status, 403) << c.method << " " << c.url;
            EXPECT_EQ(error_of(r), refused) << c.method << " " << c.url;
        }
    };
    each_refused([](const Case& c) { return c.body.dump(); });
    // The app's key set: a body with a key of its own, or one that does not read, is refused alike.
    ASSERT_EQ(api::guarded(*daemon, api::Req{"POST", "/chief/owner-key", test_support::owner_key_offer().dump()}).status, 200);
    each_refused([](const Case& c) {
        // Works on a copy, so the shared table keeps its bodies without the forged key for the
        // next round.
        Json forged = c.body;
        forged["owner_key"] = std::string(64, 'x');
        return forged.dump();
    });
    each_refused([](const Case&) { return std::string("{pas du json"); }, false);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    // Three rounds of nine calls, 27 lines: of the eleven cases, lead and team log their refusals
    // in their own words.
    EXPECT_EQ(logs.count("api: changement réservé au propriétaire refusé : clé de lancement absente ou fausse"),
              3 * (std::size(cases) - 2));
    // Two and not three: in the round with the unreadable body these routes stop at 400 before
    // they reach the key.
    EXPECT_EQ(logs.count("[team] rôle de sous-chef refusé : clé de lancement absente ou fausse"), 2u);
    EXPECT_EQ(logs.count("[team] lien refusé : clé de lancement absente ou fausse"), 2u);

    // The owner's own: `call` sends them as the app does, with its key.
    const auto handed = call("POST", "/agents/alpha/telegram/handoff", Json{{"to", "vps/b1"}});
    ASSERT_EQ(handed.status, 200) << handed.body.dump();
    // The hand-over is the one call here that answers the token in clear, which is why it belongs
    // among the owner's calls.
    EXPECT_EQ(handed.body["token"], TOKEN_A);
    EXPECT_EQ(call("POST", "/agents/alpha/telegram/handoff/cancel").body, (Json{{"restored", true}}));
    EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
    // The destination is optional. This second hand-over is confirmed, not cancelled, so alpha's
    // token is gone for good.
    ASSERT_EQ(call("POST", "/agents/alpha/telegram/handoff").status, 200);
    EXPECT_EQ(call("POST", "/agents/alpha/telegram/handoff/confirm").body, (Json{{"confirmed", true}}));
    EXPECT_EQ(cfg::bot_token(home_, "alpha").value(), std::nullopt);
    EXPECT_EQ(call("PUT", "/agents/beta/telegram", Json{{"token", TOKEN_B}}).status, 200);
    EXPECT_EQ(cfg::bot_token(home_, "beta").value(), TOKEN_B);
    EXPECT_EQ(call("DELETE", "/agents/beta/telegram").body, (Json{{"removed", true}}));
    ASSERT_EQ(call("POST", "/chief/setup", Json{{"agent", "beta"}}).status, 200);
    EXPECT_EQ(call("GET", "/chief").body["agent"], "beta");
    EXPECT_EQ(call("DELETE", "/chief").body, (Json{{"agent", nullptr}}));
    EXPECT_FALSE(store::get(home_, "beta")->chief);
}

TEST(PublicBotId, TextBeforeTheColon) {
    // The whole text before the colon must read as a signed 64-bit number: "+5:x" gives 5, but
    // "12a:x" and "+-1:x" give nothing. Neither does a missing colon, an empty prefix, or twenty
    // nines, which overflow.
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"123:abc", 123}, {"+5:x", 5}, {"-7:x", -7}, {"123", std::nullopt}, {":abc", std::nullopt},
        {"12a:x", std::nullopt}, {"+-1:x", std::nullopt}, {"99999999999999999999:x", std::nullopt},
    };
    for (const auto& [token, id] : cases) EXPECT_EQ(telegram::public_bot_id(token), id) << token;
}

} // namespace
