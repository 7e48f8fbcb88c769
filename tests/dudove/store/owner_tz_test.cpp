/*
 * Tests time zone handling from names and raw bytes up to the zone chosen for a home. The tzif
 * helper builds small zone files in memory, so parse_tzif and load_from can be given exact
 * transitions, footers and damage without the system's data. Rules parsed from the footer text are
 * checked on their own, then through Zone::offset_s, which takes milliseconds and returns seconds
 * east of UTC. Tests that read the installed zones are skipped, or leave out that part, when the
 * files are missing. TZDIR belongs to the whole process, so the tests that depend on it set or
 * clear it themselves.
 */
#include "store/owner_tz.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "store_fixture.hpp"

namespace dudove::proactive::owner_tz {
namespace {

// A TZif file: version 0 has only the 4-byte block; later versions add the 8-byte block and footer.
std::string tzif(char version, const std::vector<std::int64_t>& times, const std::vector<std::uint8_t>& types,
                 const std::vector<std::int32_t>& offsets, std::string_view footer = "") {
    // Writes the low bytes of v, highest first. A negative number arrives as its two's complement,
    // so keeping the low 4 or 8 bytes gives the right signed value.
    auto be = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // times and types must have the same length: one count in the header covers both lists. The
    // last count, 4, is the length of the abbreviation text at the end.
    auto block = [&](char v, int time_size) {
        std::string out = "TZif";
        out.push_back(v);
        out.append(15, '\0');
        for (std::uint32_t count : {0u, 0u, 0u, static_cast<std::uint32_t>(times.size()),
                                    static_cast<std::uint32_t>(offsets.size()), 4u})
            be(out, count, 4);
        for (std::int64_t t : times) be(out, static_cast<std::uint64_t>(t), time_size);
        for (std::uint8_t t : types) out.push_back(static_cast<char>(t));
        // An offset record is 6 bytes: the offset, a zero daylight flag and a zero index into the
        // abbreviations.
        for (std::int32_t o : offsets) {
            be(out, static_cast<std::uint32_t>(o), 4);
            out.push_back(0);
            out.push_back(0);
        }
        // The length 4 takes in the literal's closing zero byte, which the format needs after each
        // abbreviation.
        out.append("ABC", 4);
        return out;
    };
    if (version == '\0') return block(version, 4);
    // The footer stands between two newlines. The tests on cut files rely on this exact ending.
    return block(version, 4) + block(version, 8) + "\n" + std::string(footer) + "\n";
}

class TempDir : public test_support::TempDir {
public:
    // Creates the folders on the way, since zone names contain slashes. The stream is a temporary,
    // closed at the end of the statement, so the bytes are on file before the next call reads
    // them.
    void write(const fs::path& rel, std::string_view bytes) const {
        fs::create_directories((path() / rel).parent_path());
        std::ofstream(path() / rel, std::ios::binary) << bytes;
    }
};

constexpr std::int64_t S = 1000; // ms per second

// Gives an empty string on success, which matches none of the expected messages.
std::string error_of(const std::expected<Zone, common::Error>& r) { return r ? std::string() : r.error().text; }

TEST(OwnerTzNames, Validity) {
    for (const char* ok : {"Europe/Paris", "Etc/GMT+5", "America/Port-au-Prince", "UTC", "a"})
        EXPECT_TRUE(valid_name(ok)) << ok;
    // Empty, "." and ".." parts, a slash at either end and spaces are refused, so a valid name
    // stays below the folder it is joined to. The length limit is 64 characters.
    for (std::string bad : std::vector<std::string>{"/etc/localtime", "../x", "Europe//Paris", "Europe/Paris/", "", "Europe/Pa ris",
                            "Europe/./Paris", std::string(65, 'a')})
        EXPECT_FALSE(valid_name(bad)) << bad;
    EXPECT_TRUE(valid_name(std::string(64, 'a')));
}

TEST(OwnerTzPosix, Rules) {
    struct Case {
        const char* text;
        std::optional<TzRule> want;
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", Dst{-18000, -14400, MonthWeekDay{3, 2, 0}, MonthWeekDay{11, 1, 0}, 7200, 7200}},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", Dst{36000, 39600, MonthWeekDay{10, 1, 0}, MonthWeekDay{4, 1, 0}, 7200, 10800}},
        {"IST-2IDT,M3.4.4/26,M10.5.0", Dst{7200, 10800, MonthWeekDay{3, 4, 4}, MonthWeekDay{10, 5, 0}, 93600, 7200}},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", Dst{-10800, -7200, MonthWeekDay{3, 5, 0}, MonthWeekDay{10, 5, 0}, -7200, -3600}},
        {"XXX3YYY1:30,J60/1:02:03,300", Dst{-10800, -5400, Julian{60}, ZeroBased{300}, 3723, 7200}},
        {"<+03>-3", Fixed{10800}},
        {"CET-1CEST", Fixed{3600}},
        {"EST5EDT4", Fixed{-18000}},
        {"UTC0", Fixed{0}},
        {"EST12345", std::nullopt},
        {"AB5", std::nullopt},
        {"EST5EDT,M3.2.0", std::nullopt},
        {"EST5EDT,M3.2.0,M11.1.0x", std::nullopt},
        {"EST5EDT,M13.2.0,M11.1.0", std::nullopt},
        {"EST5EDT,M3.6.0,M11.1.0", std::nullopt},
        {"EST5EDT,M3.2.7,M11.1.0", std::nullopt},
        {"EST5EDT,J0,J365", std::nullopt},
        {"EST5EDT,366,1", std::nullopt},
        {"<EST5", std::nullopt},
        {"EST", std::nullopt},
        {"", std::nullopt},
        {"EST5ED", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_posix(c.text), c.want) << c.text;
}

TEST(OwnerTzPosix, RuleDays) {
    auto day = [](std::int64_t y, std::uint32_t m, std::uint32_t d) { return clock::days_from_civil(y, m, d); };
    // Julian days count from 1 and leave out 29 February, so day 60 is 1 March in leap years too.
    EXPECT_EQ(rule_day(2024, Julian{60}), day(2024, 3, 1));
    EXPECT_EQ(rule_day(2023, Julian{60}), day(2023, 3, 1));
    EXPECT_EQ(rule_day(2024, Julian{59}), day(2024, 2, 28));
    // Zero-based days do count 29 February: 31 + 28 = 59 days come before it, so day 59 is that
    // date in 2024 and 1 March in 2023.
    EXPECT_EQ(rule_day(2024, ZeroBased{59}), day(2024, 2, 29));
    EXPECT_EQ(rule_day(2023, ZeroBased{59}), day(2023, 3, 1));
    // Week 5 means the last such weekday. February 2024 has four Sundays, the 4th to the 25th, so
    // the result steps back to the 25th instead of running into March.
    EXPECT_EQ(rule_day(2024, MonthWeekDay{2, 5, 0}), day(2024, 2, 25));
    EXPECT_EQ(rule_day(2026, MonthWeekDay{2, 5, 0}), day(2026, 2, 22));
    EXPECT_EQ(rule_day(2025, MonthWeekDay{3, 2, 0}), day(2025, 3, 9));
    EXPECT_EQ(rule_day(2025, MonthWeekDay{11, 1, 0}), day(2025, 11, 2));
    EXPECT_EQ(rule_day(2024, MonthWeekDay{12, 5, 2}), day(2024, 12, 31)); // last Tuesday, December
}

TEST(OwnerTzZone, DaylightRuleNorthAndSouth) {
    Zone ny;
    // With no transitions set, the rule alone decides the offset.
    ny.offsets = {-18000};
    ny.rule = parse_posix("EST5EDT,M3.2.0,M11.1.0");
    // This instant is 9 March 2025, 07:00 UTC, or 02:00 in the standard time that is ending. The
    // new offset applies from that very millisecond.
    EXPECT_EQ(ny.offset_s(1'741'503'600 * S - 1), -18000);
    EXPECT_EQ(ny.offset_s(1'741'503'600 * S), -14400);
    // The way back is 2 November 2025, 06:00 UTC. That is 02:00 in daylight time, so the change is
    // measured with the offset in force before it.
    EXPECT_EQ(ny.offset_s(1'762'063'200 * S - 1), -14400);
    EXPECT_EQ(ny.offset_s(1'762'063'200 * S), -18000);

    Zone sydney;
    // In the south the start month comes after the end month, so daylight time runs across the new
    // year, and January must still get 39600.
    sydney.offsets = {36000};
    sydney.rule = parse_posix("AEST-10AEDT,M10.1.0,M4.1.0/3");
    EXPECT_EQ(sydney.offset_s(1'768'435'200 * S), 39600); // January
    EXPECT_EQ(sydney.offset_s(1'781'481'600 * S), 36000); // June
}

TEST(OwnerTzZone, TransitionsThenRule) {
    // Types: 0 = +100 (before all), 1 = +3600, 2 = +7200.
    const auto zone = parse_tzif(tzif('2', {1000, 2000}, {1, 2}, {100, 3600, 7200}, "<+05>-5"));
    ASSERT_TRUE(zone) << zone.error();
    EXPECT_EQ(zone->offset_s(-5'000'000), 100);
    // One millisecond before the first transition at 1000 s, type 0 still applies.
    EXPECT_EQ(zone->offset_s(999'999), 100);
    EXPECT_EQ(zone->offset_s(1000 * S), 3600);
    EXPECT_EQ(zone->offset_s(1999 * S + 999), 3600);
    EXPECT_EQ(zone->offset_s(2000 * S), 18000); // at the last transition, the footer rules
    EXPECT_EQ(zone->offset_s(9'000'000 * S), 18000);
}

TEST(OwnerTzZone, VersionOneKeepsTheLastType) {
    // A version 0 file has no footer, so no rule exists and the last transition's offset holds for
    // all later times.
    const auto zone = parse_tzif(tzif('\0', {1000, 2000}, {1, 2}, {100, 3600, 7200}));
    ASSERT_TRUE(zone) << zone.error();
    EXPECT_FALSE(zone->rule);
    EXPECT_EQ(zone->offset_s(0), 100);
    EXPECT_EQ(zone->offset_s(9'000'000 * S), 7200);
    // Without transitions nor footer, type 0 applies everywhere.
    EXPECT_EQ(parse_tzif(tzif('2', {}, {}, {-3600}, "bad"))->offset_s(123), -3600);
}

TEST(OwnerTzZone, BrokenFiles) {
    // One transition and one type, so the only valid type index is 0.
    const std::string good = tzif('2', {1000}, {0}, {3600}, "CET-1");
    struct Case {
        std::string bytes;
        std::string want;
    } cases[] = {
        {"", "TZif tronqué"},
        {"TZif2", "TZif tronqué"},
        {good.substr(0, good.size() - 10), "TZif tronqué"},
        {"TZiX" + good.substr(4), "TZif : signature absente"},
        {tzif('2', {1000}, {1}, {3600}), "TZif : type de transition invalide"},
        {tzif('2', {}, {}, {}), "TZif : en-tête invalide"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_tzif(c.bytes)), c.want) << c.want;
    // A second header without magic.
    std::string bad_second = good;
    // The search starts at 4 to pass the magic at the start and find the second header's.
    bad_second[good.find("TZif", 4)] = 'X';
    EXPECT_EQ(error_of(parse_tzif(bad_second)), "TZif : signature absente");
    // A footer without its closing newline is no rule, not an error.
    const auto open_footer = parse_tzif(good.substr(0, good.size() - 1));
    ASSERT_TRUE(open_footer);
    EXPECT_FALSE(open_footer->rule);
}

TEST(OwnerTzLoad, EuropeParisFromTheSystem) {
    if (!fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "tzdata missing";
    ::unsetenv("TZDIR");
    const auto paris = load("Europe/Paris");
    ASSERT_TRUE(paris) << paris.error();
    EXPECT_EQ(paris->name, "Europe/Paris");
    // The change of 31 March 2024 comes at 01:00 UTC, and the one on 27 October also at 01:00 UTC.
    EXPECT_EQ(paris->offset_s(1'711'846'800 * S - 1), 3600);
    EXPECT_EQ(paris->offset_s(1'711'846'800 * S), 7200);
    EXPECT_EQ(paris->offset_s(1'729'990'800 * S - 1), 7200);
    EXPECT_EQ(paris->offset_s(1'729'990'800 * S), 3600);
    EXPECT_EQ(paris->offset_s(4'118'083'200 * S), 7200); // 2100, by the footer rule
    EXPECT_EQ(paris->offset_s(4'102'444'800 * S), 3600);
    EXPECT_EQ(paris->offset_s(-2'208'988'800 * S), 561); // 1900: Paris mean time
    // 01:00 UTC plus the new two hours: local time jumps from 02:00 to 03:00.
    EXPECT_EQ(clock::hhmm(1'711'846'800 * S, *paris), "03:00");

    // Case is ignored in the search, and the name in the result is spelled as on disk.
    const auto lower = load("europe/paris");
    ASSERT_TRUE(lower) << lower.error();
    EXPECT_EQ(lower->name, "Europe/Paris");
}

TEST(OwnerTzLoad, FoldersInOrderAndErrors) {
    TempDir a, b;
    a.write("Mars/Base", tzif('2', {}, {}, {3600}, "<+01>-1"));
    // The same name with another offset, so the result shows which folder was used. The first one
    // that has the zone wins, and later ones are searched when it does not.
    b.write("Mars/Base", tzif('2', {}, {}, {7200}, "<+02>-2"));
    b.write("Moon/Base", tzif('2', {}, {}, {7200}, "<+02>-2"));
    EXPECT_EQ(load_from({a.path(), b.path()}, "Mars/Base")->offset_s(0), 3600);
    EXPECT_EQ(load_from({a.path(), b.path()}, "moon/BASE")->name, "Moon/Base");
    EXPECT_EQ(load_from({a.path()}, "Moon/Base").error().text, "owner_tz : fuseau Moon/Base introuvable sur cette machine");
    EXPECT_EQ(load_from({a.path()}, "../etc/passwd").error().text, "owner_tz : nom de fuseau invalide");
    // A folder under the zone root is reported like a missing zone.
    fs::create_directories(a.path() / "Folder");
    EXPECT_EQ(load_from({a.path()}, "Folder").error().text, "owner_tz : fuseau Folder introuvable sur cette machine");

    // 1,048,576 bytes is the largest size accepted. This file gets as far as the parser, which
    // then misses the signature; one byte more is refused while reading.
    a.write("Big/Exact", std::string(1'048'576, 'x'));
    a.write("Big/Over", std::string(1'048'577, 'x'));
    EXPECT_EQ(load_from({a.path()}, "Big/Exact").error().text, "TZif : signature absente");
    // The folder that has no such file comes second, and the error from the first is still the one
    // reported.
    EXPECT_EQ(load_from({a.path(), b.path()}, "Big/Over").error().text, "owner_tz : lecture de Big/Over : fichier trop gros");
}

TEST(OwnerTzLoad, TzdirWins) {
    TempDir dir;
    dir.write("Europe/Paris", tzif('2', {}, {}, {-7200}, "<-02>2"));
    ::setenv("TZDIR", dir.path().c_str(), 1);
    // The offset differs from the real zone, so it can only come from the TZDIR folder. An empty
    // TZDIR, tested next, counts as not set.
    EXPECT_EQ(load("Europe/Paris")->offset_s(0), -7200);
    ::setenv("TZDIR", "", 1);
    if (fs::exists("/usr/share/zoneinfo/Europe/Paris")) {
        EXPECT_EQ(load("Europe/Paris")->offset_s(0), 3600);
    }
    ::unsetenv("TZDIR");
}

TEST(OwnerTzResolve, FallsBackToTheMachineZone) {
    const clock::SharedTz local = clock::Local::shared();
    // Absent, empty, blank and unknown names give the machine's zone, never an error to the
    // caller.
    EXPECT_EQ(resolve(std::nullopt), local);
    EXPECT_EQ(resolve(""), local);
    EXPECT_EQ(resolve("   "), local);
    EXPECT_EQ(resolve("Nowhere/Atlantis"), local);
    if (fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) {
        // Blanks around the name are ignored. Tokyo is 9 hours ahead: 9 x 3600 = 32400.
        const clock::SharedTz tokyo = resolve(" Asia/Tokyo ");
        EXPECT_NE(tokyo, local);
        EXPECT_EQ(tokyo->offset_s(0), 32400);
    }
}

TEST(OwnerTzResolve, FromTheHomeSettings) {
    if (!fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) GTEST_SKIP() << "tzdata missing";
    ::unsetenv("TZDIR");
    TempDir dir;
    const home::Home home{.root = dir.path()};
    // No settings.json exists yet, which is also no error.
    EXPECT_EQ(of_home(home), clock::Local::shared());
    dir.write("settings.json", R"({"owner_tz": "Asia/Tokyo"})");
    // The file was written after the first call, so of_home must read the settings again instead
    // of keeping its first answer.
    EXPECT_EQ(of_home(home)->offset_s(0), 32400);
    // A name that valid_name refuses falls back like an unknown one.
    dir.write("settings.json", R"({"owner_tz": "../../etc/passwd"})");
    EXPECT_EQ(of_home(home), clock::Local::shared());
}

} // namespace
} // namespace dudove::proactive::owner_tz
