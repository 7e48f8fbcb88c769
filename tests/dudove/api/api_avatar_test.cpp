// The profile image routes through the real route table: each refusal in its order, the agent's
// own changes counted per hour and noticed in its conversation, and reading back.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "avatar/avatar.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "events/message_log.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "test_images.hpp"

namespace {

using namespace dudove;
using namespace test_images;
using common::json::Json;
namespace fs = std::filesystem;

// Sends avatar requests to api::guarded against a home with one agent, under a clock that moves
// only when a test advances it. The first test runs a table of requests that all fail and checks
// that no image was stored. The second is one long sequence: agent changes up to the hourly limit,
// an owner's upload, reading back, a lost file and two deletions. Its steps build on each other,
// so their order cannot be changed freely. The constants hold refusal texts that the table
// compares with the replies.
constexpr std::string_view UNREADABLE = "image illisible (fichier abîmé, ou trop grande)";
constexpr std::string_view REFUSED = "image refusée : PNG, JPEG ou WebP seulement";
constexpr std::string_view TOO_BIG = "image trop grosse (2 Mio au plus)";

class ApiAvatar : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true");
        // The context keeps a plain pointer to the fixture's clock, so the hourly limit depends on
        // advance_ms and not on how fast the test runs.
        ctx->clock = &clock;
        const std::chrono::milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
        // The workspace has to exist before the tests write their image files into it.
        fs::create_directories(store::workspace(home_, alpha));
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }
    // The body is passed on as raw text, which lets a row send broken JSON.
    api::Reply call(std::string method, std::string target, std::string body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(target), std::move(body)});
    }
    // The placeholder makes a reply without an error field fail every row that expects a text.
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string("<none>")); }
    std::string route(std::string_view tail = "") const { return "/agents/" + alpha + "/avatar" + std::string(tail); }

    // Declared before the daemon and so destroyed after it, which keeps the context's pointer to
    // it valid.
    common::ManualClock clock{1'700'000'000'000};
    std::string alpha;
    std::shared_ptr<api::Daemon> daemon;
};

TEST_F(ApiAvatar, RefusalsOfEachRoute) {
    const std::string text_b64 = common::crypto::base64("bonjour");
    // One byte over the limit, and no image either: the expected 413 shows that size is judged
    // before type.
    const std::string big_b64 = common::crypto::base64(std::string(avatar::INCOMING_MAX + 1, '\xFF'));
    // The first 70 bytes keep the PNG signature, so the file passes as a PNG and fails only when
    // it is decoded.
    const std::string cut_png = png(quadrants(50, 50)).substr(0, 70);
    test_support::spit(store::workspace(home_, alpha) / "cut.png", cut_png);
    test_support::spit(store::workspace(home_, alpha) / "note.txt", "bonjour");
    struct Case {
        std::string method, target, body;
        std::uint16_t status;
        std::string error;
    } cases[] = {
        {"PUT", "/agents/nobody/avatar", "{", 404, "agent nobody introuvable"},
        {"GET", "/agents/nobody/avatar", "", 404, "agent nobody introuvable"},
        {"DELETE", "/agents/nobody/avatar", "", 404, "agent nobody introuvable"},
        {"POST", "/agents/nobody/avatar/from-workspace", "{", 404, "agent nobody introuvable"},
        {"PUT", route(), "{", 400, "JSON invalide: "},
        {"PUT", route(), "{}", 422, "b64 requis"},
        {"PUT", route(), R"({"b64":12})", 422, "b64 requis"},
        {"PUT", route(), R"({"b64":"Ym9uam91cg"})", 422, "b64 invalide"},
        {"PUT", route(), R"({"b64":"Ym9u-m91cg=="})", 422, "b64 invalide"},
        {"PUT", route(), Json{{"b64", text_b64}}.dump(), 422, std::string(REFUSED)},
        {"PUT", route(), Json{{"b64", big_b64}}.dump(), 413, std::string(TOO_BIG)},
        {"PUT", route(), Json{{"b64", common::crypto::base64(cut_png)}}.dump(), 422, std::string(UNREADABLE)},
        {"GET", route(), "", 404, "pas d'image de profil"},
        {"POST", route("/from-workspace"), "{}", 422, "path requis"},
        {"POST", route("/from-workspace"), R"({"path":"  "})", 422, "path requis"},
        {"POST", route("/from-workspace"), R"({"path":5})", 422, "path requis"},
        {"POST", route("/from-workspace"), R"({"path":"moi\u0000.png"})", 400, "chemin invalide : octet nul"},
        {"POST", route("/from-workspace"), R"({"path":"images\u0000/moi.png"})", 400, "chemin invalide : octet nul"},
        {"POST", route("/from-workspace"), R"({"path":"absent.png"})", 404, ""},
        {"POST", route("/from-workspace"), R"({"path":"note.txt"})", 422, std::string(REFUSED)},
        {"POST", route("/from-workspace"), R"({"path":"cut.png"})", 422, std::string(UNREADABLE)},
    };
    test_support::LogCapture logs;
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
        // Compared as a prefix: "JSON invalide: " may be followed by the parser's details, and an
        // empty expectation accepts any text.
        EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.method << " " << c.target << " → " << error_of(r);
    }
    // Five from-workspace rows answer 422, but only the two that reach a file, note.txt and
    // cut.png, log this line; the three without a usable path do not.
    EXPECT_EQ(logs.count("set_avatar: refusé agent=\"alpha\" code=422"), 2u);
    EXPECT_EQ(logs.count("set_avatar: refusé agent=\"alpha\" code=404"), 1u);
    EXPECT_FALSE(store::get(home_, alpha)->avatar);
}

TEST_F(ApiAvatar, TheAgentsOwnChangesAreCountedAndNoticed) {
    const fs::path ws = store::workspace(home_, alpha);
    const std::string photo = webp(quadrants(60, 40));
    test_support::spit(ws / "moi.webp", photo);
    // Half of the file keeps the WebP header, so the type is recognised and only decoding fails.
    test_support::spit(ws / "cut.webp", photo.substr(0, photo.size() / 2));
    test_support::LogCapture logs;
    // A damaged file passes the first checks, so it takes a slot although storing it fails.
    auto damaged = call("POST", route("/from-workspace"), R"({"path":"cut.webp"})");
    EXPECT_EQ(damaged.status, 422) << error_of(damaged);
    std::string rev;
    // Five successes plus the damaged attempt fill the six slots.
    for (int i = 0; i < 5; ++i) {
        // One minute per round puts the last success five minutes after the first attempt, so all
        // six fall within the same hour.
        clock.advance_ms(60'000);
        auto r = call("POST", route("/from-workspace"), R"({"path":"moi.webp"})");
        ASSERT_EQ(r.status, 200) << i << ": " << error_of(r);
        rev = r.body.at("avatar");
    }
    // Refused although the image is valid, with the clock where the last success left it.
    auto seventh = call("POST", route("/from-workspace"), R"({"path":"moi.webp"})");
    EXPECT_EQ(seventh.status, 429);
    EXPECT_EQ(error_of(seventh), "trop de changements d'image : 6 par heure au plus");
    EXPECT_EQ(logs.count("set_avatar: refusé agent=\"alpha\" code=429 reason=\"trop de changements d'image"), 1u);
    // The owner is not counted.
    EXPECT_EQ(call("PUT", route(), Json{{"b64", common::crypto::base64(photo)}}.dump()).status, 200);

    // Five lines carry the last rev, so every round got the same one: the same picture gives the
    // same revision, although the clock moved.
    EXPECT_EQ(logs.count("image de profil changée par l'agent (set_avatar) agent=\"alpha\" rev=\"" + rev + "\""), 5u);
    EXPECT_EQ(logs.count("image de profil choisie par le propriétaire"), 1u);
    EXPECT_EQ(logs.count("photo du bot non"), 0u) << "the bot photo was prepared each time";
    std::size_t notices = 0;
    for (const Json& m : events::read_messages(home_.agent_dir(alpha), 50))
        if (m.value("text", "") == "🖼 Image de profil changée par l'agent.") ++notices;
    // Five and not eight: the damaged attempt, the refused seventh and the owner's own upload
    // leave no notice.
    EXPECT_EQ(notices, 5u);

    auto got = call("GET", route());
    ASSERT_EQ(got.status, 200) << error_of(got);
    // The upload was WebP; it is stored and served as PNG.
    EXPECT_EQ(got.body["mime"], "image/png");
    // The owner's upload came last, but it was the same photo, so the revision is unchanged.
    EXPECT_EQ(got.body["rev"], rev);
    // The decoded reply must equal the stored file byte for byte.
    EXPECT_EQ(common::crypto::base64_decode(got.body["b64"].get<std::string>()),
              test_support::slurp(home_.agent_dir(alpha) / "avatar.png"));

    // A revision whose file went away reads as no image, without a warning.
    fs::remove(home_.agent_dir(alpha) / "avatar.png");
    auto gone = call("GET", route());
    EXPECT_EQ(gone.status, 404);
    // The same text as for an agent that never had an image.
    EXPECT_EQ(error_of(gone), "pas d'image de profil");
    EXPECT_EQ(logs.count("avatar: fichier"), 0u);

    // Still true with the file already gone, so the answer follows the recorded revision and not
    // the file.
    auto removed = call("DELETE", route());
    EXPECT_EQ(common::json::compact(removed.body), R"({"removed":true})");
    // Deleting again is no error; it reports that there was nothing left to remove.
    EXPECT_EQ(common::json::compact(call("DELETE", route()).body), R"({"removed":false})");
}

} // namespace
