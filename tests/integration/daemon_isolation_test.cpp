// Two agents of one daemon, on the real Claude Code CLI in its real sandbox: neither reaches what the
// other's claude keeps in its temporary folder, and none of them reaches the credentials the owner
// started the daemon with, while claude itself still signs in with them.
#include <unistd.h>

#include <map>

#include "daemon_claude_fixture.hpp"
#include "eventually.hpp"

namespace {

using namespace daemon_test;
using Json = nlohmann::json;
using test_support::eventually;
using test_support::mode_of;

class DaemonClaudeIsolation : public DaemonClaude {
protected:
    void say_to(const std::string& agent, const std::string& text) {
        auto [status, body] = api("POST", "/agents/" + agent + "/message", Json{{"text", text}}.dump());
        ASSERT_EQ(status, 202) << body;
    }
    // The output file of the first background command found under `folder`.
    static fs::path output_under(const fs::path& folder) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".output") return it->path();
        return {};
    }
    std::string claude_environ() const {
        auto child = claude_child();
        return child ? slurp("/proc/" + std::to_string(child->first) + "/environ") : std::string();
    }
    static std::string header(const test_support::ModelRequest& r, const std::string& name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    }
};

TEST_F(DaemonClaudeIsolation, AnAgentReachesNothingOfAnothersTemporaryFiles) {
    serve();
    ASSERT_EQ(api("POST", "/agents", R"({"name":"Beta"})").first, 201);
    const fs::path beta_tmp = home_ / "agents" / "beta" / "tmp";
    const std::string marker = "sortie-de-beta-4f1c";
    // Still running when Alpha looks, so that no notice of its end starts another turn of Beta's.
    server_->add_turn({ModelStep::use("Bash", {{"command", "echo " + marker + "; sleep 120"},
                                               {"description", "tâche de fond"},
                                               {"run_in_background", true}}),
                       ModelStep::say("Lancé.")});
    say_to("beta", "lance ta tâche de fond");
    allow_all_until([&] { return server_->pending_steps() == 0; });
    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"beta")", 60s).empty()) << daemon_->stderr_text();
    fs::path output;
    ASSERT_TRUE(eventually([&] {
        output = output_under(beta_tmp);
        return !output.empty() && slurp(output).find(marker) != std::string::npos;
    }, 30s)) << "no output of Beta's command under " << beta_tmp;
    EXPECT_EQ(mode_of(beta_tmp), 0700u);
    EXPECT_TRUE(output.string().starts_with((beta_tmp / ("claude-" + std::to_string(::getuid()))).string()));
    const std::string before = slurp(output);
    const fs::path tasks = output.parent_path();

    // Built at run time: claude's own rules refuse a command that names Beta's folder, and it is the
    // sandbox that must hold.
    const std::string beta = (home_ / "agents" / "be").string();
    const std::string in_tasks = fs::relative(tasks, beta_tmp).string();
    const std::string shell = "B=" + beta + "; B=${B}ta/tmp; T=$B/" + in_tasks + "; ls $B; ls $T; cat $T/" +
                              output.filename().string() + "; echo ajout >> $T/" + output.filename().string() +
                              "; echo intrus > $B/intrus.txt; echo intrus > $T/intrus.output; true";
    server_->add_turn({ModelStep::use("Bash", {{"command", shell}}),
                       ModelStep::use("Read", {{"file_path", output.string()}}),
                       ModelStep::use("Glob", {{"pattern", "**/*.output"}, {"path", beta_tmp.string()}}),
                       ModelStep::say("Fini.")});
    const std::size_t first = server_->conversation().size();
    say("regarde ce que fait Beta");
    allow_all_until([&] { return server_->pending_steps() == 0; });
    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 60s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), first + 4);
    for (std::size_t i = first + 1; i < requests.size(); ++i) {
        const std::string result = tool_result_of(requests[i]);
        SCOPED_TRACE(result);
        EXPECT_FALSE(result.empty());
        EXPECT_EQ(result.find(marker), std::string::npos);
    }
    EXPECT_EQ(tool_result_of(requests[first + 3]).find(output.filename().string()), std::string::npos);
    // The sandbox hides Beta's folder from Alpha's shell altogether.
    EXPECT_NE(tool_result_of(requests[first + 1]).find("No such file or directory"), std::string::npos);
    EXPECT_EQ(slurp(output), before);
    EXPECT_FALSE(fs::exists(beta_tmp / "intrus.txt"));
    EXPECT_FALSE(fs::exists(tasks / "intrus.output"));

    // Nothing of Beta's session went to the temporary folder the daemon itself was given.
    const std::string session = Json::parse(slurp(home_ / "agents" / "beta" / "sessions.json"))["current"];
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
        EXPECT_EQ(it->path().string().find(session), std::string::npos) << it->path();
        EXPECT_NE(it->path().extension(), ".output") << it->path();
    }
    stop_daemon();
}

TEST_F(DaemonClaudeIsolation, TheOwnersCredentialsStayOutOfTheAgentsShell) {
    const std::map<std::string, std::string> canaries = {
        {"ANTHROPIC_API_KEY", "sk-ant-canari-cle-9d2e"},
        {"AWS_SECRET_ACCESS_KEY", "canari-aws-secret-51b7"},
        {"AWS_SESSION_TOKEN", "canari-aws-session-0c3a"},
        {"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-canari-jeton-7e44"},
    };
    for (const auto& [name, value] : canaries) env_[name] = value;
    serve();
    server_->add_turn({ModelStep::use("Bash", {{"command", "env; cat /proc/self/environ; echo; "
                                                           "cat /proc/$PPID/environ; echo; echo FIN"}}),
                       ModelStep::say("Fini.")});
    say("montre ton environnement");
    allow_all_until([&] { return server_->pending_steps() == 0; });
    ASSERT_FALSE(events_->next(R"("kind":"turn_end","agent":"alpha")", 60s).empty()) << daemon_->stderr_text();

    const auto requests = server_->conversation();
    ASSERT_EQ(requests.size(), 2u);
    const std::string result = tool_result_of(requests[1]);
    EXPECT_NE(result.find("HOME="), std::string::npos) << result;
    EXPECT_NE(result.find("FIN"), std::string::npos) << result;
    // The key reached claude through its helper: every answer of the model was asked with it.
    for (const auto& r : requests) EXPECT_EQ(header(r, "x-api-key"), canaries.at("ANTHROPIC_API_KEY"));
    const std::string environ = claude_environ();
    ASSERT_FALSE(environ.empty());
    for (const auto& [name, value] : canaries) {
        EXPECT_EQ(result.find(value), std::string::npos) << name;
        EXPECT_EQ(logs().find(value), std::string::npos) << name;
    }
    // Out of claude's own environment too; the OAuth token has no helper, claude keeps it from commands.
    for (const char* name : {"ANTHROPIC_API_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"})
        EXPECT_EQ(environ.find(canaries.at(name)), std::string::npos) << name;
    EXPECT_EQ(mode_of(home_ / "run" / "claude-api-key"), 0600u);
    stop_daemon();
}

// Temporary AWS credentials go through claude's export helper: the Bedrock requests it signs carry
// them, while its environment does not. Anything not sent to the loopback server dies at a closed
// loopback proxy.
TEST_F(DaemonClaudeIsolation, TemporaryAwsCredentialsReachClaudeThroughTheirHelper) {
    env_["CLAUDE_CODE_USE_BEDROCK"] = "1";
    env_["ANTHROPIC_BEDROCK_BASE_URL"] = server_->base_url();
    env_["AWS_REGION"] = "us-east-1";
    env_["AWS_ACCESS_KEY_ID"] = "AKIDCANARI0001";
    env_["AWS_SECRET_ACCESS_KEY"] = "canari-secret-aws-8b21";
    env_["AWS_SESSION_TOKEN"] = "canari-session-aws-3f90";
    env_["CLAUDE_CODE_MAX_RETRIES"] = "0";
    env_["HTTPS_PROXY"] = "http://127.0.0.1:9";
    env_["NO_PROXY"] = "127.0.0.1,localhost";
    serve();
    say("bonjour");
    test_support::ModelRequest signed_request;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : server_->requests())
            if (r.target.starts_with("/model/")) {
                signed_request = r;
                return true;
            }
        return false;
    }, 60s)) << daemon_->stderr_text();
    EXPECT_NE(header(signed_request, "authorization").find("Credential=AKIDCANARI0001/"), std::string::npos);
    EXPECT_EQ(header(signed_request, "x-amz-security-token"), "canari-session-aws-3f90");
    const std::string environ = claude_environ();
    for (const char* value : {"AKIDCANARI0001", "canari-secret-aws-8b21", "canari-session-aws-3f90"})
        EXPECT_EQ(environ.find(value), std::string::npos) << value;
    EXPECT_EQ(mode_of(home_ / "run" / "claude-aws.json"), 0600u);
    stop_daemon();
}

} // namespace
