// The pending skills-sync request file and the cleaning of free-text reasons.
#include "skills/sync_request.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
namespace sync = skills::sync_request;

TEST(SyncReason, OneCleanLineOfAtMost200Characters) {
    struct Case {
        std::string in, out;
    };
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "é";
    const Case cases[] = {
        {"  a\nb  ", "ab"},
        {long_text, long_text.substr(0, 400)},
        {"\t\u200B\u2028\x01\u0085", ""},
        {" x\u00A0 ", "x"},
        {"  " + std::string(199, 'a') + " bc", std::string(199, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(sync::sanitize_reason(c.in), c.out) << c.in;
}

class SyncFile : public test_support::BareHomeFixture {};

TEST_F(SyncFile, AnUnreadableFileReadsAsEmptyWarnedOnceUntilItIsRewritten) {
    EXPECT_EQ(sync::state(home_), sync::State{});
    std::ofstream(home_.root / "skills-sync.json") << "{";
    test_support::LogCapture logs;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sync::state(home_), sync::State{});
    EXPECT_EQ(logs.count("warning skills-sync.json corrompu : traité comme vide"), 1u);
    EXPECT_EQ(logs.count("debug skills-sync.json corrompu : traité comme vide"), 2u);
    EXPECT_EQ(test_support::slurp(home_.root / "skills-sync.json"), "{");

    auto made = sync::request(home_, "ana", "pdf", 5);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(sync::state(home_), *made);
    std::ofstream(home_.root / "skills-sync.json") << "[]";
    (void)sync::state(home_);
    EXPECT_EQ(logs.count("warning skills-sync.json corrompu : traité comme vide"), 2u);
}

} // namespace
