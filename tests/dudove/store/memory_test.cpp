/*
 * Runs the memory store against real files in the fixture's home, and its text helpers on plain
 * strings. The first tests cover check_text and split_entries, which set what counts as an entry;
 * the file tests then write a start state with spit, call one operation and compare both the
 * result and the bytes left on disk. A refused change must leave the file exactly as it was. The
 * last tests cover the lock that serialises changes, first between threads, then against a holder
 * in this process and one in another process.
 */
#include "store/memory.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

extern char** environ;

namespace {

using namespace dudove::memory;
using Entries = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

class MemoryTest : public store_test::HomeFixture {
protected:
    // The base SetUp has to run first because home_ is used on the next line. The agent folder is
    // created here, but no memory file is, so each test starts from a missing file unless it
    // writes one.
    void SetUp() override {
        HomeFixture::SetUp();
        dir_a_ = home_.agent_dir("a");
        fs::create_directories(dir_a_);
    }
    // Takes the name from file_name, so the tests follow the store's own naming for both targets.
    fs::path file(Target t = Target::Memory) const { return dir_a_ / file_name(t); }
    fs::path dir_a_;
};

// Turns a success into "(ok)", so an unexpected success shows up as a readable mismatch against
// the expected message.
std::string error_of(const std::expected<Usage, common::Error>& r) { return r ? "(ok)" : r.error().text; }

TEST(MemoryText, CheckText) {
    struct Case {
        std::string in;
        std::expected<std::string, std::string> out;
    };
    // Adjacent cases share this text: the separator line is refused with blanks around the sign
    // and with CRLF line ends alike.
    const std::string sep_refusal = "le texte ne peut pas contenir une ligne « § » (séparateur)";
    // Blank means Unicode blank here: a text made of U+00A0 and U+3000 is empty, and U+2003 is
    // trimmed from the end of "x". A "§" that shares its line with other text is ordinary content.
    // Line ends inside the text are kept, so "l1\r\nl2" comes back with its CRLF.
    const std::vector<Case> cases = {
        {"   \t\n ", std::unexpected("texte vide")},
        {"\u00A0\u3000", std::unexpected("texte vide")},
        {"a\n  §  \nb", std::unexpected(sep_refusal)},
        {"a\r\n§\r\nb", std::unexpected(sep_refusal)},
        {"a § b", "a § b"},
        {"  x\u2003", "x"},
        {"l1\r\nl2", "l1\r\nl2"},
    };
    for (const auto& c : cases) {
        auto got = check_text(c.in);
        // The table holds plain strings for errors, so the result is rebuilt with the error's text
        // alone before the two are compared.
        std::expected<std::string, std::string> text;
        if (got) text = *got;
        else text = std::unexpected(got.error().text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(MemoryText, SplitEntries) {
    struct Case {
        std::string in;
        Entries out;
    };
    // Entries are trimmed at both ends and empty ones dropped, so "§\n§\n a \n§\n \n§" gives just
    // "a". Blank lines and indentation inside an entry survive. A line counts as a separator when
    // "§" is alone on it apart from blanks, which is why "§§" stays content.
    const std::vector<Case> cases = {
        {"", {}},
        {"a\n§\nb", {"a", "b"}},
        {"a\r\n§\r\nb", {"a", "b"}},
        {"a\n \t§  \nb", {"a", "b"}},
        {"a\n\n  b\n", {"a\n\n  b"}},
        {"§\n§\n a \n§\n \n§", {"a"}},
        {"a § b", {"a § b"}},
        {"§§\nx", {"§§\nx"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_entries(c.in), c.out) << c.in;
}

TEST_F(MemoryTest, AddAppendsAndWritesThePlainFormat) {
    // Usage holds the characters used, the limit and the number of entries. The blanks around
    // "first" are gone before counting, which leaves 5.
    EXPECT_EQ(add(dir_a_, Target::Memory, "  first  "), (Usage{5, 2200, 1}));
    // The separator "\n§\n" counts for 3 characters and "second\nline" for 11, its newline
    // included: 5 + 3 + 11 = 19.
    EXPECT_EQ(add(dir_a_, Target::Memory, "second\nline"), (Usage{5 + 3 + 11, 2200, 2}));
    // No separator or newline follows the last entry.
    EXPECT_EQ(slurp(file()), "first\n§\nsecond\nline");
    EXPECT_FALSE(fs::exists(file(Target::User)));
    // Reading the usage of a file that does not exist gives zero entries, not an error. The two
    // targets have separate files and limits.
    EXPECT_EQ(usage(dir_a_, Target::User), (Usage{0, 1375, 0}));
}

TEST_F(MemoryTest, RefusalsChangeNothing) {
    // Existing content lets the test tell a refusal that leaves the file alone from one that
    // empties or rewrites it.
    spit(file(), "keep");
    EXPECT_EQ(error_of(add(dir_a_, Target::Memory, "   ")), "texte vide");
    EXPECT_EQ(error_of(add(dir_a_, Target::Memory, "x\n § \ny")),
              "le texte ne peut pas contenir une ligne « § » (séparateur)");
    EXPECT_EQ(slurp(file()), "keep");
    // The same sign inside a line is accepted, so the refusal above comes from the line being a
    // separator, not from the character.
    EXPECT_TRUE(add(dir_a_, Target::Memory, "x § y"));
    EXPECT_EQ(slurp(file()), "keep\n§\nx § y");
}

TEST_F(MemoryTest, CrlfFileIsRewrittenWithPlainSeparators) {
    // Reading accepts CRLF around the separator and after the last entry.
    spit(file(), "one\r\n§\r\ntwo\r\n");
    EXPECT_EQ(entries(dir_a_, Target::Memory), (Entries{"one", "two"}));
    EXPECT_TRUE(add(dir_a_, Target::Memory, "three"));
    // An addition writes the whole list again, so the old entries also lose their CRLF separators
    // and the trailing line end.
    EXPECT_EQ(slurp(file()), "one\n§\ntwo\n§\nthree");
}

TEST_F(MemoryTest, LimitCountsCharactersSeparatorsIncluded) {
    // 2200 = 100 + 3 + 2097: exactly the limit is allowed.
    spit(file(), std::string(100, 'x'));
    EXPECT_EQ(add(dir_a_, Target::Memory, std::string(2097, 'y')), (Usage{2200, 2200, 2}));

    // The file is reset because the addition above filled it. One more character gives 100 + 3 +
    // 2098 = 2201, the first refused total.
    spit(file(), std::string(100, 'x'));
    EXPECT_EQ(error_of(add(dir_a_, Target::Memory, std::string(2098, 'y'))),
              "plein : 2201/2200 caractères — supprime ou fusionne des entrées d'abord (memory_remove / memory_patch)");
    EXPECT_EQ(slurp(file()), std::string(100, 'x'));

    // Replacing the whole text meets the same limit with the same count, but its error is a
    // ReplaceError and its message lacks the advice to remove or merge entries.
    auto whole = replace_all_if(dir_a_, Target::Memory, std::string(100, 'x') + "\n§\n" + std::string(2098, 'y'));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), ReplaceError::refused("plein : 2201/2200 caractères"));

    std::string accents;
    // "é" takes two bytes in UTF-8, so this text is 4400 bytes but 2200 characters. It would be
    // refused if the limit counted bytes.
    for (int i = 0; i < 2200; ++i) accents += "é";
    EXPECT_EQ(replace_all_if(dir_a_, Target::Memory, accents), (Usage{2200, 2200, 1}));
    // The user file is empty, so no separator is added to the 2200, but its limit is 1375.
    EXPECT_EQ(error_of(add(dir_a_, Target::User, accents)),
              "plein : 2200/1375 caractères — supprime ou fusionne des entrées d'abord (memory_remove / memory_patch)");
}

TEST_F(MemoryTest, PatchCases) {
    struct Case {
        std::string old_text, new_text, outcome; // outcome: the error, or the file after
    };
    // Built so that "le " occurs in two entries, "chien" twice within one entry, and "chat" and
    // "maison" once in all.
    const std::string start = "le chat dort\n§\nle chien chien\n§\nmaison";
    // The text to replace must occur in exactly one entry and once within it; the two failures
    // have their own messages. The new text passes the same checks as an added one. It replaces
    // the matched part, not the entry: "chat" to "lion" keeps "le" and "dort". The result is
    // trimmed, so "  villa  " ends up as "villa".
    const std::vector<Case> cases = {
        {"", "x", "`old` vide"},
        {"absent", "x", "`absent` introuvable"},
        {"le ", "x", "`le ` apparaît dans plusieurs entrées — précise"},
        {"chien", "x", "`chien` doit être unique dans l'entrée"},
        {"maison", " \n ", "texte vide"},
        {"maison", "a\n§\nb", "le texte ne peut pas contenir une ligne « § » (séparateur)"},
        {"chat", "lion", "le lion dort\n§\nle chien chien\n§\nmaison"},
        {"maison", "  villa  ", "le chat dort\n§\nle chien chien\n§\nvilla"},
    };
    for (const auto& c : cases) {
        // Accepted cases change the file, so every case starts again from the same text.
        spit(file(), start);
        auto r = patch(dir_a_, Target::Memory, c.old_text, c.new_text);
        EXPECT_EQ(r ? slurp(file()) : r.error().text, c.outcome) << c.old_text;
        // A refusal must also leave the file as it was, which the outcome column cannot show
        // because it then holds the error.
        if (!r) {
            EXPECT_EQ(slurp(file()), start) << c.old_text;
        }
    }
}

TEST_F(MemoryTest, RemoveCases) {
    struct Case {
        std::string start, needle, outcome;
    };
    // The needle may be any part of an entry, and the whole entry goes: "ph" removes "alpha". An
    // empty needle is contained in every entry, so it removes a lone entry and leaves an empty
    // file, but is ambiguous when there are two.
    const std::vector<Case> cases = {
        {"a\n§\nb", "zz", "aucune entrée ne contient `zz`"},
        {"alpha\n§\nalps", "al", "plusieurs entrées contiennent `al` — précise"},
        {"alpha\n§\nbeta", "ph", "beta"},
        {"only", "", ""},
        {"a\n§\nb", "", "plusieurs entrées contiennent `` — précise"},
    };
    for (const auto& c : cases) {
        spit(file(), c.start);
        auto r = remove(dir_a_, Target::Memory, c.needle);
        EXPECT_EQ(r ? slurp(file()) : r.error().text, c.outcome) << c.start << " / " << c.needle;
    }
}

TEST_F(MemoryTest, ReplaceChecksTheBase) {
    spit(file(), "a\n§\nb");
    // Spaces around entries, CRLF and extra separators are no change.
    EXPECT_EQ(replace_all_if(dir_a_, Target::Memory, "c", " a \r\n§\r\n§\nb\n"), (Usage{1, 2200, 1}));
    EXPECT_EQ(slurp(file()), "c");

    // The agent added an entry since the app read the file.
    spit(file(), "c\n§\nnew");
    auto stale = replace_all_if(dir_a_, Target::Memory, "d", "c");
    ASSERT_FALSE(stale);
    // The error carries the current file text, so the caller can see what it would have
    // overwritten.
    EXPECT_EQ(stale.error(), ReplaceError::changed("c\n§\nnew"));
    EXPECT_EQ(slurp(file()), "c\n§\nnew");

    // Without a base nothing is compared and the file is replaced whatever it holds. An empty text
    // is allowed here, unlike in add, and leaves an empty file.
    EXPECT_EQ(replace_all_if(dir_a_, Target::Memory, ""), (Usage{0, 2200, 0}));
    EXPECT_EQ(slurp(file()), "");
}

TEST_F(MemoryTest, RenderBlock) {
    spit(file(), "a\n§\nb");
    // An empty or missing target still gets its heading. 5 of 2200 characters is about 0.2 %,
    // shown as 0.
    EXPECT_EQ(render_block(dir_a_),
              "## MÉMOIRE (5/2200 caractères, 0 %)\n- a\n- b\n\n## PROFIL (0/1375 caractères, 0 %)\n\n");

    spit(file(), "line1\nline2");
    // A lone 0xff byte is not valid UTF-8. The profile section then shows the read error in place
    // of its entries, while the memory section is still rendered.
    spit(file(Target::User), "\xff");
    // Later lines of an entry are indented under its dash. 11 of 2200 is 0.5 %, which is also
    // shown as 0.
    EXPECT_EQ(render_block(dir_a_),
              "## MÉMOIRE (11/2200 caractères, 0 %)\n- line1\n  line2\n\n## PROFIL\n(illisible : lecture " +
                  dudove::home::quoted(file(Target::User)) + " impossible : contenu non UTF-8)\n\n");
}

TEST_F(MemoryTest, LockFileLocation) {
    EXPECT_EQ(lock_file(dir_a_), home_.run_dir() / "memory-a.lock");
    // Appending an empty part adds a trailing slash. Both spellings must give one lock file, or
    // two callers could change the same memory under different locks.
    EXPECT_EQ(lock_file(dir_a_ / ""), home_.run_dir() / "memory-a.lock");

    const fs::path outside = dir_ / "elsewhere" / "a";
    // A folder that is not under the home's agents folder keeps its lock inside itself.
    EXPECT_EQ(lock_file(outside), outside / ".memory.lock");

    const fs::path no_run = dir_ / "bare" / "agents" / "a";
    // The layout looks like a home but has no run folder beside agents, so the lock falls back to
    // the agent's own folder.
    fs::create_directories(no_run);
    EXPECT_EQ(lock_file(no_run), no_run / ".memory.lock");

    // Only an agent id names a file in `run`.
    const fs::path odd = home_.agents_dir() / "Not An Id";
    EXPECT_EQ(lock_file(odd), odd / ".memory.lock");

}

TEST_F(MemoryTest, LinksInsideTheAgentFolderAreRefused) {
    const fs::path victim = dir_ / "victim";
    spit(victim, "secret");

    fs::create_symlink(victim, file());
    auto read = entries(dir_a_, Target::Memory);
    ASSERT_FALSE(read);
    // Only the start of the message is compared, since the reason after the colon is left open.
    EXPECT_TRUE(read.error().text.starts_with("lecture " + dudove::home::quoted(file()) + " impossible : ")) << read.error();
    fs::remove(file());

    // The new content first goes to this temporary name. A link placed there must make the write
    // fail rather than send the text into the victim file.
    fs::create_symlink(victim, dir_a_ / "MEMORY.md.tmp");
    auto added = add(dir_a_, Target::Memory, "x");
    EXPECT_TRUE(error_of(added).starts_with("write " + dudove::home::quoted(dir_a_ / "MEMORY.md.tmp") + ": "))
        << error_of(added);
    EXPECT_EQ(slurp(victim), "secret");
    EXPECT_FALSE(fs::exists(file()));
}

// Memory files are not private: they get the usual bits of a new file, and no temporary stays.
TEST_F(MemoryTest, WrittenFileHasTheUsualModeAndNoTemporary) {
    // The umask decides the final mode: 0666 without 022 is 0644. It belongs to the whole process,
    // so it is put back before the first assertion that could leave the test.
    const mode_t old = ::umask(022);
    auto added = add(dir_a_, Target::Memory, "x");
    ::umask(old);
    ASSERT_TRUE(added) << error_of(added);
    EXPECT_EQ(mode_of(file()), 0644u);
    EXPECT_FALSE(fs::exists(dir_a_ / "MEMORY.md.tmp"));
}

TEST_F(MemoryTest, ThreadsKeepEveryAddition) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // A failed ASSERT returns from the lambda, so it ends this thread's loop and not the
            // test.
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(add(dir_a_, Target::Memory, fmt::format("t{}-{}", t, i)));
        });
    for (auto& th : threads) th.join();
    // Each addition reads the file, appends and writes it back. Two threads doing so at once would
    // lose entries, so 2 x 40 = 80 shows that the lock covers the whole sequence.
    EXPECT_EQ(entries(dir_a_, Target::Memory)->size(), 80u);
}

TEST_F(MemoryTest, HolderReleasingSoonOnlyDelays) {
    // flock belongs to the open file description, so this separate descriptor blocks add even
    // though both are in one process.
    common::UniqueFd holder(::open(lock_file(dir_a_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    const auto start = Clock::now();
    // An EXPECT and not an ASSERT: leaving here early would destroy a thread that is still
    // joinable, which terminates the program.
    EXPECT_TRUE(add(dir_a_, Target::Memory, "x"));
    const auto waited = Clock::now() - start;
    release.join();
    // The release thread starts its 300 ms before the clock is read, so the measured wait can be
    // slightly shorter.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

// Another process holds the lock for 7 s: every change gives up after about 5 s, nothing written.
TEST_F(MemoryTest, LockHeldByAnotherProcessIsBusy) {
    spit(file(), "kept");
    const std::string lock = lock_file(dir_a_).string();
    std::vector<std::string> args = {"flock", lock, "sleep", "7"};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must stay unchanged until the spawn. The
    // list ends with a null pointer, as the exec family requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own process group, so that the `sleep` it starts goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "flock", nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, and the pid is usable only after a zero.
    ASSERT_EQ(spawned, 0);
    // Runs on every way out of the test, failed assertions included. The negative pid signals the
    // whole group: killing flock alone would leave sleep with the inherited descriptor, and so
    // with the lock. waitpid then collects the child.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};

    // Wait until the child has the lock.
    common::UniqueFd probe(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_TRUE(probe);
    const auto until = Clock::now() + std::chrono::seconds(5);
    bool held = false;
    while (!held && Clock::now() < until) {
        // Getting the lock means the child does not have it yet. The probe gives it back at once
        // and pauses, so the child can take it.
        if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe.get(), LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            held = true;
        }
    }
    ASSERT_TRUE(held);

    // A limit of 300 ms ends the wait long before the 7 s holder is done.
    const LockWait wait{std::chrono::milliseconds(300), std::chrono::milliseconds(5)};
    const auto start = Clock::now();
    std::string added, patched, removed;
    std::optional<std::expected<Usage, ReplaceError>> replaced;
    std::vector<std::thread> ops;
    // The four changes wait side by side, so the test lasts about one limit and not four. Each
    // thread writes its own variable, and these are read only after the joins.
    ops.emplace_back([&] { added = error_of(add(dir_a_, Target::Memory, "new", wait)); });
    ops.emplace_back([&] { patched = error_of(patch(dir_a_, Target::Memory, "kept", "x", wait)); });
    ops.emplace_back([&] { removed = error_of(remove(dir_a_, Target::Memory, "kept", wait)); });
    ops.emplace_back([&] { replaced = replace_all_if(dir_a_, Target::Memory, "y", std::nullopt, wait); });
    for (auto& t : ops) t.join();
    const auto waited = Clock::now() - start;

    EXPECT_EQ(added, "mémoire occupée, réessaie");
    EXPECT_EQ(patched, "mémoire occupée, réessaie");
    EXPECT_EQ(removed, "mémoire occupée, réessaie");
    // The optional shows that the call returned; the second part, that it returned an error.
    ASSERT_TRUE(replaced && !*replaced);
    EXPECT_EQ(replaced->error(), ReplaceError::busy());
    // Each waited its whole limit, and not much longer.
    EXPECT_GE(waited, wait.limit);
    EXPECT_LT(waited, wait.limit + std::chrono::milliseconds(1500));
    EXPECT_EQ(slurp(file()), "kept");
}

} // namespace
