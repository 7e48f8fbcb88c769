// The real daemon takes a file from the app in chunks, lets the app read it back once a message
// refers to it, and refuses an attachment rewritten after its upload.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "daemon_fixture.hpp"

namespace {

using namespace daemon_test;
using nlohmann::json;

TEST_F(Daemon, AnUploadTravelsInChunksBothWaysAndARewrittenOneIsRefused) {
    auto p = start({"serve"});
    auto info = wait_ready(*p);
    ASSERT_FALSE(info.empty());
    const auto port = static_cast<std::uint16_t>(info["port"].get<int>());
    const std::string token = info["token"];
    auto api = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        return http_json(port, token, method, path, body.is_null() ? "" : body.dump());
    };
    ASSERT_EQ(api("POST", "/agents", {{"name", "Porteur"}}).first, 201);
    EventStream events;
    ASSERT_TRUE(events.open(port, token));

    std::string source(1'200'000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 7 + i / 509) & 0xff);
    auto chunk = [&](const std::string& id, const std::string& bytes, std::size_t offset, std::size_t n) {
        const bool last = offset + n >= bytes.size();
        return api("PUT", "/agents/porteur/inbox/upload",
                   {{"upload_id", id}, {"name", "relevé.bin"}, {"size", bytes.size()}, {"offset", offset},
                    {"last", last}, {"data", common::crypto::base64(bytes.substr(offset, n))}});
    };
    EXPECT_EQ(chunk("gros", source, 0, 524'288).second, (json{{"ok", true}, {"received", 524'288}}));
    EXPECT_EQ(chunk("gros", source, 524'288, 524'288).first, 200);
    auto [again, again_body] = chunk("gros", source, 524'288, 524'288);
    EXPECT_EQ(again, 409);
    EXPECT_EQ(again_body["error"], "offset attendu : 1048576");
    auto [placed, placed_body] = chunk("gros", source, 1'048'576, 151'424);
    ASSERT_EQ(placed, 200) << placed_body;
    const std::string path = placed_body["path"];
    EXPECT_TRUE(path.starts_with("inbox/") && path.ends_with("-relev_.bin")) << path;
    EXPECT_EQ(slurp(home_ / "agents" / "porteur" / "workspace" / path), source);

    const std::string read = "/agents/porteur/files?path=" + path;
    auto [unknown, unknown_body] = api("GET", read);
    EXPECT_EQ(unknown, 404);
    EXPECT_EQ(unknown_body["error"], "fichier inconnu du fil de cet agent");

    ASSERT_EQ(api("POST", "/agents/porteur/message", {{"text", "voici"}, {"attachments", {path}}}).first, 202);
    ASSERT_FALSE(events.next(path).empty()) << "the message naming the file reaches the log; " << logs();
    std::string back;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto [status, body] = api("GET", read + "&offset=" + std::to_string(back.size()));
        ASSERT_EQ(status, 200) << body;
        const std::string data = common::crypto::base64_decode(body["data"].get<std::string>()).value_or("");
        sizes.push_back(data.size());
        back += data;
        EXPECT_EQ(body["done"], i == 2);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{524'288, 524'288, 151'424}));
    EXPECT_EQ(back, source);

    // Same file, same size, other bytes: only the content shows it.
    const std::string small = "contenu d'origine";
    auto [small_status, small_body] = chunk("petit", small, 0, small.size());
    ASSERT_EQ(small_status, 200) << small_body;
    const std::string small_path = small_body["path"];
    {
        const int fd = ::open((home_ / "agents" / "porteur" / "workspace" / small_path).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "CONTENU", 7), 7);
        ::close(fd);
    }
    ASSERT_EQ(api("POST", "/agents/porteur/message", {{"attachments", {small_path}}}).first, 202);
    EXPECT_FALSE(events.next("📎 relevé.bin modifié depuis l'envoi — non transmis").empty()) << logs();
    EXPECT_TRUE(wait_log("error=\"pièce jointe modifiée depuis l'envoi\"")) << logs();

    ::kill(p->pid, SIGTERM);
    ASSERT_EQ(p->wait_for(10s), std::optional<int>(0));
}

} // namespace
