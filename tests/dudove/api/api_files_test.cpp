// The app's uploads into an agent's inbox, the reads of thread files, and messages that attach an
// upload, through the real route table.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/daemon.hpp"
#include "runner/runner.hpp"
#include "gateway/gateway.hpp"
#include "common/clock.hpp"
#include "api/routes.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"
#include "fixed_clock.hpp"

namespace {

using namespace dudove;
using common::json::Json;
using std::chrono::milliseconds;

using test_support::NOW;

class ApiFiles : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        if (HasFatalFailure()) return;
        alpha = store::create(home_, {"Alpha", "aide", std::nullopt, std::nullopt})->id;
        std::shared_ptr<runner::Ctx> ctx = runner::Ctx::create(home_, "/nonexistent/claude", "/bin/true"); // messages stay held
        ctx->clock = &clock;
        const milliseconds hour(3'600'000);
        daemon = api::Daemon::with_telegram(ctx, telegram::TgEnv{}, {hour, hour, hour, hour, hour});
    }
    void TearDown() override {
        daemon.reset();
        HomeFixture::TearDown();
    }

    api::Reply call(std::string method, std::string target, std::string body = "") {
        return api::guarded(*daemon, api::Req{std::move(method), std::move(target), std::move(body)});
    }
    static Json chunk(const std::string& id, const std::string& name, std::uint64_t size, std::uint64_t offset,
                      bool last, const std::string& bytes) {
        return {{"upload_id", id}, {"name", name},  {"size", size},
                {"offset", offset}, {"last", last}, {"data", common::crypto::base64(bytes)}};
    }
    // The whole file in one chunk: its inbox path.
    std::string upload(const std::string& name, const std::string& bytes) {
        const std::string id = "up-" + std::to_string(++uploaded);
        auto r = call("PUT", "/agents/" + alpha + "/inbox/upload", chunk(id, name, bytes.size(), 0, true, bytes).dump());
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body.value("path", std::string());
    }
    static std::string error_of(const api::Reply& r) { return r.body.value("error", std::string("<none>")); }

    common::ManualClock clock{NOW};
    std::string alpha;
    int uploaded = 0;
    std::shared_ptr<api::Daemon> daemon;
};

// The body is read key by key in a fixed order; each fault gets its own text.
TEST_F(ApiFiles, UploadRefusesEachMalformedBody) {
    const std::string ok = R"("upload_id":"u","name":"f","size":2,"offset":0,"last":true)";
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string error;
    } cases[] = {
        {"{", 400, "JSON invalide: "},
        {R"({"name":"f"})", 422, "upload_id requis"},
        {R"({"upload_id":3})", 422, "upload_id requis"},
        {R"({"upload_id":"u"})", 422, "name requis"},
        {R"({"upload_id":"u","name":"f","size":1.5})", 422, "size : entier attendu"},
        {R"({"upload_id":"u","name":"f","size":-1})", 422, "size : entier attendu"},
        {R"({"upload_id":"u","name":"f","size":2.0})", 422, "size : entier attendu"},
        {R"({"upload_id":"u","name":"f","size":2,"offset":"0"})", 422, "offset : entier attendu"},
        {R"({"upload_id":"u","name":"f","size":2,"offset":0,"last":1})", 422, "last : booléen attendu"},
        {"{" + ok + "}", 422, "data requis (base64)"},
        {"{" + ok + R"(,"data":"_-8"})", 422, "data : base64 invalide"},
        {"{" + ok + R"(,"data":"YWI"})", 422, "data : base64 invalide"},
        {"{" + ok + R"(,"data":"YWI=\n"})", 422, "data : base64 invalide"},
        {"{" + ok + R"(,"data":"YWJj"})", 422, "plus d'octets que la taille annoncée"},
    };
    for (const auto& c : cases) {
        auto r = call("PUT", "/agents/" + alpha + "/inbox/upload", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.body << " → " << error_of(r);
    }
    // The agent is checked before the body.
    auto unknown = call("PUT", "/agents/nobody/inbox/upload", "{");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(call("GET", "/agents/nobody/files").status, 404);
}

// The system would cut a path at its NUL: refused as bad input before any file is looked at.
TEST_F(ApiFiles, ANulInAFilePathIsRefusedAsBadInput) {
    const std::string nul = R"(a\u0000b.txt)";
    struct Case {
        const char* method;
        std::string target, body;
    } cases[] = {
        {"GET", "/agents/" + alpha + "/files?path=a%00b.txt", ""},
        {"POST", "/agents/" + alpha + "/avatar/from-workspace", R"({"path":")" + nul + R"("})"},
        {"POST", "/agents/" + alpha + "/telegram/send-file", R"({"path":")" + nul + R"("})"},
        {"POST", "/chief/tasks", R"({"agent":")" + alpha + R"(","type":"calcul","besoin":"x","fichiers":["ok.txt",")" + nul + R"("]})"},
        {"POST", "/chief/tasks/0a/result", R"({"name":")" + nul + R"(","offset":0,"total":0,"data":""})"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.target << " " << r.body.dump();
        EXPECT_EQ(error_of(r), "chemin invalide : octet nul") << c.target;
    }
}

TEST_F(ApiFiles, AnUploadIsReadBackOnceTheLogNamesIt) {
    const std::string bytes(700'000, 'k');
    auto first = call("PUT", "/agents/" + alpha + "/inbox/upload",
                      chunk("big", "gros fichier.txt", bytes.size(), 0, false, bytes.substr(0, 524'288)).dump());
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(common::json::compact(first.body), R"({"ok":true,"received":524288})");
    auto last = call("PUT", "/agents/" + alpha + "/inbox/upload",
                     chunk("big", "gros fichier.txt", bytes.size(), 524'288, true, bytes.substr(524'288)).dump());
    ASSERT_EQ(last.status, 200) << last.body.dump();
    const std::string path = last.body["path"];
    EXPECT_EQ(path, "inbox/1700000000000-gros_fichier.txt");
    EXPECT_EQ(last.body["mime"], "text/plain");

    const std::string read = "/agents/" + alpha + "/files?path=" + path;
    EXPECT_EQ(error_of(call("GET", read)), "fichier inconnu du fil de cet agent");
    std::ofstream(home_.agent_dir(alpha) / "messages.jsonl")
        << Json{{"files", {events::FileRef{path, "gros fichier.txt", bytes.size(), "text/plain"}.to_sorted_json()}}}.dump()
        << "\n";
    auto whole = call("GET", read);
    ASSERT_EQ(whole.status, 200) << whole.body.dump();
    EXPECT_EQ(whole.body["done"], false);
    EXPECT_EQ(common::crypto::base64_decode(whole.body["data"].get<std::string>())->size(), 524'288u);
    auto rest = call("GET", read + "&offset=524288");
    EXPECT_EQ(rest.body["done"], true);
    EXPECT_EQ(common::crypto::base64_decode(rest.body["data"].get<std::string>()), bytes.substr(524'288));

    struct Case {
        std::string query;
        std::string error;
    } cases[] = {
        {"", "path requis"},
        {"?path=", "path requis"},
        {"?path=" + path + "&offset=-1", "offset : entier attendu"},
        {"?path=" + path + "&offset=x", "offset : entier attendu"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/agents/" + alpha + "/files" + c.query);
        EXPECT_EQ(r.status, 422) << c.query;
        EXPECT_EQ(error_of(r), c.error) << c.query;
    }
}

// An attachment goes to the agent only as the bytes uploaded: rewritten in place after the
// upload, it is left out and the owner is told in the conversation.
TEST_F(ApiFiles, AMessageCarriesOnlyUnchangedUploads) {
    test_support::LogCapture logs;
    const std::string kept = upload("garde.txt", "unchanged");
    const std::string changed = upload("change.txt", "original");
    {
        const int fd = ::open((store::workspace(home_, alpha) / changed).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "ORIGINAL", 8), 8);
        ::close(fd);
    }
    auto sent = call("POST", "/agents/" + alpha + "/message",
                     Json{{"text", "voici"}, {"attachments", {kept, changed}}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body.dump();
    EXPECT_EQ(common::json::compact(sent.body), R"({"from_session":null,"queued":true,"sent_ms":1700000000000})");
    daemon.reset(); // joins the delivery

    const std::string log = slurp(home_.agent_dir(alpha) / "messages.jsonl");
    EXPECT_NE(log.find("📎 change.txt modifié depuis l'envoi — non transmis"), std::string::npos) << log;
    EXPECT_EQ(logs.count("[fil] pièce jointe écartée (modifiée depuis l'envoi) agent=\"alpha\" error=\"pièce jointe modifiée depuis l'envoi\""), 1u);
    EXPECT_EQ(logs.count("[fil] message de l'app reçu agent=\"alpha\" mirrored=false files=1"), 1u);
    EXPECT_EQ(slurp(home_.agent_dir(alpha) / "uploads" / "snap-0"), "unchanged");
}

TEST_F(ApiFiles, AFileSwappedAfterItsUploadIsRefusedAtOnce) {
    const std::string path = upload("doc.txt", "abc");
    const auto file = store::workspace(home_, alpha) / path;
    spit(file.parent_path() / "other.txt", "abc");
    std::filesystem::rename(file.parent_path() / "other.txt", file);
    auto sent = call("POST", "/agents/" + alpha + "/message", Json{{"attachments", {path}}}.dump());
    EXPECT_EQ(sent.status, 409);
    EXPECT_EQ(error_of(sent), "pièce jointe modifiée depuis l'envoi");
}

} // namespace
