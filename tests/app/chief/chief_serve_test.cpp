// Serving one of the Chief's requests and its pass, through a scripted link: the calls in their
// order, the chunk offsets, the judgement of the pass and the texts written into the request.
#include <gtest/gtest.h>

#include "chief_support.hpp"
#include "common/crypto.hpp"
#include "log_capture.hpp"

namespace chief_serve_test {

namespace cw = app::chief::chief_watch;
using chief_test::Call;
using chief_test::Json;
using chief_test::reply;
using chief_test::Reply;
using chief_test::ScriptedLink;
using chief_test::unreachable;

// The id is also written out as "ab12" in many expected lines below, so a new value here would
// have to be changed there too.
const std::string ID = "ab12";
// Opens the expected note of a request closed as blocked; the reason follows it, then the part
// after "ce qu'il faut". The notice to the Chief carries the same reason without this prefix.
const std::string PAS_PU = "⚠️ pas pu : ";

// By default the request has no file, so a pass goes from its creation straight to its start with
// no copy between. Tests of the copy give their own list.
Json request_with(Json fichiers = Json::array()) {
    return {{"id", ID},          {"etat", "attente"}, {"type", "calcul"}, {"besoin", "additionne"},
            {"demandeur_nom", "Bob"}, {"fichiers", std::move(fichiers)}, {"hotes", Json::array({"api.example"})}};
}

// The shape of one piece of a file as both sides hand it out: base64 text, and whether it is the
// last piece. An empty text with eof true is how an empty file reads.
Json chunk(std::string data, bool eof) { return {{"data", std::move(data)}, {"eof", eof}}; }

// A link on which a pass on "local" for the request of "m2" goes through unless a test says otherwise.
ScriptedLink pass_link(Json view = {{"etat", "faite"}, {"note", "fait"}, {"sorties", Json::array()}}) {
    // The answers below are standing ones. A test that scripts the same method and path again
    // replaces them for its own link, and a last argument of true puts an answer in front that is
    // served once before the standing one.
    ScriptedLink l;
    l.machine_ids = {"local", "m2"};
    l.on("local", "POST", "/chief/jobs", reply(200, {{"ok", true}}));
    l.on("local", "POST", "/chief/jobs/" + ID + "/run", reply(202, {{"started", true}}));
    l.on("local", "GET", "/chief/jobs/" + ID, reply(200, std::move(view)));
    // The star stands for the file's index, so a test with several files need not script each
    // write. An exact path such as in/0 can still be given its own answer, as the refused write
    // below does.
    l.on("local", "PUT", "/chief/jobs/" + ID + "/in/*", reply(200, {{"ok", true}}));
    l.on("local", "DELETE", "/chief/jobs/" + ID, reply(200, {{"ok", true}}));
    l.on("m2", "POST", "/chief/tasks/" + ID + "/claim", reply(200, {{"id", ID}, {"etat", "en_cours"}}));
    // The state is worked out from what was sent, so tests that read it back in a notice also
    // check the two flags. The body must carry both keys, since a lookup in a const object does
    // not add a missing one.
    l.on("m2", "POST", "/chief/tasks/" + ID + "/finish", [](const Call& c) -> std::expected<Reply, common::Error> {
        // ok is looked at first: ok false with bloquee true gives "bloquee", and both false gives
        // "echouee".
        const bool ok = (*c.body)["ok"], blocked = (*c.body)["bloquee"];
        return Reply{200, {{"id", ID}, {"etat", ok ? "faite" : blocked ? "bloquee" : "echouee"}}};
    });
    l.on("local", "POST", "/chief/notices", reply(200, {{"new", true}}));
    return l;
}

// Calls the pass alone. Claiming, closing the pass with DELETE, finishing the request and telling
// the Chief belong to run_task and finish_with, so none of those calls is expected in the tests
// that go through here.
std::expected<cw::Outcome, cw::Failure> run(ScriptedLink& link, const Json& request = request_with()) {
    return cw::job(link, "m2", ID, request);
}

// Compares the whole path, so "/chief/jobs" does not match "/chief/jobs/ab12/run". The machine is
// not looked at.
Json only_body(const ScriptedLink& link, std::string_view method, std::string_view path) {
    std::vector<Call> found;
    for (const auto& c : link.calls)
        if (c.method == method && c.path == path) found.push_back(c);
    // EXPECT and not ASSERT, because gtest's fatal checks need a function returning void. After a
    // wrong count the helper still returns the first body, or null when there is no call or no
    // body, and the caller's own comparison then fails as well.
    EXPECT_EQ(found.size(), 1u) << method << " " << path;
    return found.empty() || !found[0].body ? Json() : *found[0].body;
}

// What the request was closed with on "m2".
Json finish_body(const ScriptedLink& link) { return only_body(link, "POST", "/chief/tasks/" + ID + "/finish"); }

// The notices told to the Chief, in order.
std::vector<Json> notices_of(const ScriptedLink& link) {
    std::vector<Json> out;
    // A notice sent without a body is kept as null, so the count and the order still match the
    // calls.
    for (const auto& c : link.calls)
        if (c.machine == "local" && c.method == "POST" && c.path == "/chief/notices") out.push_back(c.body.value_or(Json()));
    return out;
}

// Gives the number of lines when the line is absent, one past the last valid index, so a "comes
// before" check fails on a missing call too.
std::size_t position(const ScriptedLink& link, std::string_view line) {
    auto lines = link.lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Flattens a result into one text so that a table can compare it directly. A pass that goes
// through where a failure was expected shows up as "outcome" instead of being read as an error.
std::string other_text(const std::expected<cw::Outcome, cw::Failure>& r) {
    if (r) return "outcome";
    if (auto* o = std::get_if<cw::Other>(&r.error())) return o->text;
    return std::holds_alternative<cw::Changed>(r.error()) ? "changed" : "refused";
}

// --- the small rules ---

TEST(PassRules, HostShapedNamesAreLowerCaseDottedAndAtMost253Bytes) {
    // Three labels of 63 bytes, three dots and a last label of 61 make 189 + 3 + 61 = 253. Adding
    // one "b" gives 254, the first length refused.
    const std::string label(63, 'a');
    const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b'); // 253 bytes
    // The rule is about characters, a dot and the length, not about a host that could exist: "."
    // alone passes, and so does a numeric address, while "localhost" fails for want of a dot.
    // Capitals, underscores, a port and accented letters are refused.
    for (const auto& [host, shaped] : std::vector<std::pair<std::string, bool>>{
             {"api.example.com", true}, {"xn--bcher-kva.example", true}, {"1.2.3.4", true}, {".", true},
             {"localhost", false},      {"Api.example", false},           {"a_b.example", false},
             {"a.example:443", false},  {"", false},                      {longest, true},
             {longest + "b", false},    {"é.example", false}}) {
        EXPECT_EQ(cw::host_shape_ok(host), shaped) << host;
    }
}

// Two things must hold together: the status is 409, and the body is an object whose error speaks
// of a changed file or a wrong digest. The same text under 422, or as a bare string, does not
// count, and neither does a 409 for another reason.
TEST(PassRules, AChangedFileAnswerIsA409NamingTheChange) {
    for (const auto& [status, body, changed] : std::vector<std::tuple<std::uint16_t, Json, bool>>{
             {409, {{"error", "fichier changé depuis la demande"}}, true},
             {409, {{"error", "entrée : empreinte fausse (0)"}}, true},
             {409, {{"error", "seulement une tâche prise"}}, false},
             {422, {{"error", "fichier changé depuis la demande"}}, false},
             {409, Json("fichier changé depuis la demande"), false},
             {409, Json(), false}}) {
        EXPECT_EQ(cw::is_changed(Reply{status, body}), changed) << status << " " << body.dump();
    }
    // 299 and 300 are the two sides of the limit. A success gives back the body; anything else
    // becomes a failure made of the label and the status, with the body's own text left out.
    EXPECT_EQ(cw::ok(Reply{299, {{"a", 1}}}, "suivi").value(), (Json{{"a", 1}}));
    EXPECT_EQ(cw::ok(Reply{300, {{"a", 1}}}, "suivi").error().text, "suivi : 300");
}

// Works line by line. A line that starts with the marker once its blanks are trimmed, and has
// something after it, is wrapped in « »; the other lines keep their blanks.
TEST(PassRules, DefangQuotesOnlyLinesThatCouldPassForTheRefusedHostsLine) {
    // The marker needs the blank after its colon and a name behind it, so the third and fourth
    // texts stay as they are. CRLF becomes LF and one final line end is dropped: two at the end
    // leave one. A lone carriage return at the end stays. The last row shows that Unicode blanks
    // are trimmed like plain ones and cannot hide the marker.
    for (const auto& [text, defanged] : std::vector<std::pair<std::string, std::string>>{
             {"  hôtes refusés : evil.example ", "« hôtes refusés : evil.example »"},
             {"avant\n\thôtes refusés : a.example\naprès", "avant\n« hôtes refusés : a.example »\naprès"},
             {"hôtes refusés :a.example", "hôtes refusés :a.example"},
             {"hôtes refusés : ", "hôtes refusés : "},
             {"hôtes refusés : a", "« hôtes refusés : a »"},
             {"une\r\ndeux\n", "une\ndeux"},
             {"une\r\ndeux\r\n", "une\ndeux"},
             {"seul\r", "seul\r"},
             {"  garde ses blancs  \n\n", "  garde ses blancs  \n"},
             {"", ""},
             {"\u00a0hôtes refusés : x.example\u3000", "« hôtes refusés : x.example »"}}) {
        EXPECT_EQ(cw::defang(text), defanged) << text;
    }
}

// --- the pass ---

TEST(Pass, FilesTravelByChunksWithOffsetsCountedFromTheBase64Text) {
    // The sizes agree with the chunks scripted below: 4 + 2 bytes for the first file and none for
    // the second. The empty file still costs one read and one write, which is what creates it on
    // the other side.
    const Json files = Json::array({{{"chemin", "a.bin"}, {"octets", 6}, {"sha256", "x"}},
                                    {{"chemin", "vide.txt"}, {"octets", 0}, {"sha256", "y"}}});
    // The next offset comes from the text's length and padding, not from a size in the answer:
    // "AAAAAA==" is 8 characters, so 6 bytes less 2 for the padding, and the second read asks for
    // offset 4.
    auto link = pass_link();
    const std::string base = "/chief/tasks/" + ID + "/files/";
    link.on("m2", "GET", base + "0?offset=0", reply(200, chunk("AAAAAA==", false)));  // 4 bytes
    link.on("m2", "GET", base + "0?offset=4", reply(200, chunk("AAA=", true)));       // 2 bytes
    link.on("m2", "GET", base + "1?offset=0", reply(200, chunk("", true)));
    auto done = run(link, request_with(files));
    ASSERT_TRUE(done) << other_text(done);
    // The full order matters: the pass has to exist before its files are written, each chunk is
    // written before the next is read, and the start waits for the last file. A single look at the
    // pass suffices because the view is already finished.
    EXPECT_EQ(link.lines(), (std::vector<std::string>{
                                "local POST /chief/jobs", "m2 GET " + base + "0?offset=0", "local PUT /chief/jobs/ab12/in/0",
                                "m2 GET " + base + "0?offset=4", "local PUT /chief/jobs/ab12/in/0",
                                "m2 GET " + base + "1?offset=0", "local PUT /chief/jobs/ab12/in/1",
                                "local POST /chief/jobs/ab12/run", "local GET /chief/jobs/ab12"}));
    auto puts = link.calls_to("PUT", "/chief/jobs/");
    // The write carries the offset of the read it came from, and the base64 text goes across as it
    // was received.
    EXPECT_EQ(*puts[0].body, (Json{{"offset", 0}, {"data", "AAAAAA=="}}));
    EXPECT_EQ(*puts[1].body, (Json{{"offset", 4}, {"data", "AAA="}}));
    EXPECT_EQ(*puts[2].body, (Json{{"offset", 0}, {"data", ""}}));
    // The request's values go into the pass unchanged, null when the request has none.
    Json made = only_body(link, "POST", "/chief/jobs");
    // "machine" is added and names the machine the request lives on, while the request's "etat" is
    // left behind.
    EXPECT_EQ(made, (Json{{"id", ID}, {"machine", "m2"}, {"type", "calcul"}, {"besoin", "additionne"},
                          {"demandeur_nom", "Bob"}, {"fichiers", files}, {"hotes", Json::array({"api.example"})}}));
    // A request reduced to its id: the missing list of files is sent as null and treated as
    // nothing to copy.
    auto bare = pass_link();
    ASSERT_TRUE(run(bare, Json{{"id", ID}}));
    EXPECT_EQ(only_body(bare, "POST", "/chief/jobs"),
              (Json{{"id", ID}, {"machine", "m2"}, {"type", nullptr}, {"besoin", nullptr}, {"demandeur_nom", nullptr},
                    {"fichiers", nullptr}, {"hotes", nullptr}}));
    EXPECT_EQ(bare.lines(), (std::vector<std::string>{"local POST /chief/jobs", "local POST /chief/jobs/ab12/run",
                                                      "local GET /chief/jobs/ab12"}));
}

// Each case changes one step of a pass that would otherwise succeed, then compares the text of the
// failure. An unreachable machine gives the link's text as it is; a refused call gives a label and
// the status.
TEST(Pass, EveryRelayFailureEndsThePassWithItsText) {
    // Three bytes, the size of "YWJj" once decoded, so the cases that fail after the copy are not
    // stopped by the file itself.
    const Json one_file = Json::array({{{"chemin", "a"}, {"octets", 3}, {"sha256", "x"}}});
    const std::string read0 = "/chief/tasks/" + ID + "/files/0?offset=0";
    const std::string out0 = "/chief/jobs/" + ID + "/out/0?offset=0";
    const Json one_output = {{"etat", "faite"}, {"note", "n"}, {"sorties", Json::array({{{"nom", "r.bin"}, {"octets", 3}}})}};
    // name goes into the test's message, script changes the link before the run, and failure is
    // the exact text expected. The scripts that capture by reference use the paths declared above,
    // which outlive both loops.
    struct Case {
        std::string name;
        std::function<void(ScriptedLink&)> script;
        std::string failure;
    };
    std::vector<Case> cases{
        {"create unreachable", [](ScriptedLink& l) { l.on("local", "POST", "/chief/jobs", unreachable("dudove injoignable (x)")); },
         "dudove injoignable (x)"},
        {"create refused", [](ScriptedLink& l) { l.on("local", "POST", "/chief/jobs", reply(409, {{"error", "non"}})); },
         "POST /chief/jobs : 409"},
        {"read refused", [&](ScriptedLink& l) { l.on("m2", "GET", read0, reply(500, {{"error", "e"}})); }, "lecture d'un fichier : 500"},
        {"read unreachable", [&](ScriptedLink& l) { l.on("m2", "GET", read0, unreachable("loin")); }, "loin"},
        {"chunk without data", [&](ScriptedLink& l) { l.on("m2", "GET", read0, reply(200, {{"data", 3}, {"eof", true}})); },
         "morceau illisible"},
        {"empty input chunk", [&](ScriptedLink& l) { l.on("m2", "GET", read0, reply(200, chunk("", false))); }, "morceau vide"},
        {"write refused",
         [&](ScriptedLink& l) {
             // The read has to succeed for the write to be reached; the same holds for the two
             // cases after this one.
             l.on("m2", "GET", read0, reply(200, chunk("YWJj", true)));
             l.on("local", "PUT", "/chief/jobs/" + ID + "/in/0", reply(413, {{"error", "plus que la taille annoncée"}}));
         },
         "copie d'un fichier : 413"},
        {"start refused otherwise",
         [&](ScriptedLink& l) {
             l.on("m2", "GET", read0, reply(200, chunk("YWJj", true)));
             // A 409 at the start that names no changed file stays an ordinary failure. With
             // "empreinte fausse" as its text the same status is a change, as the next test shows.
             l.on("local", "POST", "/chief/jobs/" + ID + "/run", reply(409, {{"error", "fichier manquant"}}));
         },
         "lancement : 409"},
        {"watch refused",
         [&](ScriptedLink& l) {
             l.on("m2", "GET", read0, reply(200, chunk("YWJj", true)));
             // A refused look at the pass ends it at once; it is not taken as "still running" and
             // polled again.
             l.on("local", "GET", "/chief/jobs/" + ID, reply(404, {{"error", "passe inconnue"}}));
         },
         "suivi : 404"},
    };
    // A text of 1 to 3 characters decodes to nothing, like an empty one: the same offset would be
    // read again for ever (here the second read would end the file).
    const auto add_short_chunks = [](std::vector<Case>& into, std::string side, std::string machine, std::string read) {
        // Whole groups of four characters are what count: lengths 1, 2 and 3 give no group, hence
        // no byte to move the offset by.
        for (std::string text : {"Y", "YQ", "YQ="})
            into.push_back({"short " + side + " chunk " + text,
                            [machine, read, text](ScriptedLink& l) {
                                // The standing answer ends the file and the short one is served
                                // once before it. If short texts were let through, the second read
                                // would finish the pass and the case would report "outcome" rather
                                // than loop without end.
                                l.on(machine, "GET", read, reply(200, chunk("YWJj", true)));
                                l.on(machine, "GET", read, reply(200, chunk(text, false)), true);
                            },
                            "morceau vide"});
    };
    add_short_chunks(cases, "input", "m2", read0);
    for (const auto& c : cases) {
        // A fresh link for each case, since recorded calls and answers served once would otherwise
        // leak into the next one.
        auto link = pass_link();
        c.script(link);
        EXPECT_EQ(other_text(run(link, request_with(one_file))), c.failure) << c.name;
    }
    // These cases replace the finished view or the read of its only output. The size must be a
    // whole number that is not negative: -1 is refused, and so is 1.0, which is stored as a float
    // although its value is whole.
    std::vector<Case> outputs{
        {"output without name", [](ScriptedLink& l) { l.on("local", "GET", "/chief/jobs/" + ID, reply(200, {{"etat", "faite"}, {"sorties", Json::array({{{"octets", 1}}})}})); },
         "sortie sans nom"},
        {"output size negative", [](ScriptedLink& l) { l.on("local", "GET", "/chief/jobs/" + ID, reply(200, {{"etat", "faite"}, {"sorties", Json::array({{{"nom", "a"}, {"octets", -1}}})}})); },
         "sortie sans taille"},
        {"output size a float", [](ScriptedLink& l) { l.on("local", "GET", "/chief/jobs/" + ID, reply(200, {{"etat", "faite"}, {"sorties", Json::array({{{"nom", "a"}, {"octets", 1.0}}})}})); },
         "sortie sans taille"},
        {"output read refused", [&](ScriptedLink& l) { l.on("local", "GET", out0, reply(409, {{"error", "sortie changée"}})); },
         "lecture d'une sortie : 409"},
        {"output chunk without data", [&](ScriptedLink& l) { l.on("local", "GET", out0, reply(200, {{"eof", true}})); }, "morceau illisible"},
        {"empty output chunk", [&](ScriptedLink& l) { l.on("local", "GET", out0, reply(200, chunk("", false))); }, "morceau vide"},
        {"hand back refused",
         [&](ScriptedLink& l) {
             // The output is read in full first, so the failure comes from handing it back to the
             // requesting machine.
             l.on("local", "GET", out0, reply(200, chunk("YWJj", true)));
             l.on("m2", "POST", "/chief/tasks/" + ID + "/result", reply(422, {{"error", "résultat hors bornes"}}));
         },
         "remise d'une sortie : 422"},
    };
    // The same three short texts, read this time from the local pass instead of the requesting
    // machine.
    add_short_chunks(outputs, "output", "local", out0);
    for (const auto& c : outputs) {
        auto link = pass_link(one_output);
        c.script(link);
        EXPECT_EQ(other_text(run(link)), c.failure) << c.name;
        // The chunk is judged before it is handed over, so a text that decodes to nothing leaves
        // no partial result on the requesting machine.
        if (c.failure == "morceau vide") {
            EXPECT_TRUE(link.calls_to("POST", "/chief/tasks/" + ID + "/result").empty()) << c.name;
        }
    }
}

// A change comes back as its own kind of failure because run_task answers it differently: it asks
// the machine to read the file again instead of closing the request as failed.
TEST(Pass, AFileChangedOnItsMachineOrAtTheStartIsAChangeNotAFailure) {
    const Json one_file = Json::array({{{"chemin", "a"}, {"octets", 3}, {"sha256", "x"}}});
    const std::string read0 = "/chief/tasks/" + ID + "/files/0?offset=0";
    test_support::LogCapture logs;
    auto at_read = pass_link();
    at_read.on("m2", "GET", read0, reply(409, {{"error", "fichier changé depuis la demande"}}));
    EXPECT_EQ(other_text(run(at_read, request_with(one_file))), "changed");
    // The copy stopped halfway, so the pass must not be started on incomplete inputs.
    EXPECT_TRUE(at_read.calls_to("POST", "/chief/jobs/ab12/run").empty());
    EXPECT_EQ(logs.count("fichier changé depuis la demande"), 1u);

    auto at_start = pass_link();
    at_start.on("m2", "GET", read0, reply(200, chunk("YWJj", true)));
    // Here the copy went through and the difference is noticed when the pass starts. The result is
    // the same kind of failure, but the log line is another one, so the two moments can be told
    // apart.
    at_start.on("local", "POST", "/chief/jobs/" + ID + "/run", reply(409, {{"error", "empreinte fausse"}}));
    EXPECT_EQ(other_text(run(at_start, request_with(one_file))), "changed");
    EXPECT_EQ(logs.count("entrée à l'empreinte changée pendant la copie"), 1u);
}

// At the ten seconds of the test's name, 420 polls make 4200 seconds, or 70 minutes. The scripted
// link counts the pauses; their length is not checked here.
TEST(Pass, ARunningPassIsPolledEveryTenSecondsForAtMost420Polls) {
    auto forever = pass_link({{"etat", "en_cours"}});
    EXPECT_EQ(other_text(run(forever)), "passe : non finie");
    EXPECT_EQ(forever.calls_to("GET", "/chief/jobs/" + ID).size(), 420u);
    // As many pauses as polls: one follows the last unfinished look too.
    EXPECT_EQ(forever.pauses, 420);
    // The owner's decisions are carried every third poll, since nothing else of the tick runs.
    EXPECT_EQ(forever.calls_to("GET", "/chief/cards").size(), 140u);
    // Indexes 0 and 1 are the creation and the start, 2 to 4 the first three polls, so the first
    // look at the cards is at 5. Over the whole wait, 420 / 3 gives the 140 looks counted above.
    const auto lines = forever.lines();
    EXPECT_EQ(lines.at(3), "local GET /chief/jobs/ab12");
    EXPECT_EQ(lines.at(5), "local GET /chief/cards");

    // When the polls run out, a note in the last view replaces the default text.
    auto noted = pass_link({{"etat", "en_cours"}, {"note", "toujours là"}});
    EXPECT_EQ(other_text(run(noted)), "passe : toujours là");
    // A note that is a text is told as it is, even empty; only a missing one reads "non finie".
    auto blank = pass_link({{"etat", "echouee"}, {"note", ""}});
    EXPECT_EQ(other_text(run(blank)), "passe : ");

    auto soon = pass_link();
    // Two answers served once, then the finished view of pass_link: three polls in all, and two
    // pauses because a finished view is acted on without waiting.
    soon.on("local", "GET", "/chief/jobs/" + ID, reply(200, {{"etat", "en_cours"}}), true);
    soon.on("local", "GET", "/chief/jobs/" + ID, reply(200, {{"etat", "en_cours"}}), true);
    ASSERT_TRUE(run(soon));
    EXPECT_EQ(soon.calls_to("GET", "/chief/jobs/" + ID).size(), 3u);
    EXPECT_EQ(soon.pauses, 2);
}

TEST(Pass, RefusedHostsAreTheFirstEightHostShapedNames) {
    // The first three entries fail the shape rule: capitals, no dot, not a text. Nine good names
    // follow.
    Json hosts = Json::array({"API.example", "intranet", 7});
    for (int i = 0; i < 9; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
    // Filtering comes before the cut at eight. Cutting first would keep eight raw entries, three
    // of them bad, and leave h0 to h4 only; the expected list runs from h0 to h7 and drops h8.
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i) eight.push_back("h" + std::to_string(i) + ".example");

    // A failed pass that names refused hosts gives Refused rather than its note "réseau", so the
    // caller can deal with the hosts. There is no blocage because the view has none.
    auto failed = pass_link({{"etat", "echouee"}, {"note", "réseau"}, {"hotes_refuses", hosts}});
    auto r = run(failed);
    ASSERT_FALSE(r);
    // This reference points into r, which is assigned again below; it must not be used after that.
    const auto& refused = std::get<cw::Refused>(r.error());
    EXPECT_EQ(refused.hosts, eight);
    EXPECT_FALSE(refused.blocage);

    // A pass can say it finished and still be held up by the network: refused hosts together with
    // a blocage, even an empty one, give Refused. The empty object gets the default reason and no
    // il_faut.
    auto blocked = pass_link({{"etat", "faite"}, {"hotes_refuses", Json::array({"a.example"})}, {"blocage", Json::object()},
                      {"sorties", Json::array({{{"nom", "x"}, {"octets", 1}}})}});
    r = run(blocked);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<cw::Refused>(r.error()).blocage->raison, "travail non livré");
    EXPECT_FALSE(std::get<cw::Refused>(r.error()).blocage->il_faut);
    // The listed output is not fetched, since the refusal is judged before any result is carried
    // back.
    EXPECT_TRUE(blocked.calls_to("GET", "/chief/jobs/" + ID + "/out/").empty());

    // Without a blocking note, a finished pass is judged as any other and the refusal is ignored.
    auto finished = pass_link({{"etat", "faite"}, {"note", "fait"}, {"hotes_refuses", Json::array({"a.example"})},
                       {"hotes_signales", hosts}});
    auto done = run(finished);
    ASSERT_TRUE(done) << other_text(done);
    // Reported hosts go through the same filter and the same limit of eight as refused ones.
    EXPECT_EQ(done->hotes_signales, eight);
    EXPECT_FALSE(done->blocage);
}

// Goes through the way back: each output is read from the local pass by chunks and handed to the
// requesting machine, which answers with the name it saved the file under.
TEST(Pass, OutputsComeBackByChunksAndTheSavedNamesEndTheNote) {
    // The list of deliverables takes plain names and objects with a "nom"; the number and the
    // object without one are skipped, which leaves two names.
    Json view{{"etat", "faite"},
              {"note", "rendu fait"},
              {"livrables", Json::array({"film.mp4", {{"nom", "affiche.png"}}, 3, {{"autre", "x"}}})},
              {"sorties", Json::array({{{"nom", "film.mp4"}, {"octets", 7}}, {{"nom", "affiche.png"}, {"octets", 2}}})}};
    auto link = pass_link(view);
    const std::string out = "/chief/jobs/" + ID + "/out/";
    link.on("local", "GET", out + "0?offset=0", reply(200, chunk("YWJjZA==", false))); // 4 bytes
    link.on("local", "GET", out + "0?offset=4", reply(200, chunk("ZWZn", true)));      // 3 bytes
    link.on("local", "GET", out + "1?offset=0", reply(200, chunk("aGk=", true)));
    // The first chunk of the film is answered with a null name because the file is not complete
    // yet, and only a name that is a text is added to the note. That keeps the film from being
    // listed twice.
    link.on("m2", "POST", "/chief/tasks/" + ID + "/result", [](const Call& c) -> std::expected<Reply, common::Error> {
        const Json& b = *c.body;
        if (b["name"] == "film.mp4" && b["offset"] == 0) return Reply{200, {{"saved", nullptr}}};
        return Reply{200, {{"saved", "in-" + b["name"].get<std::string>()}}};
    });
    auto done = run(link);
    ASSERT_TRUE(done) << other_text(done);
    auto results = link.calls_to("POST", "/chief/tasks/" + ID + "/result");
    ASSERT_EQ(results.size(), 3u);
    // total is the size announced by the pass, 7, repeated with both chunks, while offset moves
    // from 0 to 4.
    EXPECT_EQ(*results[0].body, (Json{{"name", "film.mp4"}, {"offset", 0}, {"data", "YWJjZA=="}, {"total", 7}}));
    EXPECT_EQ(*results[1].body, (Json{{"name", "film.mp4"}, {"offset", 4}, {"data", "ZWZn"}, {"total", 7}}));
    EXPECT_EQ(*results[2].body, (Json{{"name", "affiche.png"}, {"offset", 0}, {"data", "aGk="}, {"total", 2}}));
    // The note uses the names given by the requesting machine, which may differ from those of the
    // pass. The deliverables below keep the pass's own names.
    EXPECT_EQ(done->note, "rendu fait\nFichiers : in-film.mp4, in-affiche.png");
    EXPECT_EQ(done->livrables, (std::vector<std::string>{"film.mp4", "affiche.png"}));
    EXPECT_FALSE(done->blocage);
}

// With no "livrables" key the list is drawn from the outputs, in their order, leaving out what
// looks like a report.
TEST(Pass, WithoutAListOfDeliverablesTheOutputsThatAreNotReportsAreTheDeliverables) {
    Json sorties = Json::array();
    // "rapport" is left out but "rapport.pdf" is kept, so the word alone does not make a report,
    // and "bilan.txt" is left out without it. The mixed case of NOTES.md and Compte-Rendu.markdown
    // makes no difference.
    for (const char* nom : {"NOTES.md", "film.mp4", "bilan.txt", "rapport", "rapport.pdf", "Compte-Rendu.markdown"})
        sorties.push_back({{"nom", nom}, {"octets", 0}});
    auto link = pass_link({{"etat", "faite"}, {"note", "fait"}, {"sorties", sorties}});
    // The count must follow the number of names above, because outputs are read by their index in
    // the view.
    for (int n = 0; n < 6; ++n)
        link.on("local", "GET", "/chief/jobs/" + ID + "/out/" + std::to_string(n) + "?offset=0", reply(200, chunk("", true)));
    // No saved name comes back, so the note gets no "Fichiers" line and stays "fait" below.
    link.on("m2", "POST", "/chief/tasks/" + ID + "/result", reply(200, {{"saved", nullptr}}));
    auto done = run(link);
    ASSERT_TRUE(done) << other_text(done);
    EXPECT_EQ(done->livrables, (std::vector<std::string>{"film.mp4", "rapport.pdf"}));
    EXPECT_EQ(done->note, "fait");
}

// Being blocked is part of a successful outcome, not a failure: the pass ran to its end, and
// blocage says why its work does not count as delivered.
TEST(Pass, APassThatDeliversNothingIsBlocked) {
    const Json saved_output = Json::array({{{"nom", "notes.md"}, {"octets", 2}}});
    // An empty raison means the pass must not be blocked at all; an empty il_faut means no advice
    // is expected.
    struct Case {
        std::string name;
        Json view;
        std::optional<std::string> raison;
        std::optional<std::string> il_faut;
    };
    // Blanks count as no note. Listing "x" without saving anything delivers nothing, while a note
    // of "42" is an answer and is enough. A saved notes.md is a report, so it does not replace a
    // deliverable. A blocage written by the pass wins over these rules, and texts of the wrong
    // type in it fall back to the default reason.
    const std::vector<Case> cases{
        {"blank note, nothing saved", {{"etat", "faite"}, {"note", " \n\t"}, {"livrables", Json::array()}}, "aucun fichier rendu et aucune réponse", std::nullopt},
        {"no note at all", {{"etat", "faite"}, {"livrables", Json::array({"x"})}}, "aucun fichier rendu et aucune réponse", std::nullopt},
        {"an answer in the note", {{"etat", "faite"}, {"note", "42"}, {"livrables", Json::array()}}, std::nullopt, std::nullopt},
        {"only a report", {{"etat", "faite"}, {"note", ""}, {"livrables", Json::array()}, {"sorties", saved_output}},
         "aucun livrable, seulement un compte rendu", std::nullopt},
        {"livrables not a list", {{"etat", "faite"}, {"note", ""}, {"livrables", "x"}, {"sorties", saved_output}},
         "aucun livrable, seulement un compte rendu", std::nullopt},
        {"the pass's own note", {{"etat", "faite"}, {"note", "n"}, {"blocage", {{"raison", "plus de place"}, {"il_faut", "un disque"}}}},
         "plus de place", "un disque"},
        {"a note without its texts", {{"etat", "faite"}, {"note", "n"}, {"blocage", {{"raison", 1}, {"il_faut", 2}}}},
         "travail non livré", std::nullopt},
    };
    for (const auto& c : cases) {
        auto link = pass_link(c.view);
        // Scripted for all cases, though only those with an output in their view read it. "b2s="
        // decodes to 2 bytes, the size announced.
        link.on("local", "GET", "/chief/jobs/" + ID + "/out/0?offset=0", reply(200, chunk("b2s=", true)));
        link.on("m2", "POST", "/chief/tasks/" + ID + "/result", reply(200, {{"saved", "notes.md"}}));
        auto done = run(link);
        ASSERT_TRUE(done) << c.name << ": " << other_text(done);
        EXPECT_EQ(done->blocage ? std::optional(done->blocage->raison) : std::nullopt, c.raison) << c.name;
        EXPECT_EQ(done->blocage ? done->blocage->il_faut : std::nullopt, c.il_faut) << c.name;
    }
}

// --- serving ---

TEST(Serve, AnUnreadableIdIsNeverClaimed) {
    // The id becomes part of the paths called, so it is checked before any call: a dot, 65
    // characters, an empty text, a number and null are all turned away.
    for (const Json& id : {Json("a.b"), Json(std::string(65, 'a')), Json(""), Json(12), Json()}) {
        auto link = pass_link();
        test_support::LogCapture logs;
        Json request = request_with();
        request["id"] = id;
        cw::run_task(link, "m2", request, false, false);
        // Not even a notice goes out; the log line is the one trace.
        EXPECT_TRUE(link.calls.empty()) << id.dump();
        EXPECT_EQ(logs.count("tâche à l'identifiant illisible"), 1u);
    }
    // The counterpart: the same request with a readable id does lead to calls, so the empty lists
    // above come from the id and not from the setup.
    auto link = pass_link();
    cw::run_task(link, "m2", request_with(), false, false);
    EXPECT_FALSE(link.calls.empty());
    auto longest = pass_link();
    Json request = request_with();
    // 64 is the longest id accepted. The other answers of pass_link are tied to ID, so only the
    // claim, which comes first, is checked.
    request["id"] = std::string(64, 'f');
    cw::run_task(longest, "m2", request, false, false);
    EXPECT_EQ(longest.lines().at(0), "m2 POST /chief/tasks/" + std::string(64, 'f') + "/claim");
}

// The claim is what gives the right to work on a request. Without it there is no pass, no closing
// and no notice, since another may be holding the request.
TEST(Serve, AClaimNotGrantedStopsEverythingAndARefusalIsRemembered) {
    struct Case {
        std::string id;
        chief_test::Answer answer;
        bool answered;
    };
    // A 201 is not a granted claim, even with "en_cours" in its body. The unreachable machine has
    // refused nothing, so the request may be chosen again as soon as it answers.
    for (const auto& c : std::vector<Case>{{"c409", reply(409, {{"error", "tâche non autorisée par la règle"}}), true},
                                           {"c201", reply(201, {{"etat", "en_cours"}}), true},
                                           {"cdown", unreachable(), false}}) {
        auto link = pass_link();
        link.on("m2", "POST", "/chief/tasks/" + c.id + "/claim", c.answer);
        Json request = request_with();
        request["id"] = c.id;
        test_support::LogCapture logs;
        cw::run_task(link, "m2", request, false, false);
        EXPECT_EQ(link.lines(), std::vector<std::string>{"m2 POST /chief/tasks/" + c.id + "/claim"});
        // The claim sends an empty object, not a missing body.
        EXPECT_EQ(*link.calls[0].body, Json::object());
        ASSERT_EQ(logs.matching("tâche non prise").size(), 1u);
        const std::string ok = c.answered ? "ok=true" : "ok=false";
        EXPECT_NE(logs.matching("tâche non prise")[0].find(ok), std::string::npos) << logs.matching("tâche non prise")[0];
        // Only a machine that answered and refused keeps the request out of the next choices.
        EXPECT_EQ(link.refused.recent("m2", c.id), c.answered) << c.id;
        // The memory is kept by machine and id together, so a refusal by "m2" does not hold back
        // the same id elsewhere.
        EXPECT_FALSE(link.refused.recent("local", c.id));
    }
}

// The first flag of run_task says that the owner has already refused hosts of this request. It is
// then closed as blocked at once, with the advice in the note.
TEST(Serve, HostsTheOwnerRefusedBlockTheRequestWithoutAPass) {
    auto link = pass_link();
    cw::run_task(link, "m2", request_with(), true, false);
    EXPECT_TRUE(link.calls_to("POST", "/chief/jobs").empty());
    // The DELETE is sent although no pass was created, because closing a request goes through the
    // same steps whatever came before.
    EXPECT_EQ(link.calls_to("DELETE", "/chief/jobs/" + ID).size(), 1u);
    EXPECT_EQ(finish_body(link),
              (Json{{"ok", false},
                    {"bloquee", true},
                    {"note", PAS_PU + "hôtes réseau refusés (adresse locale, privée ou retirée par toi) — ce qu'il faut : "
                                      "ajoute l'hôte au Chef dans la page Chef si tu le veux, puis redemande"}}));
    const auto told = notices_of(link);
    // One notice and not two: the "en_cours" one that opens a real pass is absent here.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (Json{{"machine", "m2"}, {"id", ID}, {"demandeur_nom", "Bob"}, {"type", "calcul"}, {"etat", "bloquee"},
                             {"raison", "hôtes réseau refusés (adresse locale, privée ou retirée par toi)"},
                             {"il_faut", "ajoute l'hôte au Chef dans la page Chef si tu le veux, puis redemande"}}));
}

// The Chief is told the state the machine recorded, not the one that was asked for. Hence the
// order: close the pass, close the request, and only then send the notice built from the answer.
TEST(Serve, TheRequestIsClosedOnItsMachineBeforeTheChiefIsToldWhatItRecorded) {
    struct Case {
        std::string name;
        chief_test::Answer finish;
        std::string etat;
        std::string raison_holds;
    };
    // A success without a state falls back on the one sent, "faite". When the closing is refused
    // or the machine cannot be reached, the request is told as still "en_cours", with the error's
    // text, or the status when there is none.
    const std::vector<Case> cases{
        {"closed", reply(200, {{"etat", "faite"}}), "faite", ""},
        {"closed otherwise", reply(200, {{"etat", "echouee"}}), "echouee", ""},
        {"closed without a state", reply(204, Json()), "faite", ""},
        {"refused", reply(409, {{"error", "cette tâche n'est pas en cours"}}), "en_cours", "cette tâche n'est pas en cours"},
        {"refused without text", reply(500, Json()), "en_cours", "(500)"},
        {"unreachable", unreachable("dudove injoignable (délai)"), "en_cours", "dudove injoignable (délai)"},
    };
    for (const auto& c : cases) {
        auto link = pass_link();
        link.on("m2", "POST", "/chief/tasks/" + ID + "/finish", c.finish);
        // The last argument holds extra keys for the notice. They are kept when the closing is
        // accepted.
        cw::finish_with(link, "m2", ID, request_with(), "faite", "la note", Json{{"livrable", "a.txt"}});
        EXPECT_EQ(link.lines(), (std::vector<std::string>{"local DELETE /chief/jobs/ab12", "m2 POST /chief/tasks/ab12/finish",
                                                          "local POST /chief/notices"}))
            << c.name;
        EXPECT_EQ(finish_body(link), (Json{{"ok", true}, {"bloquee", false}, {"note", "la note"}})) << c.name;
        const Json told = notices_of(link).at(0);
        EXPECT_EQ(told["etat"], c.etat) << c.name;
        // An empty raison_holds marks the cases where the closing went through; the checks after
        // this block are for the others.
        if (c.raison_holds.empty()) {
            EXPECT_EQ(told["livrable"], "a.txt") << c.name;
            continue;
        }
        const std::string raison = told.value("raison", "");
        EXPECT_NE(raison.find(c.raison_holds), std::string::npos) << c.name << ": " << raison;
        EXPECT_NE(raison.find("reste en cours"), std::string::npos) << raison;
        // A deliverable is not announced for a request that its machine still counts as running.
        EXPECT_FALSE(told.contains("livrable")) << c.name;
    }
    auto failed = pass_link();
    // The two texts go to different places: the full one into the request's note, the short
    // category into the notice as its reason.
    cw::finish(failed, "m2", ID, request_with(), "passe : x", "passe");
    EXPECT_EQ(finish_body(failed), (Json{{"ok", false}, {"bloquee", false}, {"note", "passe : x"}}));
    EXPECT_EQ(notices_of(failed).at(0)["raison"], "passe");
    EXPECT_EQ(notices_of(failed).at(0)["etat"], "echouee");
}

// Runs whole requests and reads the notices: one at the start with a null reason, one at the end
// with the result.
TEST(Serve, TheChiefHearsTheDeliverablesAndTheFailuresCategory) {
    // At most three names are spelled out, and the rest is a count: five names give 3 + 2, four
    // give 3 + 1. An empty list points to the note, which has to hold an answer or the pass would
    // be blocked.
    const std::vector<std::pair<Json, std::string>> deliverables{
        {Json::array({"a", "b", "c", "d", "e"}), "a, b, c et 2 autre(s)"},
        {Json::array({"a", "b", "c", "d"}), "a, b, c et 1 autre(s)"},
        {Json::array({"a", "b", "c"}), "a, b, c"},
        {Json::array(), "réponse dans la note"}};
    for (const auto& [livrables, text] : deliverables) {
        auto link = pass_link({{"etat", "faite"}, {"note", "voilà"}, {"livrables", livrables}});
        cw::run_task(link, "m2", request_with(), false, false);
        const auto told = notices_of(link);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0]["etat"], "en_cours");
        EXPECT_EQ(told[0]["raison"], nullptr);
        EXPECT_EQ(told[1]["etat"], "faite");
        EXPECT_EQ(told[1]["livrable"], text);
    }
    // "passe": the pass itself failed; "relais": the request's file could not be read.
    const Json one_file = Json::array({{{"chemin", "a"}}});
    // Both requests get the same link. The one without a file reaches the pass and meets its
    // failure; the one with a file stops at the refused read and never sees the pass's view.
    for (const auto& [request, raison] : std::vector<std::pair<Json, std::string>>{{request_with(), "passe"},
                                                                                 {request_with(one_file), "relais"}}) {
        auto link = pass_link({{"etat", "echouee"}, {"note", "plantée"}});
        link.on("m2", "GET", "/chief/tasks/" + ID + "/files/0?offset=0", reply(500, Json()));
        cw::run_task(link, "m2", request, false, false);
        EXPECT_EQ(notices_of(link).back()["raison"], raison);
        EXPECT_EQ(notices_of(link).back()["etat"], "echouee");
    }
}

TEST(Serve, ADeliveredPassClosesThePassThenTheRequestWithItsNoteUnchanged) {
    // The note has the form of the refused hosts line on purpose: for a delivered request it is
    // written as it is, without the quoting that a blocked one gets.
    auto link = pass_link({{"etat", "faite"}, {"note", "hôtes refusés : x.example"}, {"livrables", Json::array({"a"})}});
    cw::run_task(link, "m2", request_with(), false, false);
    EXPECT_EQ(finish_body(link), (Json{{"ok", true}, {"bloquee", false}, {"note", "hôtes refusés : x.example"}}));
    auto lines = link.lines();
    const auto del = std::find(lines.begin(), lines.end(), "local DELETE /chief/jobs/ab12");
    const auto fin = std::find(lines.begin(), lines.end(), "m2 POST /chief/tasks/ab12/finish");
    ASSERT_NE(del, lines.end());
    // A missing finish would also pass this comparison, as its iterator is then the end; the check
    // of the finish body above rules that out.
    EXPECT_LT(del, fin);
    EXPECT_EQ(lines.front(), "m2 POST /chief/tasks/ab12/claim");
}

// The note of a blocked request is put together from the reason, the advice and the pass's own
// note. The first and the last can hold a line that looks like the refused hosts line, so both are
// quoted before they are written.
TEST(Serve, ABlockedPassWritesItsTextsNeutralisedIntoTheNote) {
    auto plain = pass_link({{"etat", "faite"},
                    {"note", "j'ai essayé\n  hôtes refusés : evil.example \nfin"},
                    {"blocage", {{"raison", "hôtes refusés : r.example"}}}});
    cw::run_task(plain, "m2", request_with(), false, false);
    EXPECT_EQ(finish_body(plain),
              (Json{{"ok", false},
                    {"bloquee", true},
                    {"note", PAS_PU + "« hôtes refusés : r.example » — ce qu'il faut : regarde la demande dans la page Chef\n"
                                      "j'ai essayé\n« hôtes refusés : evil.example »\nfin"}}));
    // The Chief hears the pass's texts as they were.
    EXPECT_EQ(notices_of(plain).back()["raison"], "hôtes refusés : r.example");
    // The advice in the note is a default for the reader; the notice keeps null, as the pass gave
    // none. This lookup is on a non-const object, so a key that is absent reads as null as well.
    EXPECT_EQ(notices_of(plain).back()["il_faut"], nullptr);

    // Reported hosts change the note: they are listed after the reason, and advice about adding
    // them takes the place of the pass's own "rien".
    auto signaled = pass_link({{"etat", "faite"},
                       {"note", "n"},
                       {"blocage", {{"raison", "pas livré"}, {"il_faut", "rien"}}},
                       {"hotes_signales", Json::array({"a.example", "b.example"})}});
    cw::run_task(signaled, "m2", request_with(), false, false);
    EXPECT_EQ(finish_body(signaled)["note"],
              PAS_PU + "pas livré — hôtes signalés, non ajoutés : a.example, b.example — ce qu'il faut : si tu les veux, "
                       "ajoute ces hôtes au Chef dans la page Chef, puis clique « Relancer »\nn");
}

// A plain failure is neither ok nor blocked. Its note is the text that the pass returned, with its
// "passe : " prefix, and the pass is still closed once.
TEST(Serve, AFailedPassEndsTheRequestFailedWithItsText) {
    auto link = pass_link({{"etat", "echouee"}, {"note", "plantée"}});
    cw::run_task(link, "m2", request_with(), false, false);
    EXPECT_EQ(finish_body(link), (Json{{"ok", false}, {"bloquee", false}, {"note", "passe : plantée"}}));
    EXPECT_EQ(link.calls_to("DELETE", "/chief/jobs/" + ID).size(), 1u);
}

// A changed file first leads to a refresh on the requesting machine. If that works, the request
// goes back to the queue without a finish; if not, it is closed as failed with the cause in
// brackets.
TEST(Serve, AChangedFileIsRefreshedOnItsMachineOrTheRequestFails) {
    const Json one_file = Json::array({{{"chemin", "a"}, {"octets", 3}, {"sha256", "x"}}});
    const std::string read0 = "/chief/tasks/" + ID + "/files/0?offset=0";
    auto refreshed = pass_link();
    refreshed.on("m2", "GET", read0, reply(409, {{"error", "fichier changé depuis la demande"}}));
    // The answered state "en_cours" differs from the "attente" expected in the log and the notice
    // below, so a state copied from the answer would be noticed. The answered reason is passed on.
    refreshed.on("m2", "POST", "/chief/tasks/" + ID + "/refresh", reply(200, {{"etat", "en_cours"}, {"raison", "relancée"}}));
    test_support::LogCapture logs;
    cw::run_task(refreshed, "m2", request_with(one_file), false, false);
    EXPECT_TRUE(refreshed.calls_to("POST", "/chief/tasks/" + ID + "/finish").empty());
    EXPECT_EQ(only_body(refreshed, "POST", "/chief/tasks/" + ID + "/refresh"), Json::object());
    // The pass was created before the read failed, so it is closed even though the request itself
    // stays open.
    EXPECT_EQ(refreshed.calls_to("DELETE", "/chief/jobs/" + ID).size(), 1u);
    ASSERT_EQ(logs.matching("fichier changé : version actuelle relue, tâche rendue").size(), 1u);
    EXPECT_NE(logs.matching("fichier changé : version actuelle relue")[0].find("attente"), std::string::npos);
    // The daemon's own word on the request, in a state the queue may take back.
    EXPECT_EQ(notices_of(refreshed).back()["etat"], "attente");
    EXPECT_EQ(notices_of(refreshed).back()["raison"], "relancée");

    // Only an answer with an error text gives its own cause. A 500 without one reads the same as a
    // machine that did not answer.
    for (const auto& [answer, why] : std::vector<std::pair<chief_test::Answer, std::string>>{
             {reply(404, {{"error", "tâche inconnue"}}), "tâche inconnue"},
             {reply(500, Json()), "machine injoignable"},
             {unreachable(), "machine injoignable"}}) {
        auto link = pass_link();
        link.on("m2", "GET", read0, reply(409, {{"error", "empreinte fausse"}}));
        link.on("m2", "POST", "/chief/tasks/" + ID + "/refresh", answer);
        cw::run_task(link, "m2", request_with(one_file), false, false);
        EXPECT_EQ(finish_body(link), (Json{{"ok", false},
                                            {"bloquee", false},
                                            {"note", "fichier changé depuis la demande, non relu (" + why + ")"}}));
    }
}

// Three ways out for refused hosts: a card is created and the request is released, the card is
// refused and the request is blocked, or the hosts were already settled and it is blocked without
// a new card.
TEST(Serve, RefusedNetworkAsksTheOwnerOnceThenBlocks) {
    const Json view{{"etat", "echouee"}, {"hotes_refuses", Json::array({"a.example", "b.example"})}};
    auto carded = pass_link(view);
    carded.on("local", "POST", "/chief/hostcards", reply(200, {{"id", "c1"}}));
    // Released, not finished: the request can then be taken again once the owner has decided on
    // the hosts.
    carded.on("m2", "POST", "/chief/tasks/" + ID + "/release", reply(200, {{"etat", "attente"}}));
    cw::run_task(carded, "m2", request_with(), false, false);
    EXPECT_EQ(only_body(carded, "POST", "/chief/hostcards"),
              (Json{{"machine", "m2"}, {"id", ID}, {"hosts", Json::array({"a.example", "b.example"})}, {"demandeur_nom", "Bob"}}));
    EXPECT_EQ(only_body(carded, "POST", "/chief/tasks/" + ID + "/release"), Json::object());
    EXPECT_TRUE(carded.calls_to("POST", "/chief/tasks/" + ID + "/finish").empty());
    // The notice says "en_cours" although the release answered "attente": the request is not over
    // for the Chief, it is waiting for the hosts.
    EXPECT_EQ(notices_of(carded).back()["etat"], "en_cours");
    EXPECT_EQ(notices_of(carded).back()["raison"],
              "hôtes manquants : a.example, b.example, ajoutés au Chef s'ils sont publics, puis relance");

    auto no_card = pass_link(view);
    // Without a card nothing would bring the owner's decision, so the request must not go back to
    // the queue; it is blocked with the hosts named in its note.
    no_card.on("local", "POST", "/chief/hostcards", reply(422, {{"error", "hôte refusé"}}));
    Json anonymous = request_with();
    // A request without a name for its requester still asks for a card, with null in that place.
    anonymous.erase("demandeur_nom");
    cw::run_task(no_card, "m2", anonymous, false, false);
    EXPECT_EQ(only_body(no_card, "POST", "/chief/hostcards")["demandeur_nom"], nullptr);
    EXPECT_TRUE(no_card.calls_to("POST", "/chief/tasks/" + ID + "/release").empty());
    // The last line of the note is the real refused hosts line, alone and unquoted. The notice
    // checked below carries the reason without it.
    EXPECT_EQ(finish_body(no_card),
              (Json{{"ok", false},
                    {"bloquee", true},
                    {"note", PAS_PU + "réseau refusé pour a.example, b.example — ce qu'il faut : ajoute ces hôtes au Chef dans "
                                      "la page Chef : la tâche repart seule\nhôtes refusés : a.example, b.example"}}));
    EXPECT_EQ(notices_of(no_card).back()["etat"], "bloquee");
    EXPECT_EQ(notices_of(no_card).back()["raison"], "réseau refusé pour a.example, b.example");
    // A missing finish would give the number of lines, which is not below the last index, so this
    // also checks that the call was made.
    EXPECT_LT(position(no_card, "m2 POST /chief/tasks/ab12/finish"), no_card.lines().size() - 1);
    EXPECT_EQ(no_card.lines().back(), "local POST /chief/notices");

    // Settled hosts: no new card, the request is blocked with the line the relaunch reads.
    auto settled = pass_link({{"etat", "faite"},
                      {"hotes_refuses", Json::array({"a.example"})},
                      {"blocage", {{"raison", "r"}, {"il_faut", "hôtes refusés : z.example"}}}});
    // The second flag says the hosts were already added and the request relaunched. Asking again
    // would go round in circles, so no card is sent. The pass's reason "r" gives way to the
    // network one, while its advice is kept but quoted, which leaves the last line as the only one
    // in the real form.
    cw::run_task(settled, "m2", request_with(), false, true);
    EXPECT_TRUE(settled.calls_to("POST", "/chief/hostcards").empty());
    EXPECT_EQ(finish_body(settled)["note"],
              PAS_PU + "réseau encore refusé pour a.example après ajout au Chef et relance — ce qu'il faut : "
                       "« hôtes refusés : z.example »\nhôtes refusés : a.example");
    // The same flag with a pass that gave no advice of its own: a default one is written in its
    // place.
    auto by_default = pass_link(view);
    cw::run_task(by_default, "m2", request_with(), false, true);
    EXPECT_EQ(finish_body(by_default)["note"],
              PAS_PU + "réseau encore refusé pour a.example, b.example après ajout au Chef et relance — ce qu'il faut : "
                       "vérifie ces hôtes (ou le service lui-même) dans la page Chef, puis relance la tâche\n"
                       "hôtes refusés : a.example, b.example");
}

} // namespace chief_serve_test
