/*
 * Drives the two-way skill comparison with in-memory libraries, then its file storage, HTTP side,
 * decision merging and report format. Each three-way test fills two maps of skills plus the bases
 * left by an earlier run, calls sync_pair once or twice, and checks the report, the writes each
 * side received and the updated bases. The bases are passed by reference, so a second run starts
 * from what the first recorded. The remote tests use a stub HTTP daemon instead, where the number
 * of requests sent matters as much as the errors returned.
 */
#include "relay/skills_sync.hpp"

#include <gtest/gtest.h>

#include "link/machines.hpp"
#include "link/remote.hpp"
#include "log_capture.hpp"
#include "stub_daemon.hpp"

namespace skills_sync_test {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::relay::skills_sync;
using namespace std::chrono_literals;
using nlohmann::json;

// A library in memory that counts its writes; `refuse` answers 409 to that many writes.
class Memory final : public Library {
public:
    struct Skill {
        std::string content;
        std::int64_t modified_ms = 0;
    };
    std::map<std::string, Skill> skills;
    std::vector<std::pair<std::string, std::string>> writes; // name, base_sha
    int refuse = 0;

    std::expected<std::vector<Row>, common::Error> list() override {
        std::vector<Row> rows;
        for (const auto& [n, s] : skills) rows.push_back({n, s.modified_ms});
        return rows;
    }
    // Throws for a name that isn't in the map, so a sync that reads a skill the library never
    // listed fails the test with an exception.
    std::expected<std::string, common::Error> read(const std::string& name) override { return skills.at(name).content; }
    std::expected<std::pair<std::string, std::optional<std::string>>, common::Error> read_doc(const std::string& name) override {
        return std::pair{skills.at(name).content, std::optional<std::string>("vps-agent")};
    }
    std::expected<bool, common::Error> write(const std::string& name, const std::string& content,
                                           const std::optional<std::string>& base) override {
        // Recorded before the refusal check, so writes counts attempts, refused ones included. A
        // missing base is stored as an empty string, which keeps it apart from the explicit
        // "absent".
        writes.emplace_back(name, base.value_or(""));
        if (refuse > 0) {
            --refuse;
            return false;
        }
        // Every accepted write is stamped 99, later than any time the tests set by hand.
        skills[name] = {content, 99};
        return true;
    }
    bool lost() const override { return false; }
};

std::string sha(std::string_view s) { return fingerprint(s); }

class ThreeWay : public ::testing::Test {
protected:
    Report run(const Decisions& d = {}) { return sync_pair(mac, vps, bases, d); }
    Memory mac, vps;
    std::map<std::string, std::string> bases;
};

TEST_F(ThreeWay, OneSidedChangesGoAcrossButTheMachinesAreOnlyProposed) {
    // The bases decide who changed what. For "mac-edit" the base is m1, the VPS still has m1 and
    // the Mac has m2, so only the Mac moved and its text goes out. "vps-edit" is the mirror case
    // and becomes a proposal. "deleted-on-vps" matches its base on the Mac but is gone remotely:
    // it is sent again, so a deletion doesn't spread.
    mac.skills = {{"same", {"s", 1}}, {"mac-new", {"m", 1}}, {"mac-edit", {"m2", 5}}, {"deleted-on-vps", {"d", 1}}};
    vps.skills = {{"same", {"s", 1}}, {"vps-new", {"v", 7}}, {"mac-edit", {"m1", 5}}, {"vps-edit", {"v2", 8}}};
    mac.skills["vps-edit"] = {"v1", 8};
    bases = {{"mac-edit", sha("m1")}, {"vps-edit", sha("v1")}, {"deleted-on-vps", sha("d")}};
    const auto r = run();
    EXPECT_EQ(r.to_remote, (std::vector<std::string>{"deleted-on-vps", "mac-edit", "mac-new"}));
    EXPECT_TRUE(r.to_local.empty());
    EXPECT_TRUE(r.conflicts.empty());
    EXPECT_TRUE(r.errors.empty());
    // The second element is the state the writer expects to replace: the fingerprint of the old
    // remote text for an edit, "absent" where the VPS had no such skill.
    EXPECT_EQ(vps.writes, (std::vector<std::pair<std::string, std::string>>{
                              {"deleted-on-vps", "absent"}, {"mac-edit", sha("m1")}, {"mac-new", "absent"}}));
    ASSERT_EQ(r.incoming.size(), 2u);
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(r.to_json()["incoming"][0].dump(),
              R"({"name":"vps-edit","remote_sha":")" + sha("v2") + R"(","local_sha":")" + sha("v1") +
                  R"(","remote_modified_ms":8,"remote_author":"vps-agent","conflict":false,"content":"v2"})");
    EXPECT_EQ(r.incoming[1].name, "vps-new");
    EXPECT_EQ(r.incoming[1].local_sha, std::nullopt);
    EXPECT_TRUE(mac.writes.empty());
    // Equal content with no earlier base needs no write, yet its fingerprint is recorded so that
    // the next run can tell which side moved.
    EXPECT_EQ(bases["same"], sha("s"));
    EXPECT_EQ(bases["vps-edit"], sha("v1")); // a proposal leaves the base
    EXPECT_EQ(bases["mac-new"], sha("m"));
}

TEST_F(ThreeWay, BothChangedGoesToTheNewerSideAsAConflict) {
    // Without a base, two differing texts count as changed on both sides. Times 5 and 5 are a tie,
    // which the Mac wins; 5 against 6 favours the VPS, whose text is still only proposed.
    mac.skills = {{"tie", {"mac", 5}}, {"vps-newer", {"mac", 5}}};
    vps.skills = {{"tie", {"vps", 5}}, {"vps-newer", {"vps", 6}}};
    const auto r = run();
    EXPECT_EQ(r.to_remote, std::vector<std::string>{"tie"});
    // Only the conflict settled by a write is listed here; the other one is carried by the flag on
    // its incoming entry.
    EXPECT_EQ(r.conflicts, (std::vector<std::pair<std::string, std::string>>{{"tie", "local"}}));
    ASSERT_EQ(r.incoming.size(), 1u);
    EXPECT_TRUE(r.incoming[0].conflict);
    EXPECT_EQ(vps.skills["vps-newer"].content, "vps");
}

TEST_F(ThreeWay, DecisionsApplyOnlyToTheContentTheOwnerSaw) {
    vps.skills = {{"fresh", {"v", 3}}, {"kept", {"k", 3}}, {"stale", {"s2", 3}}};
    mac.skills = {{"kept", {"mine", 1}}};
    Decisions d;
    // Each decision pairs a name with the fingerprint of the remote text it was made on. "stale"
    // was accepted at s1 but the VPS now holds s2, so it is refused and its base stays unset.
    d.accept = {{"fresh", sha("v")}, {"stale", sha("s1")}};
    d.keep = {{"kept", sha("k")}, {"fresh", sha("other")}};
    auto r = run(d);
    // "fresh" is in both maps: the keep map decides, and its fingerprint is stale.
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "fresh : le skill du VPS a changé depuis l'aperçu — rien n'est noté, relance la synchronisation",
                            "stale : le skill du VPS a changé depuis l'aperçu — rien n'est écrit, relance la synchronisation"}));
    EXPECT_EQ(r.kept, std::vector<std::string>{"kept"});
    EXPECT_EQ(bases["kept"], sha("k"));
    EXPECT_FALSE(bases.contains("stale"));
    // With the outdated keep entry gone, the accept entry for "fresh" takes effect, and sha("v")
    // still matches the VPS.
    d.keep.erase("fresh");
    r = run(d);
    EXPECT_EQ(r.to_local, std::vector<std::string>{"fresh"});
    EXPECT_EQ(mac.writes.at(0), (std::pair<std::string, std::string>{"fresh", "absent"}));
    EXPECT_EQ(r.to_remote, std::vector<std::string>{"kept"}); // the kept base now lets the Mac's version go
}

TEST_F(ThreeWay, AWriteRefusedThreeTimesIsLeftAndBadNamesNeverTravel) {
    // Uppercase, a leading hyphen and a length of 65 each disqualify a name. The errors follow the
    // byte order of the names: "-lead", "Bad", the run of a's, then "busy".
    mac.skills = {{"busy", {"m", 1}}, {"Bad", {"x", 1}}, {"-lead", {"x", 1}}, {std::string(65, 'a'), {"x", 1}}};
    // Five refusals outlast the three attempts, so it is the retry limit that ends the loop and
    // not the library giving in.
    vps.refuse = 5;
    test_support::LogCapture logs;
    const auto r = run();
    EXPECT_EQ(vps.writes.size(), 3u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"\"-lead\" : nom de skill refusé", "\"Bad\" : nom de skill refusé",
                                                  "\"" + std::string(65, 'a') + "\" : nom de skill refusé",
                                                  "busy : modifié pendant la synchronisation — relance-la"}));
    EXPECT_EQ(logs.count("Bad"), 0u); // only its length is logged
}

TEST(Bases, MissingStartsEmptyQuietlyAndBrokenStartsEmptyLoudly) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / "agents-skills-sync.json";
    test_support::LogCapture logs;
    EXPECT_TRUE(load_bases(path).empty());
    EXPECT_EQ(logs.count("bases de synchro"), 0u);
    ASSERT_TRUE(save_bases(path, {{"vb", {{"b", "2"}, {"a", "1"}}}, {"kt", {}}}));
    // Keys come out sorted whatever the insertion order, with two-space indentation and no final
    // newline.
    EXPECT_EQ(test_support::slurp(path), "{\n  \"kt\": {},\n  \"vb\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}");
    EXPECT_EQ(test_support::mode_of(path), 0600u);
    EXPECT_EQ(load_bases(path), (Bases{{"vb", {{"b", "2"}, {"a", "1"}}}, {"kt", {}}}));
    test_support::spit(path, "not json");
    EXPECT_TRUE(load_bases(path).empty());
    EXPECT_EQ(logs.count("bases de synchro des skills invalides — reparties de zéro"), 1u);
    // The parent directory doesn't exist and isn't created, so the save fails with an error that
    // starts with the full path.
    auto failed = save_bases(dir.path() / "missing" / "f.json", {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with(dir.path().string() + "/missing/f.json non écrit : ")) << failed.error();
}

TEST(RemoteLibrary, A401LosesTheLinkOnceAndNothingMoreIsSent) {
    link_test::StubDaemon vps;
    // Only the listing succeeds; any other target gets a 401. The second time is 2^63, one more
    // than a signed 64-bit integer holds, and the third row has no name.
    vps.route([](const auto& req) {
        if (req.target == "/skills")
            return std::pair{200, std::string(R"([{"name":"a","modified_ms":1},{"name":"b","modified_ms":9223372036854775808},{"x":1}])")};
        return std::pair{401, std::string("{}")};
    });
    int hooked = 0;
    Remote remote(LinkInfo{link_test::StubDaemon::token(), "2.8.117", 0, 0, vps.port(), vps.port()}, [&] { ++hooked; });
    Memory mac;
    std::map<std::string, std::string> bases;
    test_support::LogCapture logs;
    const auto r = sync_pair(mac, remote, bases, {});
    EXPECT_EQ(r.errors, (std::vector<std::string>{"GET /skills/a : jeton refusé (401)",
                                                  "liaison avec dudove perdue : synchronisation interrompue"}));
    EXPECT_EQ(hooked, 1);
    // The listing and the read of "a" are the two requests. "b" was listed too but is never asked
    // for, because the 401 ended the run.
    EXPECT_EQ(vps.requests().size(), 2u);
    EXPECT_EQ(logs.count("synchro des skills : liaison perdue — plus aucune requête sur ce lien"), 1u);
    EXPECT_EQ(remote.read("a").error(), common::Error::upstream("liaison avec dudove perdue pendant la synchronisation"));
    EXPECT_EQ(name_path("a_b").error().text, "\"a_b\" : nom de skill refusé");
    // The first Remote stays lost after its 401, so checking the parsed rows takes a new one. The
    // nameless row is dropped, leaving two.
    Remote fresh(LinkInfo{link_test::StubDaemon::token(), "2.8.117", 0, 0, vps.port(), vps.port()}, {});
    auto rows = fresh.list();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].modified_ms, 1);
    EXPECT_EQ((*rows)[1].modified_ms, 0); // beyond the signed range
}

TEST(Decisions, EachMachineGetsBothMaps) {
    // Input is grouped by decision, then machine; the result is grouped by machine. One named in a
    // single map gets an empty other map, and a null pointer counts as no decisions.
    const json accept{{"kt", {{"a", "1"}}}}, keep{{"vb", {{"b", "2"}}}};
    const auto merged = merge_decisions(&accept, &keep);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged.at("kt").accept, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_TRUE(merged.at("kt").keep.empty());
    EXPECT_EQ(merged.at("vb").keep, (std::map<std::string, std::string>{{"b", "2"}}));
    EXPECT_TRUE(merge_decisions(nullptr, nullptr).empty());
}

} // namespace skills_sync_test

namespace skills_sync_test {

TEST(SkillsReport, TheWholeReportIsWrittenInItsFieldOrder) {
    Report r;
    r.to_remote = {"a"};
    r.conflicts = {{"c", "both"}};
    // Unset optionals must appear as null rather than vanish from the object, and conflict is left
    // at its default to show that it is written as false.
    r.incoming.push_back({.name = "n", .remote_sha = "s", .local_sha = {}, .remote_modified_ms = 2, .remote_author = {}, .content = "x"});
    r.kept = {"k"};
    EXPECT_EQ(r.to_json().dump(),
              R"({"to_remote":["a"],"to_local":[],"conflicts":[["c","both"]],"errors":[],)"
              R"("incoming":[{"name":"n","remote_sha":"s","local_sha":null,"remote_modified_ms":2,"remote_author":null,"conflict":false,"content":"x"}],)"
              R"("kept":["k"]})");
}

} // namespace skills_sync_test
