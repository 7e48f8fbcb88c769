// The real daemon takes a profile image from the owner and from the agent's workspace, gives it
// back upright as a 256 × 256 PNG, and forgets it on request, telling the app each time.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "daemon_fixture.hpp"
#include "test_images.hpp"

namespace {

using namespace daemon_test;
using namespace test_images;
using nlohmann::json;

const std::string CHANGED = R"("kind":"agent_changed","agent":"peintre")";

TEST_F(Daemon, AnAvatarIsSetReadAndRemovedThroughTheApi) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    const auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    const std::string token = info["token"];
    auto api = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        return http_json(port, token, method, path, body.is_null() ? "" : body.dump());
    };
    ASSERT_EQ(api("POST", "/agents", {{"name", "Peintre"}}).first, 201);
    EventStream events;
    ASSERT_TRUE(events.open(port, token));

    // The owner's photo, taken with the camera turned a quarter: stored turned back.
    const std::string photo =
        with_exif(Format::Jpeg, jpeg(quadrants(160, 120, RED, GREEN, BLUE, WHITE)), tiff_with_orientation(6));
    auto [put, put_body] = api("PUT", "/agents/peintre/avatar", {{"b64", common::crypto::base64(photo)}});
    ASSERT_EQ(put, 200) << put_body << logs();
    const std::string rev = put_body["avatar"];
    EXPECT_EQ(rev.size(), 16u);
    EXPECT_FALSE(events.next(CHANGED).empty());
    EXPECT_TRUE(wait_log("image de profil choisie par le propriétaire agent=\"peintre\" rev=\"" + rev + "\"")) << logs();

    auto [got, got_body] = api("GET", "/agents/peintre/avatar");
    ASSERT_EQ(got, 200) << got_body;
    EXPECT_EQ(got_body["mime"], "image/png");
    EXPECT_EQ(got_body["rev"], rev);
    const std::string png = common::crypto::base64_decode(got_body["b64"].get<std::string>()).value_or("");
    EXPECT_EQ(png, slurp(home_ / "agents" / "peintre" / "avatar.png"));
    const Rgba upright = decoded(Format::Png, png);
    ASSERT_EQ(upright.width, 256u);
    // Turned a quarter clockwise: the stored bottom-left (blue) is now top-left.
    EXPECT_TRUE(near(upright, 2, 2, BLUE, 40));
    EXPECT_TRUE(near(upright, 253, 2, RED, 40));
    EXPECT_EQ(api("GET", "/agents/peintre").second["avatar"], rev);

    // The agent's own change, from its workspace.
    spit(home_ / "agents" / "peintre" / "workspace" / "moi.webp", webp(quadrants(90, 90, GREEN, GREEN, GREEN, GREEN)));
    auto [own, own_body] = api("POST", "/agents/peintre/avatar/from-workspace", {{"path", "moi.webp"}});
    ASSERT_EQ(own, 200) << own_body << logs();
    EXPECT_NE(own_body["avatar"], rev);
    EXPECT_FALSE(events.next("🖼 Image de profil changée par l'agent.").empty()) << logs();
    EXPECT_FALSE(events.next(CHANGED).empty());
    auto [outside, outside_body] = api("POST", "/agents/peintre/avatar/from-workspace", {{"path", "../agent.json"}});
    EXPECT_EQ(outside, 403) << outside_body;

    // The largest body the route takes carries an image one byte too big: refused by the image check.
    const std::string over(2'097'153, '\x89');
    auto [big, big_body] = api("PUT", "/agents/peintre/avatar", {{"b64", common::crypto::base64(over)}});
    EXPECT_EQ(big, 413);
    EXPECT_EQ(big_body["error"], "image trop grosse (2 Mio au plus)");

    EXPECT_EQ(api("DELETE", "/agents/peintre/avatar").second, (json{{"removed", true}}));
    EXPECT_FALSE(events.next(CHANGED).empty());
    EXPECT_FALSE(std::filesystem::exists(home_ / "agents" / "peintre" / "avatar.png"));
    EXPECT_EQ(api("DELETE", "/agents/peintre/avatar").second, (json{{"removed", false}}));
    EXPECT_FALSE(events.next(CHANGED).empty()) << "told also when there was nothing";
    auto [none, none_body] = api("GET", "/agents/peintre/avatar");
    EXPECT_EQ(none, 404);
    EXPECT_EQ(none_body["error"], "pas d'image de profil");
    EXPECT_TRUE(api("GET", "/agents/peintre").second["avatar"].is_null());

    ::kill(p->pid, SIGTERM);
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
}

} // namespace
