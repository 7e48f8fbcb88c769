#include "policy/bash_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bs = dudove::bash_scan;

namespace {

std::string names(const std::vector<bs::Unit>& units) {
    std::string out;
    for (const auto& u : units) {
        if (!out.empty()) out += ' ';
        out += u.name;
    }
    return out;
}

std::vector<std::string> texts(const bs::Unit& u) {
    std::vector<std::string> out;
    for (const auto& w : u.words) out.push_back(w.text);
    return out;
}

struct Case {
    std::string line;
    std::string units;     // unit names in order, space separated
    bool complete = true;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.line.substr(0, 60); }

class ScanTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScanTable, UnitsAndCompleteness) {
    const Case& c = GetParam();
    bs::Scan s = bs::scan(c.line);
    EXPECT_EQ(names(s.units), c.units) << c.line;
    EXPECT_EQ(s.complete, c.complete) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScanTable,
    ::testing::Values(
        Case{"", ""}, Case{"  # only a comment\n\n\t\n", ""}, Case{"A=1 B=2", ""}, Case{"A=1 ls", "ls"},
        Case{"\"A=1\" ls", "a=1"}, Case{"arr[0]=x m[$k]+=y ls", "ls"}, Case{"$CMD -rf /", "", false}, Case{"\"rm\" -rf x", "rm"},
        Case{"/usr/bin/RM -rf x", "rm"}, Case{"echo $(rm -rf x)", "rm echo"}, Case{"ls 2>/dev/null", "ls"},
        Case{"cmd >&2; cmd 2>&1; cmd <&-", "cmd cmd cmd"}, Case{"bash -c 'rm -rf x'", "rm"},
        Case{"bash -lc \"git push\"", "git"}, Case{"bash script.sh", ""}, Case{"bash -c \"$X\"", "", false},
        Case{"xargs -n 1 rm", "rm"}, Case{"find . -name x -exec rm {} \\;", "rm find"},
        Case{"command -v git", ""}, Case{"command git status", "git"}, Case{"timeout -s KILL 5 curl x", "curl"},
        Case{"nice -n 10 make", "make"}, Case{"env -i FOO=1 ls", "ls"}, Case{"env -S \"rm -rf x\"", "rm"},
        Case{"watch -n 1 'ls -l'", "ls"}, Case{"cat <<EOF\n$(rm x)\nEOF\n", "cat rm"},
        Case{"cat <<'EOF'\n$(rm x)\nEOF\n", "cat"}, Case{"f() { rm x; }", "rm"},
        Case{"function f { rm x; }", "rm"}, Case{"case $x in a) rm y;; esac", "case rm"},
        Case{"sudo rm x", "sudo"}, Case{"ls | grep x && echo y || true", "ls grep echo true"},
        Case{"diff <(sort a) >(tee b)", "sort tee diff"}, Case{"echo `rm x`", "rm echo"},
        Case{"if true; then rm x; fi", "true rm"}, Case{"a\\\nb", "ab"},
        // Spellings the shell runs as the same program.
        Case{"r''m -rf x", "rm"}, Case{"\\rm -rf x", "rm"}, Case{"$'\\x72m' -rf x", "rm"},
        Case{"$'\\162\\u006d' -rf x", "rm"}, Case{"env -S'rm -rf x'", "rm"},
        Case{"env --split-string='rm -rf x'", "rm"}, Case{"env --spl 'rm -rf x'", "rm"},
        Case{"env -iS 'rm -rf x'", "rm"}, Case{"env FOO=1 rm -S x", "rm"},
        Case{"sh -c -- 'rm -rf x'", "rm"}, Case{"bash -o pipefail -c 'rm x'", "rm"},
        Case{"bash -c -e 'rm x'", "rm"}, Case{"xargs -0n 1 rm", "rm"}, Case{"xargs --max-a 1 rm", "rm"},
        Case{"timeout --sig KILL 5 rm x", "rm"}, Case{"exec -a name rm x", "rm"},
        Case{"trap -- 'rm x' EXIT", "rm"}, Case{"bash <<EOF\nrm -rf x\nEOF\n", "rm"},
        Case{"sh <<'EOF'\ngit push --force\nEOF", "git"}, Case{"bash <<< 'rm -rf x'", "rm"},
        Case{"find / -execdir /bin/rm -rf {} +", "rm find"}, Case{"busybox rm -rf x", "rm"},
        Case{"find .. -name x -delete", "rm find"}, Case{"bash -c \"rm -rf $d\"", "rm"},
        // watch's -d (value only attached), -p and -w read no word: the command follows.
        Case{"watch -d rm -rf /", "rm"}, Case{"watch -pw -q 3 rm -rf /", "rm"},
        Case{"watch --differences rm -rf /", "rm"}, Case{"watch -d1 --interval=2 rm x", "rm"},
        Case{"coproc X { rm -rf x; }", "rm"}, Case{"coproc cat", "cat"}, Case{"bash /dev/stdin <<< 'rm -rf x'", "rm"},
        // What cannot be read is reported.
        Case{"echo 'unterminated", "echo", false}, Case{"echo \"unterminated", "echo", false},
        Case{"echo $(rm x", "rm echo", false}, Case{"echo ${x", "echo", false},
        Case{"echo `rm x", "echo", false}, Case{"echo $'abc", "echo", false}, Case{"(ls", "ls", false},
        Case{"/bin/r? -rf x", "", false}, Case{"{rm,-rf,x}", "", false}, Case{"curl x | sh", "curl", false},
        Case{"bash < script", "", false}));

TEST(BashScan, WordsKeepTheirFlags) {
    bs::Scan s = bs::scan("echo $(rm -rf x) \"a\"b *.c 'A=1' [ {a,b}");
    ASSERT_EQ(names(s.units), "rm echo");
    const auto& echo = s.units[1];
    ASSERT_EQ(echo.words.size(), 7u);
    EXPECT_EQ(echo.words[1].text, "$()");
    EXPECT_TRUE(echo.words[1].expands);
    EXPECT_EQ(echo.words[2].text, "ab");
    EXPECT_TRUE(echo.words[2].quoted);
    EXPECT_EQ(echo.words[2].quoted_at, 0u);
    EXPECT_TRUE(echo.words[3].glob);
    EXPECT_FALSE(echo.words[4].glob);
    EXPECT_FALSE(echo.words[5].glob); // "[" alone is the test command
    EXPECT_TRUE(echo.words[6].glob);
    EXPECT_EQ(texts(s.units[0]), (std::vector<std::string>{"rm", "-rf", "x"}));
}

TEST(BashScan, UnitWordsAndSpecialTexts) {
    bs::Scan s = bs::scan("/usr/bin/RM -rf x; echo ${A:-$(ls)} $1 $ `");
    // The unterminated backquote swallows the rest with nothing recorded.
    ASSERT_EQ(names(s.units), "rm ls echo");
    // A substitution inside "${" is scanned, its text not kept.
    EXPECT_EQ(s.units[0].words[0].text, "/usr/bin/RM");
    EXPECT_EQ(texts(s.units[2]), (std::vector<std::string>{"echo", "${A:-}", "$1", "$", ""}));
    EXPECT_FALSE(s.complete);

    s = bs::scan("echo `rm x");
    ASSERT_EQ(s.units.size(), 1u);
    EXPECT_EQ(texts(s.units[0]), (std::vector<std::string>{"echo", ""}));
}

TEST(BashScan, CaseUnitKeepsPatternWords) {
    bs::Scan s = bs::scan("case $x in a) rm y;; esac");
    ASSERT_EQ(names(s.units), "case rm");
    EXPECT_EQ(texts(s.units[0]), (std::vector<std::string>{"case", "$x", "in", "a"}));
}

TEST(BashScan, FindAndXargsMarkTheirCommands) {
    bs::Scan s = bs::scan("find .. src -name x -exec rm -rf {} + ; ls | xargs rm -rf");
    ASSERT_EQ(names(s.units), "rm find ls rm");
    ASSERT_EQ(s.units[0].found_under.size(), 2u);
    EXPECT_EQ(s.units[0].found_under[0].text, "..");
    EXPECT_FALSE(s.units[1].xargs);
    EXPECT_TRUE(s.units[3].xargs);
}

TEST(BashScan, CasePatternsMayOpenWithAParenthesis) {
    struct Row {
        std::string line, units;
    } rows[] = {
        {"case x in (x) rm -rf ..;; esac", "case rm"},
        {"case $1 in (a) rm x;; (*) ls;; esac", "case rm ls"},
        {"case x in a) (rm y);; esac", "case rm"},
        {"(case x in (a) rm y;; esac)", "case rm"},
        {"echo (x)", "x echo"},
    };
    for (const Row& r : rows) EXPECT_EQ(names(bs::scan(r.line).units), r.units) << r.line;
}

TEST(BashScan, FindSelectingEverythingIsMarked) {
    struct Row {
        std::string line;
        bool all;
    } rows[] = {
        {"find . -delete", true},
        {"find . -mindepth 1 -exec rm -rf {} +", true},
        {"find . -name '*' -delete", true},
        {"find . -name '*.o' -o -delete", true},
        {"find . -type f -delete", true},
        {"find . -name \"$p\" -delete", true},
        {"find . -name '*.o' -delete", false},
        {"find . -path './build/*' -exec rm -rf {} +", false},
        {"find . -name '*.o' -exec cmd -o {} +", false},
    };
    for (const Row& r : rows) {
        bs::Scan s = bs::scan(r.line);
        ASSERT_FALSE(s.units.empty()) << r.line;
        EXPECT_EQ(s.units.front().found_all, r.all) << r.line;
        EXPECT_FALSE(s.units.back().found_all) << r.line; // find itself
    }
}

TEST(BashScan, EveryWordAndBodyIsKept) {
    bs::Scan s = bs::scan("cat < ../a.json > .cl''aude/x 2>&1 <<< $'\\x41'; python3 - <<'EOF'\nopen('../b')\nEOF\n");
    std::vector<std::string> words;
    for (const auto& w : s.words) words.push_back(w.text);
    EXPECT_EQ(words, (std::vector<std::string>{"cat", "../a.json", ".claude/x", "2", "A", "python3", "-", "EOF"}));
    EXPECT_EQ(s.bodies, (std::vector<std::string>{"open('../b')\n"}));
}

TEST(BashScan, WhatALineRunsBesideItsUnits) {
    bs::Scan s = bs::scan("env -C .. rm -rf x; nice bash <<< ls");
    ASSERT_EQ(names(s.units), "rm ls");
    ASSERT_TRUE(s.units[0].chdir);
    EXPECT_EQ(s.units[0].chdir->text, "..");
    EXPECT_FALSE(s.units[1].chdir);
    EXPECT_EQ(s.looked_through, (std::vector<std::string>{"env", "nice", "bash"}));
}

TEST(BashScan, DepthLimit) {
    std::string line = "echo a";
    for (int i = 0; i < 12; ++i) line = "echo $(" + line + ")";
    bs::Scan twelve = bs::scan(line);
    EXPECT_TRUE(twelve.complete);
    EXPECT_EQ(twelve.units.size(), 13u);

    std::string deep = "echo $(" + line + ") ; ls";
    bs::Scan thirteen = bs::scan(deep);
    EXPECT_FALSE(thirteen.complete);
    // The innermost level and what follows it give nothing; the opened commands are still listed.
    EXPECT_EQ(thirteen.units.size(), 13u);
    EXPECT_EQ(thirteen.units.back().name, "echo");

    std::string shells = "rm -rf x";
    for (int i = 0; i < 14; ++i) shells = "bash -c " + std::string(1, '"') + shells + '"';
    EXPECT_FALSE(bs::scan(shells).complete);
}

TEST(BashScan, UnitsAreCapped) {
    std::string many;
    for (int i = 0; i < 4096; ++i) many += "a;";
    bs::Scan once = bs::scan(many);
    EXPECT_TRUE(once.complete);
    EXPECT_EQ(once.units.size(), 4096u);
    EXPECT_FALSE(bs::scan(many + "a").complete);
    EXPECT_FALSE(bs::scan(many + "$(a)").complete);
    std::vector<bs::Unit> full(4090, once.units.front());
    EXPECT_FALSE(bs::read_into("a;a;a;a;a;a;a;a;a;a", full));
    EXPECT_LE(full.size(), 4096u);
}

TEST(BashScan, LongLinesAreNotScanned) {
    std::string line = "ls " + std::string(bs::max_text, 'a');
    bs::Scan s = bs::scan(line);
    EXPECT_TRUE(s.units.empty());
    EXPECT_FALSE(s.complete);
    EXPECT_TRUE(bs::scan(std::string(bs::max_text - 3, ' ') + "ls").complete);
}

TEST(BashScan, Dequote) {
    EXPECT_EQ(bs::dequote("r''m"), "rm");
    EXPECT_EQ(bs::dequote("\\rm"), "rm");
    EXPECT_EQ(bs::dequote("$'\\x72\\155'"), "rm");
    EXPECT_EQ(bs::dequote("\"a\\\"b\\n\""), "a\"b\\n");
    EXPECT_EQ(bs::dequote("$X'y'"), "$Xy");
}

TEST(BashScan, ParseOptions) {
    const std::string_view values[] = {"--signal", "--kill-after"};
    const std::string_view flags[] = {"--foreground", "--verbose"};
    bs::OptionTable table{"sk", values, flags};
    std::vector<std::string> words{"-vsKILL", "--kill=3", "--sig", "TERM", "--fore", "--", "5", "rm"};
    bs::Options o = bs::parse_options(words, 0, table);
    EXPECT_EQ(o.next, 6u);
    ASSERT_EQ(o.found.size(), 5u);
    EXPECT_EQ(o.found[1].name, "-s");
    EXPECT_EQ(o.found[1].value, "KILL");
    EXPECT_EQ(o.found[2].name, "--kill-after");
    EXPECT_EQ(o.found[2].value, "3");
    EXPECT_EQ(o.found[3].name, "--signal");
    EXPECT_EQ(o.found[3].value, "TERM");
    EXPECT_EQ(o.found[4].name, "--foreground");
}

} // namespace

namespace {

// Lines agents write every day are read whole: a false "unread" would ask the owner for nothing.
TEST(BashScan, EverydayLinesAreReadWhole) {
    const std::string lines[] = {
        "git commit -m \"$(cat <<'EOF'\nIt's a fix\n\nCo-authored-by: x\nEOF\n)\"",
        "cat > notes.md <<EOF\nIt's $(date)\nEOF\n",
        "[[ $x =~ ^a(b)$ ]] && echo ok",
        "echo $(( (1 + 2) * 3 ))",
        "case $x in (a) echo a;; b|c) echo b;; esac",
        "for f in *.txt; do echo \"$f\"; done",
        "python3 -c 'print(\"hi\")' 2>&1 | tee out.log",
        "ls # it's a comment",
        "npm test -- --watch=false",
        "echo ${HOME}/x ${#arr[@]} ${x//a/b}",
        "while read -r l; do echo \"$l\"; done < file",
        "f() { local x=$1; echo \"$x\"; }; f a",
    };
    for (const auto& l : lines) EXPECT_TRUE(bs::scan(l).complete) << l;
}

} // namespace

namespace {

// Shells reading here-documents that hold more of them: each level is read twice (its
// substitutions, then as the shell's script), so the work is capped for the whole scan.
TEST(BashScan, NestedHereDocumentsStayBounded) {
    std::string line;
    for (int i = 0; i < 40; ++i) line += "sh <<E\n$(sh <<F\nls\nF\n)\n$(sh <<F\nls\nF\n)\nE\n";
    line = line + line + line;
    bs::Scan s = bs::scan(line);
    EXPECT_FALSE(s.units.empty());
    std::string deep = "ls";
    for (int i = 0; i < 10; ++i) deep = "sh <<E" + std::to_string(i) + "\n" + deep + "\n" + deep + "\nE" + std::to_string(i) + "\n";
    bs::Scan d = bs::scan(deep);
    EXPECT_FALSE(d.units.empty());
}

} // namespace
