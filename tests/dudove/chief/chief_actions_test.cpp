// Actions on a board: the argument checks, the owner's rule, posting, the watcher's extra gate,
// hand-backs, the sweep and the owner's list, and the owner's card with its Telegram pieces.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "chief/board.hpp"
#include "chief/mail.hpp"
#include "chief/trust.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "store/team.hpp"
#include "store_fixture.hpp"

// Named: the test sources of a layer are compiled together.
namespace actions_test {

using namespace dudove;
using namespace chief::actions;
using common::json::Json;
namespace fs = std::filesystem;

constexpr std::int64_t NOW = 1'700'000'000'000;
const std::string SHA(64, 'a');

std::string refusal(const std::expected<Checked, common::Error>& checked) {
    return checked ? "" : checked.error().text;
}

Json action(std::string kind, Json args) { return Json{{"kind", std::move(kind)}, {"args", std::move(args)}}; }

TEST(ChiefActionCheck, EachKindTakesOnlyItsArgumentsWithinTheirLimits) {
    const std::string name128(128, 'n');
    struct Case {
        const char* name;
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {"args as an array, kind unknown too", Json{{"kind", "x"}, {"args", Json::array()}}, "args : objet attendu"},
        {"args as a string", action("sessions", "p"), "args : objet attendu"},
        {"unknown kind", action("send", Json::object()), "genre d'action inconnu"},
        {"refused keys in order", action("sessions", {{"zz", 1}, {"aa", 2}, {"projet", "p"}}),
         "clés refusées : aa, zz (permises : projet)"},
        {"seven refused keys: five shown",
         action("session_read", {{"g", 1}, {"f", 1}, {"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}}),
         "clés refusées : a, b, c, d, e (permises : session, n)"},
        {"a refused key cut to 32", action("sessions", {{std::string(40, 'k'), 1}}),
         "clés refusées : " + std::string(32, 'k') + " (permises : projet)"},
        {"n 0", action("session_read", {{"session", "ab-CD"}, {"n", 0}}), "n : 1 à 20"},
        {"n 21", action("session_read", {{"session", "ab-CD"}, {"n", 21}}), "n : 1 à 20"},
        {"n -1", action("session_read", {{"session", "ab-CD"}, {"n", -1}}), "n : 1 à 20"},
        {"n 2.5", action("session_read", {{"session", "ab-CD"}, {"n", 2.5}}), "n : 1 à 20"},
        {"n as text", action("session_read", {{"session", "ab-CD"}, {"n", "5"}}), "n : 1 à 20"},
        {"session with a space", action("session_read", {{"session", "ab cd"}}),
         "session : identifiant de session (chiffres hexadécimaux et tirets), 64 caractères au plus"},
        {"session with g", action("session_read", {{"session", "abg"}}),
         "session : identifiant de session (chiffres hexadécimaux et tirets), 64 caractères au plus"},
        {"session of 65", action("session_read", {{"session", std::string(65, 'a')}}),
         "session : identifiant de session (chiffres hexadécimaux et tirets), 64 caractères au plus"},
        {"session missing", action("session_read", Json::object()),
         "session : identifiant de session (chiffres hexadécimaux et tirets), 64 caractères au plus"},
        {"name of 128 and a space", action("agent_create", {{"nom", name128 + " "}}),
         "nom : nom (lettres, chiffres, espace, _ . -), 128 caractères au plus"},
        {"text missing", action("session_send", {{"session", "ab"}}), "text : texte requis"},
        {"optional text not a string", action("agent_create", {{"nom", "Neo"}, {"ame", 3}}), "ame : texte requis"},
        {"blank text", action("session_send", {{"session", "ab"}, {"text", " \n \n"}}), "text : texte vide"},
        {"8001 characters", action("session_send", {{"session", "ab"}, {"text", std::string(8001, 'x')}}),
         "text : 8000 caractères au plus"},
        {"zero width space", action("session_send", {{"session", "ab"}, {"text", "a\u200Bb"}}),
         "text : texte refusé : secret ou bloc illisible, reformule (caractère invisible)"},
        {"line separator", action("session_send", {{"session", "ab"}, {"text", "a\u2028b"}}),
         "text : texte refusé : secret ou bloc illisible, reformule (caractère invisible)"},
        {"byte order mark", action("session_send", {{"session", "ab"}, {"text", "\uFEFFab"}}),
         "text : texte refusé : secret ou bloc illisible, reformule (caractère invisible)"},
        {"a token the masking hides",
         action("session_send", {{"session", "ab"}, {"text", "clé ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ12"}}),
         "text : texte refusé : secret ou bloc illisible, reformule"},
        {"role on two lines", action("agent_create", {{"nom", "Neo"}, {"role", "a\nb"}, {"modele", "!"}}),
         "role : une seule ligne"},
        {"model with a space", action("agent_create", {{"nom", "Neo"}, {"modele", "opus 4"}}),
         "modele : modèle (lettres, chiffres, . _ - [ ]), 128 caractères au plus"},
        {"champ missing", action("agent_edit", {{"agent", "bob"}}), "champ requis"},
        {"Nom is unknown", action("agent_edit", {{"agent", "bob"}, {"champ", "Nom"}, {"valeur", "x"}}),
         "champ « Nom » inconnu : libres skills, consignes ; avec ton accord du propriétaire ame, memoire, nom, "
         "modele, effort ; jamais les jetons, hôtes permis, motifs libres, navigateur, chef, comptes ni la suppression"},
        {"CHIEF is never", action("agent_edit", {{"agent", "bob"}, {"champ", "CHIEF"}, {"valeur", "x"}}),
         "champ « CHIEF » jamais modifiable par le chef : libres skills, consignes ; avec ton accord du propriétaire "
         "ame, memoire, nom, modele, effort ; jamais les jetons, hôtes permis, motifs libres, navigateur, chef, "
         "comptes ni la suppression"},
        {"Bot_Token is never", action("agent_edit", {{"agent", "bob"}, {"champ", "Bot_Token"}, {"valeur", "x"}}),
         "champ « Bot_Token » jamais modifiable par le chef : libres skills, consignes ; avec ton accord du "
         "propriétaire ame, memoire, nom, modele, effort ; jamais les jetons, hôtes permis, motifs libres, "
         "navigateur, chef, comptes ni la suppression"},
        {"consignes on two lines", action("agent_edit", {{"agent", "bob"}, {"champ", "consignes"}, {"valeur", "a\nb"}}),
         "consignes : une seule ligne"},
        {"nom of 201", action("agent_edit", {{"agent", "bob"}, {"champ", "nom"}, {"valeur", std::string(201, 'x')}}),
         "valeur : 200 caractères au plus"},
        {"skill in capitals",
         action("agent_edit", {{"agent", "bob"}, {"champ", "skills"}, {"valeur", "# s"}, {"skill", "Revue"}}),
         "skill : minuscules, chiffres, tirets"},
        {"skills without skill", action("agent_edit", {{"agent", "bob"}, {"champ", "skills"}, {"valeur", "# s"}}),
         "skill : nom du skill requis pour le champ skills"},
        {"skill with another champ",
         action("agent_edit", {{"agent", "bob"}, {"champ", "nom"}, {"valeur", "Rob"}, {"skill", nullptr}}),
         "skill : seulement avec le champ skills"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kind = c.request["kind"];
        EXPECT_EQ(refusal(check(kind, c.request)), c.error);
    }
}

TEST(ChiefActionCheck, AcceptedArgumentsAreRebuiltNormalisedAndSorted) {
    struct Case {
        const char* name;
        Json request;
        std::string to, text;
        Json args;
    };
    const Case cases[] = {
        {"sessions without args", Json{{"kind", "sessions"}}, "*", "", {{"projet", nullptr}}},
        {"read without n", action("session_read", {{"session", "aB-9f"}}), "aB-9f", "", {{"n", 10}, {"session", "aB-9f"}}},
        {"read with n 20", action("session_read", {{"session", "ab"}, {"n", 20}}), "ab", "", {{"n", 20}, {"session", "ab"}}},
        {"send: CRLF and controls", action("session_send", {{"session", "ab"}, {"text", " a\r\nb\x01\u0085\uFE0F "}}),
         "ab", " a\nb\uFE0F ", {{"session", "ab"}}},
        {"send of 8000", action("session_send", {{"session", "ab"}, {"text", std::string(8000, 'x')}}), "ab",
         std::string(8000, 'x'), {{"session", "ab"}}},
        {"open, name trimmed", action("session_open", {{"projet", " Élan 2 "}, {"text", "go"}}), "Élan 2", "go",
         {{"projet", "Élan 2"}}},
        {"create", action("agent_create", {{"nom", "Nova"}, {"ame", "âme\nlongue"}, {"modele", "claude-[1m]"}}), "Nova",
         "âme\nlongue", {{"modele", "claude-[1m]"}, {"nom", "Nova"}, {"role", nullptr}}},
        {"edit ame on lines", action("agent_edit", {{"agent", "bob"}, {"champ", "ame"}, {"valeur", std::string(20000, 'a')}}),
         "bob", std::string(20000, 'a'), {{"agent", "bob"}, {"champ", "ame"}, {"skill", nullptr}}},
        {"edit a skill", action("agent_edit", {{"agent", "bob"}, {"champ", "skills"}, {"valeur", "# r"}, {"skill", "re-vue2"}}),
         "bob", "# r", {{"agent", "bob"}, {"champ", "skills"}, {"skill", "re-vue2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check(c.request["kind"].get<std::string>(), c.request);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->to, c.to);
        EXPECT_EQ(checked->text, c.text);
        EXPECT_EQ(checked->args, c.args);
    }
}

TEST(ChiefActionOwner, SessionReadsNeverWaitAndAMarkedSessionAlwaysElse) {
    const std::string MARKED = "session du Chef marquée (elle a lu un contenu extérieur)";
    struct Case {
        std::string kind, champ;
        std::optional<std::string> clean, marked;
    };
    const Case cases[] = {
        {"sessions", "", std::nullopt, std::nullopt},
        {"session_read", "", std::nullopt, std::nullopt},
        {"session_send", "", std::nullopt, MARKED},
        {"session_open", "", "ouverture d'une session", MARKED},
        {"agent_create", "", "création d'un agent", MARKED},
        {"agent_edit", "effort", "réglage sensible d'un agent", MARKED},
        {"agent_edit", "skills", std::nullopt, MARKED},
        {"agent_edit", "consignes", std::nullopt, MARKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.champ);
        const Json args = {{"champ", c.champ}};
        EXPECT_EQ(needs_owner(c.kind, args, false), c.clean);
        EXPECT_EQ(needs_owner(c.kind, args, true), c.marked);
    }
}

class ChiefActions : public store_test::HomeFixture {
protected:
    const Board chief = Board::chief();
    fs::path outbox() const { return chief.path(home_); }
    std::string file(const fs::path& p) const { return common::file::read(p).value_or("<absent>"); }
    std::vector<Out> board(const Board& b) {
        auto list = chief::mail::read_outs(b.path(home_));
        EXPECT_TRUE(list) << list.error();
        return list.value_or(std::vector<Out>{});
    }
    std::string error_of(const auto& result) { return result ? "" : result.error().text; }
    Posted posted(const Json& request, std::optional<std::string> why = {}, std::int64_t at = NOW) {
        auto p = post_on(chief, home_, request, std::move(why), std::nullopt, at);
        EXPECT_TRUE(p) << p.error();
        return p.value_or(Posted{});
    }
    std::vector<Json> inbox() {
        auto bytes = common::file::read(home_.root / "chief-inbox.json");
        if (!bytes) return {};
        return common::json::parse(*bytes)->get<std::vector<Json>>();
    }
};

TEST_F(ChiefActions, PostingAppendsAFullEntryAndStopsAtAHundred) {
    const Json create = Json{{"kind", "agent_create"}, {"args", {{"nom", "Nova"}}}, {"machine", "mac-2"}};
    auto first = posted(create, "création d'un agent");
    EXPECT_EQ(first.id.size(), 16u);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(first.gated);
    EXPECT_EQ(first.gated->gate->card.size(), 8u);
    EXPECT_EQ(first.gated->gate->accept, std::nullopt);
    EXPECT_EQ(first.gated->machine, "mac-2");
    EXPECT_EQ(summary(*first.gated), "créer l'agent « Nova » sur « mac-2 »");
    EXPECT_EQ(board(chief), std::vector<Out>{*first.gated});
    EXPECT_EQ(fs::status(outbox()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(error_of(post_on(chief, home_, Json{{"kind", "sessions"}, {"machine", std::string(65, 'm')}}, {}, {}, NOW)),
              "machine : identifiant de machine (lettres, chiffres, - _)");
    EXPECT_FALSE(posted(Json{{"kind", "sessions"}, {"machine", "local"}}).gated);
    for (int i = 2; i < 99; ++i) posted(Json{{"kind", "sessions"}});
    EXPECT_EQ(board(chief).size(), 99u);
    posted(Json{{"kind", "sessions"}}); // the hundredth
    const std::string before = file(outbox());
    auto full = post_on(chief, home_, Json{{"kind", "sessions"}}, {}, {}, NOW);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), common::Error::too_many("sortie pleine"));
    EXPECT_EQ(file(outbox()), before);

    // A lead's board is made in its team folder.
    const Board lead = Board::of_lead("lea");
    ASSERT_TRUE(post_on(lead, home_, Json{{"kind", "sessions"}}, {}, {}, NOW));
    EXPECT_EQ(board(lead).size(), 1u);
}

TEST_F(ChiefActions, TheChiefsMarkedSessionGatesEvenASend) {
    const Json send = action("session_send", {{"session", "ab"}, {"text", "salut"}});
    auto clean = post(home_, send, NOW);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->gated);
    ASSERT_TRUE(chief::trust::taint(home_, "test"));
    auto marked = post(home_, send, NOW);
    ASSERT_TRUE(marked && marked->gated);
    EXPECT_EQ(marked->gated->gate->why, "session du Chef marquée (elle a lu un contenu extérieur)");
    EXPECT_EQ(error_of(post(home_, action("send", Json::object()), NOW)), "genre d'action inconnu");
}

TEST_F(ChiefActions, TheWatchersReasonsStackOnANewCardEachTime) {
    const std::string id = posted(Json{{"kind", "sessions"}}).id;
    auto bypass = require(home_, id, "bypass", std::nullopt);
    ASSERT_TRUE(bypass && *bypass) << error_of(bypass);
    const Gate first = *(*bypass)->entry.gate;
    EXPECT_EQ(first.why, "la session visée tourne sans demande de permissions");
    EXPECT_EQ(first.codes, std::vector<std::string>{"bypass"});
    EXPECT_FALSE((*bypass)->replaced);

    auto again = require(home_, id, "bypass", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(error_of(require(home_, id, "skill_existant", std::nullopt)), "base_sha requis pour skill_existant");
    EXPECT_EQ(error_of(require(home_, id, "skill_existant", "ABC")), "base_sha : SHA-256 hexadécimal");
    EXPECT_EQ(error_of(require(home_, id, "autre", SHA)), "raison inconnue");

    const TgCard tg{111, 5, "carte"};
    ASSERT_TRUE(card_sent_on(chief, home_, first.card, tg));
    auto skill = require(home_, id, "skill_existant", SHA);
    ASSERT_TRUE(skill && *skill);
    const Gate second = *(*skill)->entry.gate;
    EXPECT_NE(second.card, first.card);
    EXPECT_EQ(second.why, "la session visée tourne sans demande de permissions ; remplace un skill existant");
    EXPECT_EQ(second.codes, (std::vector<std::string>{"bypass", "skill_existant"}));
    EXPECT_EQ(second.base_sha, SHA);
    EXPECT_EQ(second.tg, std::nullopt);
    EXPECT_EQ((*skill)->replaced, tg);
    EXPECT_EQ(board(chief)[0].gate, second);
    EXPECT_EQ(decide_on(chief, home_, first.card, true, NOW), Decided::Unknown);

    ASSERT_EQ(decide_on(chief, home_, second.card, false, NOW), Decided::Done);
    EXPECT_EQ(error_of(require(home_, id, "bypass", std::nullopt)), "action refusée par le propriétaire");
    const std::string free = posted(Json{{"kind", "sessions"}}).id;
    ASSERT_TRUE(take_on(chief, home_, free, NOW));
    EXPECT_EQ(error_of(require(home_, free, "bypass", std::nullopt)), "action déjà prise");
    ASSERT_TRUE(chief::mail::post(home_, Json{{"kind", "send"}, {"to", "bob"}}, false));
    EXPECT_EQ(error_of(require(home_, board(chief).back().id, "bypass", std::nullopt)), "action inconnue");
    EXPECT_EQ(error_of(require(home_, "nothing", "bypass", std::nullopt)), "action inconnue");
}

TEST_F(ChiefActions, ALeaseGoesBackFiveTimesAtMostAndNeverOnceDelivered) {
    const std::string id = posted(Json{{"kind", "sessions"}}).id;
    EXPECT_EQ(error_of(untake(home_, id, "")), "bail inconnu : seule la prise en cours se rend");
    for (std::uint32_t n = 1; n <= MAX_RELEASES; ++n) {
        auto taken = take_on(chief, home_, id, NOW);
        ASSERT_TRUE(taken);
        EXPECT_EQ(error_of(untake(home_, id, "x" + *taken->lease)), "bail inconnu : seule la prise en cours se rend");
        EXPECT_EQ(untake(home_, id, *taken->lease), n);
    }
    auto sixth = take_on(chief, home_, id, NOW);
    ASSERT_TRUE(sixth);
    const std::string before = file(outbox());
    EXPECT_EQ(untake(home_, id, *sixth->lease).error(), common::Error::too_many("5 reports au plus"));
    EXPECT_EQ(file(outbox()), before); // rewritten the same: still taken
    ASSERT_TRUE(delivered_on(chief, home_, id, *sixth->lease));
    EXPECT_EQ(error_of(untake(home_, id, *sixth->lease)), "action déjà remise : jamais rendue");
    EXPECT_EQ(error_of(untake(home_, "zz", "")), "action inconnue");
}

// Takers, posters and deciders meet only through the mail lock: one lease, no entry lost.
TEST_F(ChiefActions, ConcurrentTakersGetOneLeaseAndConcurrentPostsAllLand) {
    const std::string id = posted(Json{{"kind", "sessions"}}).id;
    std::atomic<int> leases{0}, posts{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                if (take_on(chief, home_, id, NOW)) ++leases;
                if (post_on(chief, home_, Json{{"kind", "sessions"}}, {}, {}, NOW)) ++posts;
            });
    }
    EXPECT_EQ(leases.load(), 1);
    EXPECT_EQ(posts.load(), 8);
    EXPECT_EQ(board(chief).size(), 9u);
}

// The outbox as the app fetches it: refused and old actions leave with one mail each to the Chief,
// the silent ones without; the open card of an undecided one is handed back to be closed.
TEST_F(ChiefActions, TheAppsListSweepsTheBoardAndMailsTheChief) {
    const std::int64_t old = NOW - LIFETIME_MS;
    ASSERT_TRUE(chief::mail::post(home_, Json{{"kind", "send"}, {"to", "bob"}, {"text", "salut"}}, false));
    const Posted refused = posted(Json{{"kind", "session_open"}, {"args", {{"projet", "p"}, {"text", "go"}}}}, "x", NOW);
    const Posted waiting = posted(Json{{"kind", "agent_create"}, {"args", {{"nom", "Nova"}}}}, "création d'un agent", old);
    const Posted accepted = posted(Json{{"kind", "session_open"}, {"args", {{"projet", "q"}, {"text", "go"}}}}, "y", NOW);
    const Posted free_old = posted(Json{{"kind", "sessions"}, {"machine", "m2"}}, {}, old);
    const Posted taken_old = posted(Json{{"kind", "sessions"}}, {}, old);
    const Posted delivered_old = posted(Json{{"kind", "sessions"}}, {}, old);
    const Posted taken_young = posted(Json{{"kind", "sessions"}}, {}, NOW);
    const Posted pending = posted(Json{{"kind", "agent_create"}, {"args", {{"nom", "Neo"}, {"role", "aide"}}}},
                                  "création d'un agent", NOW - 5);
    ASSERT_EQ(decide_on(chief, home_, refused.gated->gate->card, false, NOW), Decided::Done);
    ASSERT_EQ(decide_on(chief, home_, accepted.gated->gate->card, true, NOW), Decided::Done);
    ASSERT_TRUE(card_sent_on(chief, home_, waiting.gated->gate->card, TgCard{111, 9, "carte"}));
    ASSERT_TRUE(take_on(chief, home_, taken_old.id, NOW));
    ASSERT_TRUE(take_on(chief, home_, taken_young.id, NOW));
    auto lease = take_on(chief, home_, delivered_old.id, NOW);
    ASSERT_TRUE(lease && delivered_on(chief, home_, delivered_old.id, *lease->lease));

    auto listed_pending = pending_on(chief, home_, NOW);
    ASSERT_TRUE(listed_pending);
    EXPECT_EQ(*listed_pending, Json::array({Json{{"at_ms", NOW - 5},
                                                 {"card", pending.gated->gate->card},
                                                 {"expires_ms", NOW - 5 + LIFETIME_MS},
                                                 {"id", pending.id},
                                                 {"kind", "agent_create"},
                                                 {"machine", nullptr},
                                                 {"resume", "créer l'agent « Neo »"},
                                                 {"role", "aide"},
                                                 {"text", ""},
                                                 {"why", "création d'un agent"}}}));

    auto listed = for_app(home_, NOW);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> kept;
    for (const auto& e : listed->kept) kept.push_back(e.kind == "send" ? "mail" : e.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"mail", accepted.id}));
    ASSERT_EQ(listed->expired_cards.size(), 1u);
    EXPECT_EQ(listed->expired_cards[0].id, waiting.id);
    std::vector<std::string> left;
    for (const auto& e : board(chief)) left.push_back(e.kind == "send" ? "mail" : e.id);
    EXPECT_EQ(left, (std::vector<std::string>{"mail", accepted.id, taken_young.id, pending.id}));

    std::vector<std::string> mails;
    for (const Json& m : inbox()) {
        EXPECT_EQ(m["from"], "veilleur");
        mails.push_back(m["machine"].get<std::string>() + " " + m["text"].get<std::string>());
    }
    EXPECT_EQ(mails, (std::vector<std::string>{
                         "local action " + refused.id +
                             " (ouvrir une session dans le projet « p ») refusée par le propriétaire : rien n'a été fait",
                         "local action " + waiting.id +
                             " (créer l'agent « Nova ») expirée (24 h sans accord ni distribution) : rien n'a été fait",
                         "m2 action " + free_old.id +
                             " (lister les sessions) expirée (24 h sans accord ni distribution) : rien n'a été fait",
                         "local action " + taken_old.id +
                             " (lister les sessions) prise sans issue connue en 24 h (app fermée pendant l'action ?) : "
                             "vérifie avant de redemander : rien n'a été fait"}));

    // Nothing more to sweep: the board is not written again (a write is a rename: a new inode).
    struct stat before {};
    ASSERT_EQ(::stat(outbox().c_str(), &before), 0);
    auto again = sweep_on(chief, home_, NOW + 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    struct stat after {};
    ASSERT_EQ(::stat(outbox().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ChiefActions, AnUnreadableBoardFailsEverySweepAndStaysAsItIs) {
    std::ofstream(outbox()) << R"([{"id": "a", "id": "b", "kind": "sessions", "to": "*"}])";
    const std::string before = file(outbox());
    EXPECT_TRUE(error_of(for_app(home_, NOW)).starts_with(home::quoted(outbox()) + " illisible : "));
    EXPECT_TRUE(error_of(pending_on(chief, home_, NOW)).starts_with(home::quoted(outbox()) + " illisible : "));
    EXPECT_TRUE(error_of(card_sent_on(chief, home_, "c", TgCard{})).starts_with(home::quoted(outbox())));
    EXPECT_EQ(file(outbox()), before);
}

TEST(ChiefActionCard, TheCardNamesWhoWantsWhatAndWhy) {
    Out create;
    create.kind = "agent_create";
    create.to = "Nova";
    create.text = "Tu aides.\nToujours.";
    create.args = Json{{"modele", "opus@[1m]"}, {"nom", "Nova"}, {"role", "aide"}};
    create.gate = new_gate("création d'un agent");
    EXPECT_EQ(card_text_on(Board::chief(), create),
              "🧭 Le Chef veut créer l'agent « Nova »\n│ Tu aides.\n│ Toujours.\n\nRôle :\n│ aide\nModèle : opus1m\n\n"
              "Accord demandé : création d'un agent. Valable 24 h, une seule fois.");
    Out list;
    list.kind = "sessions";
    list.to = "*";
    EXPECT_EQ(card_text_on(Board::of_lead("@[]"), list),
              "🧭 Le sous-chef « ? » veut lister les sessions\n\nAccord demandé : ?. Valable 24 h, une seule fois.");
    EXPECT_EQ(short_hash(""), "e3b0c442");
}

TEST(ChiefActionCard, LongCardsComeInPiecesOfWholeLinesAndCutLinesGoOnMarked) {
    namespace t = common::text;
    EXPECT_EQ(split_card("", 3500), std::vector<std::string>{""});
    EXPECT_EQ(split_card(std::string(3500, 'a'), 3500), std::vector<std::string>{std::string(3500, 'a')});
    // A budget of 16 for any limit up to 24.
    EXPECT_EQ(split_card(std::string(11, 'z'), 10),
              (std::vector<std::string>{"(1/1)\n" + std::string(11, 'z')}));

    // Lines that fit: 3492 units per piece, cut only between lines, each line with its line feed.
    std::string text;
    for (int i = 0; i < 50; ++i) text += std::string(99, 'a' + i % 26) + "\n";
    text.pop_back();
    auto pieces = split_card(text, 3500);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "(1/2)\n" + text.substr(0, 3400));
    EXPECT_EQ(pieces[1], "(2/2)\n" + text.substr(3400));

    // One line longer than a piece: cut on character boundaries, every continuation after "│ ".
    EXPECT_EQ(split_card("ab\n" + std::string(40, 'z'), 20),
              (std::vector<std::string>{"(1/3)\nab\n" + std::string(13, 'z'), "(2/3)\n│ " + std::string(14, 'z'),
                                        "(3/3)\n│ " + std::string(13, 'z')}));
    // An emoji counts two units: at most 8 in a piece of 16.
    std::string emoji;
    for (int i = 0; i < 20; ++i) emoji += "😀";
    auto cut = split_card(emoji, 20);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(t::scalar_count(cut[0]), 6u + 8u);
    EXPECT_EQ(cut[1], "(2/3)\n│ 😀😀😀😀😀😀😀");
}

} // namespace actions_test
