#include "policy/units.hpp"

#include "policy/bash_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm = dudove::permissions;

namespace {

std::string programs(const std::vector<pm::Unit>& units) {
    std::string out;
    for (const auto& u : units) out += "[" + u.norm.program + "]";
    return out;
}

struct UnitCase {
    std::string line;
    std::string programs;
};

TEST(PermissionUnits, Programs) {
    const UnitCase cases[] = {
        {"ls; rm -rf x", "[ls][rm]"},
        {"FOO=1 BAR=2", "[]"},
        {"FOO=1 /usr/bin/Git push", "[git]"},
        {"env -u PATH nice -n 5 rm -rf x", "[rm]"},
        {"timeout -s KILL 5 make", "[make]"},
        {"sudo rm x", "[sudo]"},
        {"find . -delete", "[find][rm]"},
        {"", ""},
        {" \t\n ", ""},
        {"a\\\nb", "[a]"},
        // Spellings of the same program.
        {"r''m -rf x", "[rm]"},
        {"$'\\x72m' x", "[rm]"},
        {"timeout --sig KILL 5 rm x", "[rm]"},
        {"nice -n5 rm x", "[rm]"},
        {"env -S 'rm -rf x'", "[][rm]"},
        {"env --split-string=rm x", "[][rm]"},
        {"\"command\" rm x", "[rm]"},
        {"time --output f rm x", "[rm]"},
        {"busybox rm -rf x", "[busybox]"}, // stays a hard program here
    };
    for (const auto& c : cases) EXPECT_EQ(programs(pm::bash_units(c.line)), c.programs) << c.line;
}

// The strict split and the shell-line scanner read a wrapper's options from one table: both reach
// the same command word.
TEST(PermissionUnits, WrappersReachTheSameCommandAsTheScanner) {
    const UnitCase cases[] = {
        {"watch -d rm -rf /", "rm"},
        {"watch -n 1 rm -rf /", "rm"},
        {"watch -w rm -rf /", "rm"},
        {"watch -p -q 3 rm -rf /", "rm"},
        {"watch --differences rm -rf /", "rm"},
        {"stdbuf -o L rm x", "rm"},
        {"timeout -k 5 10 rm x", "rm"},
        {"env -u HOME -C /tmp rm x", "rm"},
        {"nice --adjustment 5 rm x", "rm"},
        {"caffeinate -t 60 rm x", "rm"},
        {"time -f %e rm x", "rm"},
    };
    for (const auto& c : cases) {
        std::vector<pm::Unit> units = pm::bash_units(c.line);
        ASSERT_EQ(units.size(), 1U) << c.line;
        EXPECT_EQ(units[0].norm.program, c.programs) << c.line;
        dudove::bash_scan::Scan scan = dudove::bash_scan::scan(c.line);
        ASSERT_EQ(scan.units.size(), 1U) << c.line;
        EXPECT_EQ(scan.units[0].name, c.programs) << c.line;
    }
}

TEST(PermissionUnits, TextsAreTheCutSegments) {
    auto texts = [](std::string_view line) {
        std::vector<std::string> out;
        for (const auto& u : pm::bash_units(line)) out.push_back(u.text);
        return out;
    };
    EXPECT_EQ(texts("echo 'a;b'"), (std::vector<std::string>{"echo 'a", "b'"}));
    EXPECT_EQ(texts("make 2>&1 | tee log"), (std::vector<std::string>{"make 2>&1", "tee log"}));
    EXPECT_EQ(texts("a & b &>x"), (std::vector<std::string>{"a", "b &>x"}));
    EXPECT_EQ(texts("find . -name x -exec rm {} ; -print"),
              (std::vector<std::string>{"find . -name x -exec rm", "rm {}", "-print"}));
    EXPECT_EQ(pm::find_subcommands(std::vector<std::string>{"find", ".", "-name", "x", "-exec", "rm", "{}", ";",
                                                            "-print"}),
              std::vector<std::string>{"rm {} ; -print {}"});
}

TEST(PermissionUnits, HardUnits) {
    struct Case {
        std::string line;
        bool hard;
    };
    const Case cases[] = {
        {"bash -c 'x'", true},          {". /dev/stdin", true},          {"xargs rm", true},
        {"cat ~/.Claude/settings.json", true}, {"grep x secrets.json", true}, {"ls -la", false},
        {"cat ~/.ssh/id_rsa", false},   {"b''ash -c x", true},         {"/bin/SH -c x", true},
        {"env -S 'bash -c x'", true},   {"echo /h/home/x", true},
    };
    std::vector<std::string> extra{"/h/home"};
    for (const auto& c : cases) {
        bool hard = false;
        for (const auto& u : pm::bash_units(c.line)) hard = hard || u.is_hard(extra);
        EXPECT_EQ(hard, c.hard) << c.line;
    }
}

TEST(PermissionUnits, Trigger) {
    std::vector<std::string> none;
    auto t = pm::bash_trigger("echo ok && git push origin main", "/nowhere/ws", none);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "git push origin main");
    std::vector<std::string> rm{"Bash(rm *)"};
    t = pm::bash_trigger("ls; /bin/rm -rf x; bash -c y", "/nowhere/ws", rm);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "/bin/rm -rf x");
    EXPECT_FALSE(pm::bash_trigger("ls -la", "/nowhere/ws", rm));
    EXPECT_FALSE(pm::bash_trigger("", "/nowhere/ws", rm));
}

} // namespace
