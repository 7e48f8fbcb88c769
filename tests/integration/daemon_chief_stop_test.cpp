// A daemon asked to stop while a Chief pass runs: the pass's claude is cut, and the daemon leaves
// at once instead of at the end of the pass's hour.
#include <signal.h>

#include "daemon_fixture.hpp"

namespace {

using namespace daemon_test;

class ChiefPassStop : public ServedDaemon {
protected:
    void SetUp() override {
        ServedDaemon::SetUp();
        if (HasFatalFailure()) return;
        scenario_ = dir_ / "scenario.txt";
        spit(scenario_, "read\nout {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\"}\n");
        env_["FAKE_CLAUDE_SCENARIO"] = scenario_.string();
    }
    fs::path scenario_;
};

TEST_F(ChiefPassStop, AStopCutsTheRunningPass) {
    serve();
    ASSERT_EQ(http_json(port_, token_, "POST", "/agents", R"({"name":"Chef"})").first, 201);
    const std::string key(64, 'k');
    ASSERT_EQ(http_json(port_, token_, "POST", "/chief/owner-key", R"({"key":")" + key + R"("})").first, 200);
    ASSERT_EQ(http_json(port_, token_, "POST", "/chief/setup", R"({"agent":"chef","owner_key":")" + key + R"("})").first, 200);
    auto [made, made_body] = http_json(port_, token_, "POST", "/chief/jobs",
                                       R"({"id":"0b","type":"calcul","besoin":"somme","fichiers":[],"demandeur_nom":"Bob"})");
    ASSERT_EQ(made, 200) << made_body;
    // This pass's claude never answers.
    spit(scenario_, "read\nhang\n");
    auto [run, run_body] = http_json(port_, token_, "POST", "/chief/jobs/0b/run");
    ASSERT_EQ(run, 202) << run_body;
    ASSERT_TRUE(wait_log("passe unique lancée")) << logs();

    ::kill(daemon_->pid, SIGTERM);
    EXPECT_EQ(daemon_->wait_for(15s), std::optional<int>(0)) << logs();
    EXPECT_NE(logs().find("arrêt du service : passe unique arrêtée (SIGINT)"), std::string::npos) << logs();
}

} // namespace
