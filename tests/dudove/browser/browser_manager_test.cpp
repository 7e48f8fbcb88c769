// The browser manager's state: its one load, sites.json, the version rule, events, the backend's
// way back and the helpers over the vault.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/files.hpp"
#include "browser/sites.hpp"
#include "events/bus.hpp"
#include "log_capture.hpp"
#include "quiet_backend.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = dudove::browser;
using b::sites::BrowserManager;
using b::sites::SitesFile;

// A backend that only keeps the Source it is given.
class SourceKeeper final : public test_support::QuietBackend {
public:
    // Kept public so a test can call the stored callbacks itself, as a real backend would.
    b::Source source;
    void set_source(b::Source s) override { source = std::move(s); }
};

// The braces fill PlainCookie by position, so the values must stay in its member order. The
// closing nullopt is the missing expiry that the way-back test checks for after the vault has held
// the cookie.
b::PlainCookie session_cookie(std::string name, std::string value) {
    return {std::move(name), std::move(value), ".example.com", "/", true, true, "lax", false, true, std::nullopt};
}

// dir() only names the folder and creates nothing, which lets a test check that construction
// leaves the disk alone. Calling make() again in one test gives a second manager over the same
// files, which is how a restart is played out.
class Manager : public test_support::TempDirFixture {
protected:
    fs::path dir() const { return dir_ / "browser"; }
    std::shared_ptr<BrowserManager> make(std::shared_ptr<b::Backend> backend = std::make_shared<b::NullBackend>()) {
        return BrowserManager::with_backend({dir_}, true, std::move(backend));
    }
};

TEST(SitesVersion, NeverGoesBackAndFollowsTheClock) {
    EXPECT_EQ(b::sites::next_version(0, 1000), 1000u);
    // The result is the larger of the clock and the previous version plus one. A clock equal to
    // the previous version therefore still moves it: 1000 and 1000 give 1001.
    EXPECT_EQ(b::sites::next_version(1000, 1000), 1001u);
    EXPECT_EQ(b::sites::next_version(5000, 1000), 5001u);
    // A clock before the epoch must not wrap into a huge unsigned number: with -5 the previous
    // version wins and 7 becomes 8.
    EXPECT_EQ(b::sites::next_version(7, -5), 8u);
}

TEST(SitesFileFormat, ReadsAndWrites) {
    auto empty = SitesFile::parse("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, SitesFile{});
    // Unknown keys such as "extra" are ignored, and absent ones leave their member empty.
    EXPECT_EQ(*SitesFile::parse(R"({"version": 3, "extra": [1]})"), (SitesFile{3, {}, {}, {}, {}, {}}));
    // One bad field refuses the whole file. The cases cover a negative, repeated or fractional
    // version, wrong types, a last_cut without its "ms", cut-off text and a top level that is not
    // an object.
    for (const char* bad : {R"({"version": -1})", R"({"version": 1, "version": 2})", R"({"version": 1.0})",
                            R"({"sites": "a"})", R"({"last_cut": {"version": 1, "by": "x"}})",
                            R"({"manual": {"a": [1]}})", R"({"rejected": {"a": "b"}})", "[", "[]"}) {
        auto r = SitesFile::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "sites.json illisible") << bad;
    }
    SitesFile f{9, {"a.com", "b.org"}, {{"a.com", 5}}, {{"alpha|a.com", 6}}, b::sites::LastCut{8, "app", 7},
                {{"alpha", {"a.com"}}}};
    // The text is compared byte for byte, so key order and the two-space indent are part of the
    // format.
    EXPECT_EQ(f.to_json(), R"({
  "version": 9,
  "sites": [
    "a.com",
    "b.org"
  ],
  "rejected": {
    "a.com": 5
  },
  "refusals": {
    "alpha|a.com": 6
  },
  "last_cut": {
    "version": 8,
    "by": "app",
    "ms": 7
  },
  "manual": {
    "alpha": [
      "a.com"
    ]
  }
})");
    EXPECT_EQ(*SitesFile::parse(f.to_json()), f);
    EXPECT_TRUE(f.is_manual("alpha", "a.com"));
    // Names are compared as they stand, with no case folding.
    EXPECT_FALSE(f.is_manual("alpha", "A.com"));
    EXPECT_FALSE(f.is_manual("beta", "a.com"));
    // With no cut recorded, the key is still written, as null.
    EXPECT_NE(SitesFile{}.to_json().find("\"last_cut\": null"), std::string::npos);
}

TEST_F(Manager, ConstructionTouchesNothingAndTheFirstLockLoadsOnce) {
    test_support::LogCapture logs;
    auto manager = make();
    EXPECT_FALSE(fs::exists(dir()));
    {
        auto state = manager->lock();
        EXPECT_FALSE(state->error);
        EXPECT_TRUE(state->transport && state->signers && state->vault);
        EXPECT_EQ(state->file, SitesFile{});
        EXPECT_FALSE(state->cut_pending);
    }
    (void)manager->lock();
    // Two locks have been taken by now, so a count of one shows that the second reused the loaded
    // state.
    EXPECT_EQ(logs.count("navigateur: état chargé sites=0 version=0 copies=true"), 1u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(fs::file_size(dir() / "transport.key"), 32u);
    EXPECT_EQ(fs::file_size(dir() / "vault.key"), 32u);
    // Loading creates the two key files but neither of the data files, since there is nothing to
    // store yet.
    EXPECT_FALSE(fs::exists(dir() / "sites.json"));
    EXPECT_FALSE(fs::exists(dir() / "vault.bin"));
}

TEST_F(Manager, UnfinishedCutLoadsCut) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    // The link's target does not exist, so a check that follows links, as fs::exists does, would
    // see no cut.json. The entry itself has to count as the marker, whatever it points to.
    fs::create_symlink("/nonexistent", dir() / "cut.json");
    test_support::LogCapture logs;
    auto manager = make();
    EXPECT_TRUE(manager->lock()->cut_pending);
    EXPECT_FALSE(manager->lock()->error);
    EXPECT_EQ(logs.count("navigateur: coupure inachevée trouvée — tout reste coupé"), 1u);
}

TEST_F(Manager, AFailedLoadKeepsNothingAndRefusesUntilRestart) {
    ASSERT_TRUE(b::ensure_dir(dir(), true));
    spit(dir() / "sites.json", R"({"version": -1})");
    // Gives the planted file the same 0600 mode the manager uses for its own, leaving the negative
    // version as the thing under test.
    ASSERT_EQ(::chmod((dir() / "sites.json").c_str(), 0600), 0);
    test_support::LogCapture logs;
    auto manager = make();
    {
        auto state = manager->lock();
        EXPECT_EQ(state->error, "sites.json illisible");
        // None of the three parts may be left set after a failure, even one that could have been
        // loaded before sites.json was read.
        EXPECT_FALSE(state->transport || state->signers || state->vault);
    }
    EXPECT_EQ(logs.count("navigateur: état illisible — tout est refusé error=\"sites.json illisible\""), 1u);
    EXPECT_EQ(manager->mark_rejected("example.com").error(), "navigateur indisponible : sites.json illisible");
    // mask and cookies_for have no way to return an error, so after a failed load they fall back
    // to the unchanged text and an empty list. mark_rejected does return one, with the load error
    // behind a prefix.
    EXPECT_EQ(manager->mask("value-12345"), "value-12345");
    EXPECT_TRUE(manager->cookies_for("example.com").empty());
    // Mended on disk, still refused: the load is never tried again in this process.
    spit(dir() / "sites.json", "{}");
    EXPECT_TRUE(manager->lock()->error);
    // A new manager over the same folder loads the mended file, so the refusal lived in the first
    // manager's memory and not on disk.
    EXPECT_FALSE(make()->lock()->error);
}

TEST_F(Manager, RejectionIsWrittenThenSwappedAndPublishedWithTheSameVersion) {
    auto bus = std::make_shared<dudove::events::Bus>();
    // Subscribed before anything is emitted, so an event for version 4 would be the first one
    // received below.
    auto sub = bus->subscribe();
    auto manager = make();
    manager->emit(4); // no bus yet: nothing
    manager->set_bus(bus);
    {
        auto state = manager->lock();
        // Changed in memory only. Finding 12 in the file and in the event later shows that a
        // rejection writes and publishes the current version without raising it.
        state->file.version = 12;
    }
    ASSERT_TRUE(manager->mark_rejected("example.com"));
    auto stored = SitesFile::parse(slurp(dir() / "sites.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 12u);
    EXPECT_EQ(stored->rejected.count("example.com"), 1u);
    EXPECT_EQ(mode_of(dir() / "sites.json"), 0600u);
    auto event = sub.try_recv();
    ASSERT_EQ(event.status, dudove::events::Subscription::Status::text);
    EXPECT_EQ(event.text, R"({"kind":"browser_changed","version":12})");
    // A timeout here means the queue is empty: one rejection publishes one event.
    EXPECT_EQ(sub.try_recv().status, dudove::events::Subscription::Status::timeout);

    // A failed write leaves the state as it was and says why.
    fs::create_directory(dir() / "sites.json.tmp");
    // A directory now sits on the temporary file's name, so the write fails before sites.json can
    // be replaced.
    auto failed = manager->mark_rejected("other.org");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(manager->lock()->file.rejected.count("other.org"), 0u);
    EXPECT_EQ(sub.try_recv().status, dudove::events::Subscription::Status::timeout);
}

TEST_F(Manager, TheBackendsWayBackHoldsTheManagerWeakly) {
    auto backend = std::make_shared<SourceKeeper>();
    auto manager = make(backend);
    manager->wire();
    ASSERT_TRUE(backend->source.cookies && backend->source.rejected);
    {
        auto state = manager->lock();
        // The inner scope ends the hold on the state before the callbacks below go back to the
        // same manager.
        ASSERT_TRUE(state->vault->accept("example.com", 1000, {session_cookie("sid", "long-secret-value")}, 2000));
    }
    auto cookies = backend->source.cookies("example.com");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].domain, ".example.com");
    EXPECT_FALSE(cookies[0].expires);
    EXPECT_TRUE(backend->source.cookies("www.example.com").empty());
    EXPECT_EQ(manager->mask("a long-secret-value b"), "a [cookie masqué] b");
    backend->source.rejected("example.com");
    EXPECT_EQ(manager->lock()->file.rejected.count("example.com"), 1u);

    // The backend outlives the manager here and still holds both callbacks. A strong reference
    // inside them would keep the manager alive past this reset, and the cookie would still be
    // returned.
    manager.reset();
    EXPECT_TRUE(backend->source.cookies("example.com").empty());
    backend->source.rejected("example.com"); // nothing to note it in: nothing happens
}

TEST_F(Manager, AgentIdsAreTheAgentsFolders) {
    std::vector<std::string> errors;
    // A missing agents folder counts as no agents, not as an error.
    EXPECT_TRUE(BrowserManager::agent_ids(dir_, errors).empty());
    EXPECT_TRUE(errors.empty());
    fs::create_directories(dir_ / "agents" / "alpha");
    fs::create_directories(dir_ / "agents" / "beta");
    spit(dir_ / "agents" / "notes.txt", "x");
    // The link leads to a real directory, so a test that follows links would list it as a third
    // agent. It and the plain file are left out without an error.
    fs::create_directory_symlink(dir_ / "agents" / "alpha", dir_ / "agents" / "link");
    auto ids = BrowserManager::agent_ids(dir_, errors);
    // Directory iteration has no fixed order, so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(errors.empty());
}

} // namespace
