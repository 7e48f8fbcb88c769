// Browsing autonomy: the rolling limits, the journal and its halving, the protected actions, the
// owner's switch, and the approval screenshots kept beside them.
#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/autonomy.hpp"
#include "browser/shots.hpp"
#include "browser/sites.hpp"
#include "common/clock.hpp"
#include "fixed_clock.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

namespace autonomy_test {

namespace fs = std::filesystem;
namespace b = dudove::browser;
namespace autonomy = b::autonomy;
using b::ActionEntry;
using b::ActionLog;
using b::Why;
constexpr std::int64_t NOW = test_support::NOW;

// Builds a journal entry in which only the time, the commit flag and the label vary from test to
// test.
ActionEntry entry(std::int64_t ms, bool commit, std::string label = "Suivant") {
    return ActionEntry::make("site.test", "browser_click_text", label, "https://site.test/a", commit, true, std::nullopt, ms);
}

// Each test gets its own ActionLog and an empty folder, so the limits start from nothing.
class BrowserJournal : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "browser"; }
    ActionLog log_;
};

TEST_F(BrowserJournal, TwoHundredActionsAnHourOfWhichFortyCommit) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(log_.record(dir(), "alpha", entry(NOW + i, true)));
    // Only 40 entries are in, far below 200, so this refusal comes from the separate limit on
    // committing actions.
    auto commit = log_.record(dir(), "alpha", entry(NOW + 40, true));
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error(), "limite d'actions autonomes atteinte");
    EXPECT_FALSE(log_.has_room("alpha", true, NOW + 40));
    // Plain actions are still accepted after the commit limit is reached: 160 of them bring the
    // total from 40 to 200.
    for (int i = 40; i < 200; ++i) ASSERT_TRUE(log_.record(dir(), "alpha", entry(NOW + i, false))) << i;
    auto over = log_.record(dir(), "alpha", entry(NOW + 200, false));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "limite d'actions autonomes atteinte");
    // The two refused actions were not written to the journal.
    EXPECT_EQ(log_.recent(dir(), "alpha", 1000).size(), 200u);
    // The first one leaves the window exactly an hour after it.
    EXPECT_FALSE(log_.has_room("alpha", false, NOW + 3'599'999));
    // An entry made at NOW counts while its age is below 3,600,000 ms. Here the oldest one leaves
    // and makes room for a single action.
    EXPECT_TRUE(log_.has_room("alpha", false, NOW + 3'600'000));
    // Limits are kept per agent, so a full alpha does not hold back beta, even for a commit.
    EXPECT_TRUE(log_.has_room("beta", true, NOW));
}

TEST_F(BrowserJournal, RecentReadsNewestFirstSkippingDamagedLines) {
    auto first = entry(NOW, false), second = entry(NOW + 1, true);
    ASSERT_TRUE(log_.record(dir(), "alpha", first));
    // Written straight to the file between two good records, so that reading has to step over it
    // and go on to the older one.
    std::ofstream(dir() / "actions" / "alpha.jsonl", std::ios::app) << "{pas du json\n";
    ASSERT_TRUE(log_.record(dir(), "alpha", second));
    EXPECT_EQ(log_.recent(dir(), "alpha", 50), (std::vector<ActionEntry>{second, first}));
    EXPECT_TRUE(log_.recent(dir(), "alpha", 0).empty());
    // The id comes first in the line, so fields are written in a set order and not sorted by name.
    EXPECT_EQ(slurp(dir() / "actions" / "alpha.jsonl").substr(0, 7), R"({"id":")");
    EXPECT_EQ(mode_of(dir() / "actions" / "alpha.jsonl"), 0600u);
    // The agent's id becomes part of a file name, so a slash, a dot or nothing at all is refused.
    // Writing reports an error, while reading gives an empty list.
    for (const char* bad : {"a/b", "a.b", ""}) {
        EXPECT_EQ(log_.record(dir(), bad, first).error(), "identifiant d'agent inattendu");
        EXPECT_TRUE(log_.recent(dir(), bad, 50).empty());
    }
    // The line has neither label_from_agent nor shot; parsing accepts that and takes them as false
    // and absent.
    auto parsed = ActionEntry::parse(R"({"id":"x","ms":1,"site":"s","tool":"t","label":"l","url":"u","commit":false})");
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->label_from_agent);
    EXPECT_FALSE(parsed->shot);
}

TEST_F(BrowserJournal, IsHalvedPastTwoMebibytes) {
    // Each line is a little over 4000 bytes, so under 475 entries reach the 1.9 MB mark.
    const std::string label(4000, 'l');
    std::size_t n = 0;
    // Spread over hours so that the limits never stop the writing.
    while (fs::exists(dir() / "actions" / "alpha.jsonl") ? fs::file_size(dir() / "actions" / "alpha.jsonl") < 1'900'000 : true)
        ASSERT_TRUE(log_.record(dir(), "alpha", entry(NOW + static_cast<std::int64_t>(n++) * 3'600'000, false, label)));
    const std::string before = slurp(dir() / "actions" / "alpha.jsonl");
    std::size_t lines = 0;
    // Writes until the file shrinks, which is how the halving is noticed. About 50 more lines lead
    // from 1.9 MB to 2 MiB, so the bound of 200 only stops a loop that would not end.
    while (slurp(dir() / "actions" / "alpha.jsonl").size() >= before.size()) {
        ASSERT_TRUE(log_.record(dir(), "alpha", entry(NOW + static_cast<std::int64_t>(n++) * 3'600'000, false, label)));
        ASSERT_LT(++lines, 200u);
    }
    const std::string after = slurp(dir() / "actions" / "alpha.jsonl");
    EXPECT_LT(after.size(), 1'100'000u);
    EXPECT_GT(after.size(), 900'000u);
    // The cut falls between two lines: the kept half starts with a whole entry and still ends with
    // a newline.
    EXPECT_EQ(after.front(), '{');
    EXPECT_EQ(after.back(), '\n');
    auto newest = log_.recent(dir(), "alpha", 1);
    ASSERT_EQ(newest.size(), 1u);
    // The entry that set off the halving is itself kept; n was already advanced past it, hence n -
    // 1.
    EXPECT_EQ(newest[0].ms, NOW + static_cast<std::int64_t>(n - 1) * 3'600'000);
}

TEST_F(BrowserJournal, ConcurrentRecordsNeverPassTheLimit) {
    std::atomic<int> kept{0};
    {
        // The threads join when this vector goes out of scope, so the counter is final before it
        // is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // The 8 threads offer 240 actions within 240 ms, 64 of them commits. The 176 plain
                // ones plus the 40 commits allowed make 216, so the total limit is reached in any
                // order and exactly 200 must be kept.
                for (int i = 0; i < 30; ++i)
                    if (log_.record(dir(), "alpha", entry(NOW + t * 30 + i, i % 4 == 0))) ++kept;
            });
    }
    EXPECT_EQ(kept.load(), 200);
    EXPECT_EQ(log_.recent(dir(), "alpha", 500).size(), 200u);
}

TEST(AutonomyWords, WholeWordsOfLowerCasedText) {
    // Text is lower-cased, the curly apostrophe becomes a straight one and the hyphen a space,
    // with a space at each end. That padding lets a whole word be searched for as plain text.
    EXPECT_EQ(autonomy::words("Changer d’e-mail"), " changer d'e mail ");
    EXPECT_EQ(autonomy::words("  !! "), "  ");
    // List entries have to be in the same normalised form, "e mail" and not "e-mail", or they
    // would never match.
    constexpr std::array<std::string_view, 2> list{"changer d'e mail", "pay"};
    EXPECT_TRUE(autonomy::has_word(autonomy::words("Changer d’e-mail"), list));
    EXPECT_FALSE(autonomy::has_word(autonomy::words("paypal"), list));
}

TEST(AutonomyRules, ProtectedActionsGoToTheOwner) {
    // Builds a check on a harmless address with the same label from agent and page, so that each
    // case differs from an allowed one by a single fact.
    auto check = [](std::string tool, std::string label, b::TargetFacts facts, bool found = true) {
        autonomy::AutonomyCheck c;
        c.tool = std::move(tool);
        c.url = "https://site.test/feed";
        c.label = label;
        c.page_label = std::move(label);
        c.target = facts;
        c.found = found;
        return c;
    };
    const b::TargetFacts button{"x"}, field{"", false, true}, secret_field{"", true, true}, file_input{"", false, false, false, true};
    EXPECT_EQ(autonomy::protected_reason(check("browser_click", "Pay now", button)), Why::Payment);
    // Without a label there is nothing to judge by, so the action goes to the owner rather than
    // through.
    EXPECT_EQ(autonomy::protected_reason(check("browser_click", "", button)), Why::Doubt);
    EXPECT_EQ(autonomy::protected_reason(check("browser_click", "Suivant", button)), std::nullopt);
    EXPECT_EQ(autonomy::protected_reason(check("browser_fill", "Nom", secret_field)), Why::Secret);
    // Filling something that is not a field is doubtful, whatever its label says.
    EXPECT_EQ(autonomy::protected_reason(check("browser_fill", "Nom", button)), Why::Doubt);
    auto card = check("browser_fill", "Nom", field);
    // The label and the field look harmless; the selector alone marks it as a card number.
    card.selector = "#cc-number";
    EXPECT_EQ(autonomy::protected_reason(card), Why::Secret);
    // No target was found, which is fine for Tab, as it only moves the focus. The key is trimmed
    // and compared without case. Enter could submit something, so without a target it is in doubt.
    auto tab = check("browser_key", "", {}, false);
    tab.key = " TAB ";
    EXPECT_EQ(autonomy::protected_reason(tab), std::nullopt);
    tab.key = "Enter";
    EXPECT_EQ(autonomy::protected_reason(tab), Why::Doubt);
    auto photos = check("browser_upload", "Ajouter", file_input);
    photos.files = 1;
    EXPECT_EQ(autonomy::protected_reason(photos), std::nullopt);
    photos.files = 0;
    EXPECT_EQ(autonomy::protected_reason(photos), Why::File);
    // The file count is still 0, yet the answer changes from File to Doubt: whether the target
    // takes files is looked at before the count.
    photos.target.file = false;
    EXPECT_EQ(autonomy::protected_reason(photos), Why::Doubt);

    // A leading "accounts" in the host is enough, but a domain that is itself named "pay" is not.
    // Path parts are compared without case and by words split at hyphens, so "sign-in" is found
    // inside a longer slug. An address that can't be parsed is in doubt and so not allowed.
    EXPECT_EQ(autonomy::url_guard("https://accounts.site.test/x"), Why::Account);
    EXPECT_EQ(autonomy::url_guard("https://pay.test/x"), std::nullopt);
    EXPECT_EQ(autonomy::url_guard("https://site.test/Settings/Security"), Why::Account);
    EXPECT_EQ(autonomy::url_guard("https://site.test/my-cart"), Why::Payment);
    EXPECT_EQ(autonomy::url_guard("https://site.test/help/how-to-sign-in-now"), Why::Account);
    EXPECT_EQ(autonomy::url_guard("pas une adresse"), Why::Doubt);
}

// Sets up an agent with browsing enabled and two granted sites, plus a manager that runs on the
// manual clock.
class AutonomySwitch : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        // The store calls below need the home that the base SetUp makes; its fatal failure would
        // not stop this function by itself.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dudove::store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt}));
        ASSERT_TRUE(dudove::store::update(home_, "alpha", [](dudove::store::AgentConfig& c) {
            c.browser_enabled = true;
            c.browser_sites = {"site.test", "autre.test"};
        }));
        manager_ = b::sites::BrowserManager::with_backend(home_, false, std::make_shared<b::NullBackend>());
        manager_->set_clock(clock_);
    }
    // Declared ahead of manager_ and so destroyed after it; keep this order, as SetUp hands the
    // clock to the manager.
    common::ManualClock clock_{NOW};
    std::shared_ptr<b::sites::BrowserManager> manager_;
};

TEST_F(AutonomySwitch, TheOwnersManualSetsHoldForTheManagerAndThePrompt) {
    auto record = *dudove::store::get(home_, "alpha");
    // Granted sites are autonomous until the owner says otherwise, and the list comes back sorted,
    // unlike the order in which they were granted.
    EXPECT_EQ(b::sites::autonomous_sites(home_, record), (std::vector<std::string>{"autre.test", "site.test"}));
    EXPECT_TRUE(manager_->is_autonomous("alpha", "site.test"));
    ASSERT_TRUE(manager_->set_autonomy("alpha", "site.test", false));
    EXPECT_FALSE(manager_->is_autonomous("alpha", "site.test"));
    // The record was fetched before the change, so the owner's choice is read from the home folder
    // and not from the agent's record.
    EXPECT_EQ(b::sites::autonomous_sites(home_, record), std::vector<std::string>{"autre.test"});
    // The version is taken from the clock, in milliseconds.
    EXPECT_EQ(manager_->lock()->file.version, static_cast<std::uint64_t>(NOW));
    EXPECT_EQ(manager_->set_autonomy("alpha", "absent.test", true).error(), "ce site n'est pas accordé à cet agent");
    // Switching off needs no grant, unlike switching on: the refusal is remembered and would hold
    // if the site were granted later.
    ASSERT_TRUE(manager_->set_autonomy("alpha", "absent.test", false));
    ASSERT_TRUE(manager_->set_autonomy("alpha", "absent.test", true).has_value() == false);
    ASSERT_TRUE(manager_->set_autonomy("alpha", "site.test", true));
    // The manual list holds the sites switched off. Switching site.test on again takes it out, and
    // only the ungranted one remains.
    EXPECT_EQ(manager_->lock()->file.manual.at("alpha"), std::vector<std::string>{"absent.test"});
    // The presence of this file turns off autonomy for every site, whatever the manual lists say.
    std::ofstream(home_.root / "browser" / "cut.json") << "{}";
    EXPECT_TRUE(b::sites::autonomous_sites(home_, record).empty());
}

class ShotsStore : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "browser"; }
    fs::path trash() const { return dir_ / "trash" / "browser-shots"; }
    // Must stay ahead of shots_, which is constructed from it; members are initialised in the
    // order of declaration.
    common::ManualClock clock_{NOW};
    b::Shots shots_{clock_};
};

TEST_F(ShotsStore, TiedAnsweredAndSweptAnHourLater) {
    // The id mixes upper and lower case hex digits with hyphens, all of which attach accepts.
    const std::string id = "0A1b2c3d-0000-4000-8000-000000000001";
    auto stored = shots_.store(dir(), "png");
    ASSERT_TRUE(stored);
    EXPECT_EQ(mode_of(*stored), 0600u);
    // Ties the stored image to the request by renaming it after the id, so its first path is no
    // longer the one to use.
    shots_.attach(dir(), id, "site.test", *stored);
    ASSERT_EQ(shots_.shot_for(id), dir() / "shots" / (id + ".png"));
    EXPECT_EQ(shots_.site_of(id), "site.test");
    // Pending at the first sweep, answered before the second.
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", NOW, {id}), 0u);
    // The first sweep that no longer finds the id among the pending ones starts its hour, here at
    // NOW + 10,000. The next falls one millisecond short of the end.
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", NOW + 10'000, {}), 0u);
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", NOW + 10'000 + 3'599'999, {}), 0u);
    fs::create_directories(trash());
    // The same name is already in the trash, so the image moved there gets the time of the sweep
    // in front, NOW + 3,610,000, and the older one stays.
    spit(trash() / (id + ".png"), "older");
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", NOW + 10'000 + 3'600'000, {}), 1u);
    EXPECT_FALSE(shots_.shot_for(id));
    EXPECT_FALSE(shots_.site_of(id));
    EXPECT_EQ(slurp(trash() / (std::to_string(NOW + 3'610'000) + "-" + id + ".png")), "png");
}

TEST_F(ShotsStore, UntiedImagesWaitADayAndAPendingOneADay) {
    // The file's own time is the real clock's: the scan judges it from there.
    const std::int64_t real = common::SystemClock::instance().now_ms();
    // Brings the store's clock in line with the file times, or the image's age would be measured
    // between two unrelated clocks.
    clock_.set_ms(real);
    auto stored = shots_.store(dir(), "png");
    ASSERT_TRUE(stored);
    // One id is a character too long at 65, the other holds a letter that is not hex. Neither is
    // tied, and the image stays where it was.
    for (const std::string& bad : {std::string(65, 'a'), std::string("0g")}) {
        shots_.attach(dir(), bad, "site.test", *stored);
        EXPECT_FALSE(shots_.shot_for(bad));
        EXPECT_TRUE(fs::exists(*stored));
    }
    // An image from outside the shots folder is ignored altogether, so not even the site is noted.
    shots_.attach(dir(), "abc", "site.test", dir_ / "elsewhere.png");
    EXPECT_FALSE(shots_.site_of("abc"));
    // Keeps the site for a request that has no image, so the two lookups can differ for one id.
    shots_.note_without_shot("def", "site.test");
    EXPECT_FALSE(shots_.shot_for("def"));
    EXPECT_EQ(shots_.site_of("def"), "site.test");
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", real, {"def"}), 0u);
    EXPECT_TRUE(shots_.site_of("def")); // pending, and not a day old yet
    // A day is 86,400,000 ms; the extra 100 s cover the gap between reading the clock and storing
    // the image. The count of 1 is the untied image. The note is dropped although its id is still
    // pending, so a request that is never answered doesn't stay for good.
    EXPECT_EQ(shots_.sweep(dir(), dir_ / "trash", real + 86'500'000, {"def"}), 1u);
    EXPECT_FALSE(shots_.site_of("def"));
    EXPECT_FALSE(fs::exists(*stored));
}

} // namespace autonomy_test
