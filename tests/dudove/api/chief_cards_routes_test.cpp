// The Chief's request cards, host cards and hosts, relaunch asks and looks through the route table
// of a real daemon, the owner's Telegram lines reaching the loopback Bot API stand-in.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "owner_key.hpp"
#include "api/routes.hpp"
#include "botapi.hpp"
#include "chief/cards.hpp"
#include "chief/hostcards.hpp"
#include "chief/retries.hpp"
#include "common/clock.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "gateway/gateway.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "telegram_daemon.hpp"

namespace {

using namespace dudove;
using namespace std::chrono_literals;
using common::json::Json;
namespace fs = std::filesystem;

// Checks what the Chief's card, host, relaunch and look routes answer, store and tell the owner,
// using a real daemon in process and a fake Bot API. Each test calls start() itself, because one
// of them needs a machine without a Chief, and then sends requests through call() or, for
// decisions, approve(). Replies are mostly compared as compact JSON text, which also fixes the
// order of the keys. Several tests overwrite a state file to seed it or damage it; this works
// while the daemon runs because the routes read the file on each request.
constexpr std::int64_t OWNER = 111;
// The manual clock starts here and moves only when a test sets it, so stored times can be compared
// exactly.
constexpr std::int64_t T0 = 1'700'000'000'000;

class ChiefCardsRoutes : public store_test::HomeFixture {
protected:
    // Leaves the daemon unstarted: start() needs the running fake for its address and bot tokens,
    // and each test chooses whether there is a Chief.
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        botapi = test_support::start_botapi();
        ASSERT_TRUE(botapi);
        test_support::scripted_claude(dir_ / "claude-config");
    }
    // The daemon stops first, while the fake Bot API and the home directory it uses still exist.
    void TearDown() override {
        daemon.reset();
        botapi.reset();
        test_support::end_scripted_claude();
        HomeFixture::TearDown();
    }

    // "Chef" (the Chief when `with_chief`) has the only bot; "Bob" is a plain agent.
    void start(bool with_chief = true) {
        ids = test_support::agents_with_bots(home_, *botapi, {"Chef"}, [&](std::size_t, store::AgentConfig& c) {
            c.chief = with_chief;
        });
        // Bob exists so that refusals can tell a known agent without rights from an unknown name.
        auto bob = store::create(home_, {"Bob", "", std::nullopt, std::nullopt});
        ASSERT_TRUE(bob);
        test_support::write_telegram(home_.root / "settings.json",
                                     {{"allowed_users", Json::array({{{"id", OWNER}, {"username", "u1"}}})},
                                      {"owner_user_id", OWNER}});
        auto ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // Set before the context is moved into the daemon, as the fixture keeps no handle on it
        // afterwards.
        ctx->clock = &clock;
        api::Timing timing;
        // An hour each, so no periodic work adds messages or file changes to those a test counts.
        for (auto* t : {&timing.quota_first, &timing.quota_period, &timing.first_deadline, &timing.sweep_every,
                        &timing.team_every, &timing.scheduler_every, &timing.quota_wait, &timing.flush_every})
            *t = 3'600'000ms;
        daemon = api::Daemon::with_telegram(std::move(ctx), telegram::TgEnv::with_base(botapi->base_url()), timing);
        // Names under "public." resolve to public addresses only; nothing else resolves.
        daemon->set_host_check([](std::string_view host) { return host.starts_with("public."); });
    }

    // as_app prepares the request for this daemon before the handler gets it. That alone does not
    // allow a decision, which also needs the owner's key in the body.
    api::Reply call(std::string method, std::string url, const Json& body = Json::object()) {
        return api::guarded(*daemon, test_support::as_app(*daemon, api::Req{std::move(method), std::move(url), common::json::compact(body)}));
    }
    // The owner's decision in the app: with the launch key it presented first.
    api::Reply approve(Json body) {
        // Presents the key on every call, which is harmless when repeated. Its reply is ignored,
        // since a rejected key would show up in the decision's own status.
        call("POST", "/chief/owner-key", {{"key", OWNER_KEY}});
        body["owner_key"] = OWNER_KEY;
        return call("POST", "/chief/approve", body);
    }
    inline static const std::string OWNER_KEY = std::string(64, 'k');
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string()); }
    static std::string compact(const api::Reply& r) { return common::json::compact(r.body); }
    // A missing file gives a marker text, so it cannot be mistaken for an empty one.
    std::string bytes(std::string_view name) const {
        return common::file::read(home_.root / name).value_or("<absent>");
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // next request sees the full text.
    void put(std::string_view name, std::string_view text) const { std::ofstream(home_.root / name) << text; }
    // The texts the owner got from the Chief's bot, once `count` of them arrived.
    std::vector<std::string> owner_texts(std::size_t count) const {
        // Messages may arrive after the reply, so this waits for the count first. It then returns
        // everything received since the start, in order, which can be more than count.
        EXPECT_TRUE(botapi->wait_requests("sendMessage", count, 20s));
        std::vector<std::string> out;
        for (const auto& r : botapi->requests("sendMessage")) {
            EXPECT_EQ(r.json.value("chat_id", Json()).dump(), std::to_string(OWNER));
            out.push_back(r.json.value("text", ""));
        }
        return out;
    }
    // Reads the stored configuration, not a reply, so it shows what was really saved.
    std::vector<std::string> executor_hosts() const { return store::get(home_, "chef").value().pass_hosts; }

    common::ManualClock clock{T0};
    std::unique_ptr<fakes::FakeBotApi> botapi;
    std::shared_ptr<api::Daemon> daemon;
    std::vector<std::string> ids;
};

TEST_F(ChiefCardsRoutes, ARequestCardGoesToTheOwnerOnceAndItsDecisionIsCarried) {
    start();
    // The machine is checked before the id, and a value of the wrong type counts as missing. An
    // array body has neither field and gets the machine error.
    for (const auto& [body, error] : std::vector<std::pair<Json, std::string>>{
             {{{"id", "r1"}}, "machine requise"}, {{{"machine", 2}, {"id", "r1"}}, "machine requise"},
             {{{"machine", "m2"}}, "id requis"}, {Json::array(), "machine requise"}}) {
        auto r = call("POST", "/chief/cards", body);
        EXPECT_EQ(r.status, 422) << body.dump();
        EXPECT_EQ(error_of(r), error);
    }
    // The text has outer spaces and a Windows line ending to exercise the clean-up, and the second
    // file has no hash.
    const Json request = {{"machine", "m2"},
                          {"id", "r1"},
                          {"type", "rendu"},
                          {"besoin", "  faire\r\n  x "},
                          {"raison", "démo"},
                          {"demandeur_nom", "Bob"},
                          {"fichiers", Json::array({{{"sha256", "aa"}}, Json::object(), {{"sha256", "bb"}}})}};
    auto posted = call("POST", "/chief/cards", request);
    ASSERT_EQ(posted.status, 200) << compact(posted);
    const std::string card = posted.body.value("card", "");
    EXPECT_EQ(compact(posted), R"({"card":")" + card + R"(","sent":true})");
    auto stored = chief::mail::read_cards(home_);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // printf 'rendu\0faire\n  x\0aa,bb' | sha256sum
    EXPECT_EQ((*stored)[0].fp, "74d4ffbc1a041e543aa845007230250656bcddb2df7951713fa6d1c555f268b0");
    EXPECT_EQ((*stored)[0].at_ms, T0);
    const auto texts = owner_texts(1);
    // Each line of the need gets its own bar, so the requester's text cannot pass for the
    // message's own wording. The count says three files because it includes the one without a
    // hash.
    EXPECT_EQ(texts[0], "🛠 Demande de Bob (rendu), à toi de décider\n│ faire\n│   x\n\nRaison :\n│ démo\n\n3 fichier(s)");
    EXPECT_EQ(botapi->requests("sendMessage")[0].json["reply_markup"]["inline_keyboard"][0][0]["callback_data"],
              "ct:" + card + ":y");

    // The same content again is not sent again.
    auto again = call("POST", "/chief/cards", request);
    // The same card id comes back, so a requester may repeat its post without bothering the owner
    // twice.
    EXPECT_EQ(compact(again), R"({"card":")" + card + R"(","sent":false})");

    EXPECT_EQ(error_of(approve({{"machine", "m2"}, {"id", "r1"}, {"accept", "oui"}})),
              "accept : vrai ou faux");
    // The token alone, any process of the owner's may read it: no decision.
    Json bare = request;
    bare["accept"] = true;
    EXPECT_EQ(call("POST", "/chief/approve", bare).status, 403);
    // The card exists but is undecided; this route lists only decisions waiting to be carried out.
    EXPECT_EQ(compact(call("GET", "/chief/cards")), "[]");
    // Same machine and id but another need, so the fingerprint no longer matches the card.
    // Accepting would approve a text the owner was not shown.
    Json changed = request;
    changed["besoin"] = "autre chose";
    changed["accept"] = true;
    // Created just before the refusal so that the count covers that call alone.
    test_support::LogCapture logs;
    auto refused = approve(changed);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(refused), "le texte a changé");
    EXPECT_EQ(logs.count("chief: décision refusée, le texte a changé"), 1u);
    EXPECT_EQ(compact(call("GET", "/chief/cards")), "[]");

    Json accept = request;
    accept["accept"] = true;
    EXPECT_EQ(compact(approve(accept)), R"({"card":")" + card + R"(","done":true})");
    // Deciding again is not an error here, unlike for actions: the reply just says that nothing
    // was done.
    EXPECT_EQ(compact(approve(accept)), R"({"card":")" + card + R"(","done":false})");
    EXPECT_EQ(compact(call("GET", "/chief/cards")),
              R"([{"accept":true,"card":")" + card + R"(","id":"r1","machine":"m2"}])");
    // Acknowledges that the decision was carried, which takes it off the list.
    EXPECT_EQ(compact(call("POST", "/chief/cards/" + card + "/done")), R"({"ok":true})");
    EXPECT_EQ(compact(call("GET", "/chief/cards")), "[]");
    // The approval also leaves a proof tied to the machine, the id and the fingerprint. It can
    // still be taken after the card is done.
    EXPECT_TRUE(chief::mail::take_proof(home_, "m2", "r1", (*stored)[0].fp));

    // An app decision on a request that never had a card makes one and decides it at once.
    auto fresh = approve({{"machine", "m3"}, {"id", "r9"}, {"accept", false}});
    ASSERT_EQ(fresh.status, 200) << compact(fresh);
    EXPECT_EQ(fresh.body.value("done", false), true);
}

TEST_F(ChiefCardsRoutes, TheTwentyFirstCardOfAMachineInADayIsRefusedAndAnUnreadableFileAnswers500) {
    start();
    // Twenty different ids fill the quota, one millisecond apart, so that the oldest card can
    // leave the window alone.
    for (int i = 0; i < 20; ++i) {
        clock.set_ms(T0 + i);
        ASSERT_EQ(call("POST", "/chief/cards", {{"machine", "m2"}, {"id", "r" + std::to_string(i)}}).status, 200) << i;
    }
    const std::string before = bytes(chief::mail::CARDS_FILE);
    test_support::LogCapture logs;
    auto capped = call("POST", "/chief/cards", {{"machine", "m2"}, {"id", "r20"}});
    EXPECT_EQ(capped.status, 429);
    EXPECT_EQ(error_of(capped), "trop de cartes pour cette machine aujourd'hui");
    EXPECT_EQ(logs.count("chief: plafond de cartes atteint"), 1u);
    // The refused card left no trace in the file.
    EXPECT_EQ(bytes(chief::mail::CARDS_FILE), before);
    // This request already has a card, so it is found again and does not count against the full
    // quota.
    EXPECT_EQ(call("POST", "/chief/cards", {{"machine", "m2"}, {"id", "r5"}}).status, 200);
    // The card of T0 is now exactly one window old and no longer counts. The other 19 are younger,
    // from T0 + 1 to T0 + 19, which leaves room for one more.
    clock.set_ms(T0 + chief::mail::CARD_WINDOW_MS);
    EXPECT_EQ(call("POST", "/chief/cards", {{"machine", "m2"}, {"id", "r20"}}).status, 200);

    // Registered beforehand so that the approval below reaches the damaged file instead of
    // stopping at the key check.
    ASSERT_EQ(call("POST", "/chief/owner-key", {{"key", OWNER_KEY}}).status, 200);
    put(chief::mail::CARDS_FILE, "[");
    const std::string head = home::quoted(home_.root / chief::mail::CARDS_FILE) + " illisible : ";
    // The card id in the last row need not exist, since reading the file fails before any lookup.
    for (const auto& [method, url, body] : std::vector<std::tuple<std::string, std::string, Json>>{
             {"POST", "/chief/cards", {{"machine", "m2"}, {"id", "r1"}}},
             {"POST", "/chief/approve", {{"machine", "m2"}, {"id", "r1"}, {"accept", true}, {"owner_key", OWNER_KEY}}},
             {"GET", "/chief/cards", Json::object()},
             {"POST", "/chief/cards/abcd1234/done", Json::object()}}) {
        auto r = call(method, url, body);
        EXPECT_EQ(r.status, 500) << url;
        EXPECT_TRUE(error_of(r).starts_with(head)) << url << ": " << error_of(r);
    }
    // No route may replace the unreadable file, or the cards in it would be lost.
    EXPECT_EQ(bytes(chief::mail::CARDS_FILE), "[");
}

// Host requests are settled without a tap from the owner: acceptable names are added at once,
// others refused, and the owner gets a message for each.
TEST_F(ChiefCardsRoutes, AHostCardIsSettledAtOnceAndTheOwnerToldOfEachHost) {
    start();
    // Seeds a card that is still waiting, to show what a repost with the same machine and id does.
    put(chief::mail::HOSTCARDS_FILE,
        R"([{"card": "w0000001", "machine": "m2", "id": "r0", "hosts": ["public.b.com"], "etat": "attente"}])");
    // The machine and id alone find the card. The different host is ignored and not added, as the
    // executor's list below confirms.
    auto reused = call("POST", "/chief/hostcards", {{"machine", "m2"}, {"id", "r0"}, {"hosts", {"public.z.com"}}});
    EXPECT_EQ(compact(reused), R"({"card":"w0000001","sent":false})");

    // When no name is acceptable even in its written form, nothing is stored: the same id is
    // treated as new in the next call.
    auto none = call("POST", "/chief/hostcards", {{"machine", "m2"}, {"id", "r1"}, {"hosts", {"localhost", "10.0.0.1"}}});
    EXPECT_EQ(none.status, 422);
    EXPECT_EQ(error_of(none), "aucun hôte acceptable");

    // Both names are well formed, but only the first passes the host check set in start(). Letter
    // case and the spaces around the requester's name are cleaned up on the way.
    auto posted = call("POST", "/chief/hostcards", {{"machine", "m2"},
                                                    {"id", "r1"},
                                                    {"hosts", {"Public.A.com", "private.example.com"}},
                                                    {"demandeur_nom", "  Bob  "}});
    ASSERT_EQ(posted.status, 200) << compact(posted);
    const std::string card = posted.body.value("card", "");
    EXPECT_EQ(compact(posted), R"({"added":["public.a.com"],"auto":true,"card":")" + card +
                                   R"(","refused":["private.example.com"],"sent":false})");
    EXPECT_EQ(executor_hosts(), std::vector<std::string>{"public.a.com"});
    auto cards = call("GET", "/chief/hostcards");
    ASSERT_EQ(cards.status, 200);
    EXPECT_EQ(cards.body.size(), 2u);
    // A single refused host is enough for the state "refusee", even though the other one was
    // added. The card keeps both names, in lower case.
    EXPECT_EQ(cards.body[1].dump(), R"({"card":")" + card +
                                        R"(","machine":"m2","id":"r1","hosts":["public.a.com","private.example.com"],"etat":"refusee"})");
    EXPECT_EQ(owner_texts(2), (std::vector<std::string>{
                                  "ℹ️ Roduzad : public.a.com ajouté à la demande de Bob",
                                  "ℹ️ Roduzad : private.example.com refusé (adresse résolue locale, privée ou de "
                                  "métadonnées, ou nom introuvable) — demandé par Bob"}));
    auto journal = call("GET", "/chief/hosts-added");
    // The journal records additions only, so the refused host is absent.
    ASSERT_EQ(journal.body.size(), 1u);
    EXPECT_EQ(journal.body[0].value("host", ""), "public.a.com");
    EXPECT_EQ(journal.body[0].value("by", ""), "Bob");
}

TEST_F(ChiefCardsRoutes, TheOwnerSetsTheExecutorsHostsCheckedOneByOne) {
    start();
    // All 33 names would pass the host check, so only the limit of 32 can refuse this list.
    Json many = Json::array();
    for (int i = 0; i < 33; ++i) many.push_back("public.h" + std::to_string(i) + ".com");
    for (const auto& [hosts, error] : std::vector<std::pair<Json, std::string>>{
             {Json::array({"10.0.0.1"}), R"(hôte refusé : "10.0.0.1")"},
             {Json::array({"public.a.com", "nowhere.com"}), R"(hôte refusé : "nowhere.com")"},
             {many, "32 hôtes au plus"},
             {Json(), "hosts : liste attendue"}}) {
        // The null entry stands for a body with no hosts field at all.
        auto r = call("PUT", "/chief/hosts", hosts.is_null() ? Json::object() : Json{{"hosts", hosts}});
        EXPECT_EQ(r.status, 422) << hosts.dump();
        EXPECT_EQ(error_of(r), error);
    }
    // One bad name rejects the whole list: public.a.com was acceptable in the second row but was
    // not saved.
    EXPECT_TRUE(executor_hosts().empty());
    auto set = call("PUT", "/chief/hosts", {{"hosts", {" Public.A.com", "public.b.com"}}});
    EXPECT_EQ(compact(set), R"({"hosts":["public.a.com","public.b.com"]})");
    EXPECT_EQ(executor_hosts(), (std::vector<std::string>{"public.a.com", "public.b.com"}));
    // The call replaces the list, so leaving a host out removes it, and that removal is
    // remembered.
    ASSERT_EQ(call("PUT", "/chief/hosts", {{"hosts", {"public.b.com"}}}).status, 200);
    // What the owner took out is never added back on a request's say.
    auto asked = call("POST", "/chief/atelier-host-requests", {{"agent", "chef"}, {"hosts", {"public.a.com"}}});
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(compact(asked),
              R"j({"added":[],"already":[],"refused":[{"host":"public.a.com","why":"retiré par le propriétaire (à remettre dans la page Chef)"}]})j");
    auto journal = call("GET", "/chief/hosts-added");
    // The two entries come from the first list. Removing a host and refusing a request write
    // nothing to the journal.
    ASSERT_EQ(journal.body.size(), 2u);
    EXPECT_EQ(journal.body[0].value("by", ""), "le propriétaire");
}

// The agent named Chef exists here and has a bot, but lacks the Chief flag; the flag decides, not
// the name.
TEST_F(ChiefCardsRoutes, WithoutAChiefHostChangesAreRefusedWithConflict) {
    start(false);
    auto put_hosts = call("PUT", "/chief/hosts", {{"hosts", {"public.a.com"}}});
    EXPECT_EQ(put_hosts.status, 409);
    EXPECT_EQ(error_of(put_hosts), "pas de chef sur cette machine");
    // The host is acceptable, so the card is stored before the missing Chief stops it from being
    // settled.
    auto card = call("POST", "/chief/hostcards", {{"machine", "m2"}, {"id", "r1"}, {"hosts", {"public.a.com"}}});
    EXPECT_EQ(card.status, 409);
    EXPECT_EQ(error_of(card), "pas de chef sur cette machine");
    // The card waits, and a repost finds it.
    auto again = call("POST", "/chief/hostcards", {{"machine", "m2"}, {"id", "r1"}, {"hosts", {"public.a.com"}}});
    EXPECT_EQ(again.status, 200);
    // The default is true, so a reply without the field would fail the test.
    EXPECT_EQ(again.body.value("sent", true), false);
    EXPECT_FALSE(again.body.contains("auto"));
}

TEST_F(ChiefCardsRoutes, OnlyTheChiefAsksForHostsAndRelaunches) {
    start();
    // The rows follow the order of the checks: an agent must be given, then known, then be the
    // Chief, and only then are the other fields looked at. Entries that are not strings are
    // dropped, so a list of two numbers counts as empty and gives the same error as nine hosts.
    const struct {
        std::string url;
        Json body;
        int status;
        std::string error;
    } refusals[] = {
        {"/chief/atelier-host-requests", {{"hosts", {"public.a.com"}}}, 422, "agent requis"},
        {"/chief/atelier-host-requests", {{"agent", "nobody"}, {"hosts", {"public.a.com"}}}, 403, "agent inconnu"},
        {"/chief/atelier-host-requests", {{"agent", "bob"}, {"hosts", {"public.a.com"}}}, 403, "réservé au chef"},
        {"/chief/atelier-host-requests", {{"agent", "chef"}, {"hosts", "public.a.com"}}, 422, "hosts : liste attendue"},
        {"/chief/atelier-host-requests", {{"agent", "chef"}, {"hosts", {1, 2}}}, 422, "hosts : 1 à 8 hôtes"},
        {"/chief/atelier-host-requests",
         {{"agent", "chef"}, {"hosts", {"a.com", "b.com", "c.com", "d.com", "e.com", "f.com", "g.com", "h.com", "i.com"}}},
         422, "hosts : 1 à 8 hôtes"},
        {"/chief/retry-requests", {{"id", "r1"}}, 422, "agent requis"},
        {"/chief/retry-requests", {{"agent", "nobody"}, {"id", "r1"}}, 403, "agent inconnu"},
        {"/chief/retry-requests", {{"agent", "bob"}, {"id", "r1"}}, 403, "réservé au chef"},
        {"/chief/retry-requests", {{"agent", "chef"}, {"id", 5}}, 422, "id requis"},
        {"/chief/retry-requests", {{"agent", "chef"}, {"machine", "mac mini"}, {"id", "r1"}}, 422,
         "machine et id : identifiants attendus (lettres, chiffres, - et _)"},
    };
    test_support::LogCapture logs;
    for (const auto& c : refusals) {
        auto r = call("POST", c.url, c.body);
        EXPECT_EQ(r.status, c.status) << c.url << " " << c.body.dump();
        EXPECT_EQ(error_of(r), c.error) << c.url << " " << c.body.dump();
    }
    // Only the rows with Bob are logged this way; an unknown agent is refused without this line.
    EXPECT_EQ(logs.count("chief: demande d'hôte d'un agent qui n'est pas le chef — refusée"), 1u);
    EXPECT_EQ(logs.count("chief: relance demandée par un agent qui n'est pas le chef — refusée"), 1u);
    EXPECT_TRUE(executor_hosts().empty());
    EXPECT_EQ(bytes(chief::mail::RETRIES_FILE), "<absent>");

    // The number is dropped silently, while the written local name is reported as refused.
    // "public.a.com." with its final dot is the same host as the one before it, so it is added
    // once and not listed twice.
    auto asked = call("POST", "/chief/atelier-host-requests",
                      {{"agent", "chef"}, {"hosts", {"localhost", 3, "public.a.com", "public.a.com."}}});
    EXPECT_EQ(compact(asked),
              R"({"added":["public.a.com"],"already":[],"refused":[{"host":"localhost","why":"adresse écrite, joker, nom local ou de rebinding"}]})");
    // The first message announces the added host, and the second the refusal.
    EXPECT_EQ(owner_texts(2)[1], "ℹ️ Roduzad : localhost refusé (adresse écrite, joker, nom local ou de rebinding) — "
                                 "demandé par Chef");

    // An empty machine means the local one. The next call leaves the field out and gets the same
    // ask back, so both forms name the same request.
    auto n = call("POST", "/chief/retry-requests", {{"agent", "chef"}, {"machine", ""}, {"id", "r1"}});
    ASSERT_EQ(n.status, 200) << compact(n);
    const std::string ask = n.body.value("n", "");
    EXPECT_EQ(call("POST", "/chief/retry-requests", {{"agent", "chef"}, {"id", "r1"}}).body.value("n", ""), ask);
    EXPECT_EQ(compact(call("GET", "/chief/retry-requests")),
              R"([{"n":")" + ask + R"(","machine":"local","id":"r1","by":"Chef","ms":)" + std::to_string(T0) + "}]");
    EXPECT_EQ(compact(call("DELETE", "/chief/retry-requests/" + ask)), R"({"gone":true})");
    // Deleting again is not an error; the flag tells whether this call removed something.
    EXPECT_EQ(compact(call("DELETE", "/chief/retry-requests/" + ask)), R"({"gone":false})");
    // Both routes must report the damaged file. The delete fails while reading it, so the unknown
    // id does not matter.
    put(chief::mail::RETRIES_FILE, "{");
    for (const auto& [method, url] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/chief/retry-requests"}, {"DELETE", "/chief/retry-requests/x"}}) {
        auto r = call(method, url);
        EXPECT_EQ(r.status, 500) << method;
        EXPECT_TRUE(error_of(r).find(" illisible : ") != std::string::npos) << error_of(r);
    }
}

TEST_F(ChiefCardsRoutes, LooksRunTheirFixedCommandOnly) {
    start();
    // The accepted word is "memoire" without an accent, so the accented form is refused whether it
    // is percent-encoded or raw.
    for (const std::string kind : {"cpu", "m%C3%A9moire", "mémoire"}) {
        auto r = call("GET", "/chief/look/" + kind);
        EXPECT_EQ(r.status, 422) << kind;
        EXPECT_EQ(error_of(r), "regard : disque, processus, memoire, services");
    }
    auto disk = call("GET", "/chief/look/disque");
    ASSERT_EQ(disk.status, 200) << compact(disk);
    // The command really runs on the test machine, so only the first word of its output can be
    // checked.
    EXPECT_TRUE(disk.body.value("text", "").starts_with("Filesystem"));
    auto services = call("GET", "/chief/look/services");
    EXPECT_EQ(services.status, 200) << compact(services);
    // What this look returns depends on the machine, so the test asks only for success and a text.
    EXPECT_TRUE(services.body["text"].is_string());
}

} // namespace
