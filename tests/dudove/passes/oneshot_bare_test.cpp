#include "passes/bare.hpp"

#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <fstream>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "claude/claude_cli.hpp"
#include "claude/stream.hpp"
#include "passes/oneshot.hpp"
#include "runner/ctx.hpp"
#include "store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace oneshot = dudove::oneshot;
using dudove::runner::Ctx;
using nlohmann::json;

// Holds what the tests share: the folder of script and recordings, the runner context, and a valid
// request that each test changes only where it needs to.
class MachinePass : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        rec_ = dir_ / "rec";
        fs::create_directories(rec_);
        ::setenv("FAKE_CLAUDE_RECORD", (rec_ / "record.json").c_str(), 1);
        ::setenv("FAKE_CLAUDE_STDIN", (rec_ / "stdin").c_str(), 1);
        ::setenv("FAKE_CLAUDE_SCENARIO", (rec_ / "scenario").c_str(), 1);
        ctx_ = Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/false");
        ctx_->checker = [](const fs::path&, std::chrono::milliseconds) {
            return dudove::claude_cli::ClaudeCheck{"2.1.300", true};
        };
        // A request that passes every check as it stands: lowercase kind, no account, and limits
        // wide enough not to matter. Tests that need a refusal or a tight limit change one field
        // of it or of a copy.
        bare_ = {.kind = "optimizer",
                 .model = "claude-opus-4-1",
                 .system = "Tu analyses.",
                 .prompt = "Analyse l'audit.",
                 .dir = home_.root / "optimizer" / "work",
                 .account = std::nullopt,
                 .timeout = std::chrono::seconds(20),
                 .max_chars = 200'000};
    }

    // The stand-in reads the prompt, then plays the steps: a JSON line is printed, other lines
    // are its own steps (await, hang, exit).
    void scenario(const std::vector<std::string>& steps) {
        // Every script starts by reading the prompt. Steps that begin with a brace get the "out "
        // prefix and are printed, the rest go through as they are: "exit 0" stays "exit 0", while
        // a JSON line becomes "out {...}".
        std::string text = "read\n";
        for (const auto& step : steps) text += (step.starts_with("{") ? "out " + step : step) + "\n";
        spit(rec_ / "scenario", text);
    }
    json record() { return json::parse(slurp(rec_ / "record.json")); }
    std::vector<std::string> stdin_lines() {
        std::vector<std::string> out;
        std::ifstream in(rec_ / "stdin");
        // getline drops the newline, so it is put back to compare with protocol lines, which carry
        // theirs.
        for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
        return out;
    }
    // Builds the final line of a pass. The subtype stays "success" even for errors, so only
    // `is_error` tells them apart, and the status key is left out entirely when no status is
    // given.
    static std::string result(bool is_error, std::optional<int> status, std::string text) {
        json r = {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", text}};
        if (status) r["api_error_status"] = *status;
        return r.dump();
    }

    fs::path rec_;
    std::unique_ptr<Ctx> ctx_;
    oneshot::Bare bare_;
};

// The id "req-1" is repeated in the "await req-1" step and in the expected reply; the three must
// agree.
const std::string ASK_BASH =
    R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";

TEST_F(MachinePass, EveryToolRequestIsRefusedAndThePassGoesOn) {
    json usage = json::object();
    // Twenty valid integer counters, more than the sixteen that are kept, plus three values that
    // must be dropped: a fraction, a negative number and a text. JSON object keys are sorted here,
    // so the b_ names come before the c ones and would take places if they were counted before
    // being filtered.
    for (int i = 0; i < 20; ++i) usage[fmt::format("c{:02}", i)] = i;
    usage["b_float"] = 1.5;
    usage["b_negative"] = -3;
    usage["b_text"] = "x";
    json final_line = {{"type", "result"}, {"is_error", false}, {"result", "bilan"}, {"usage", usage}};
    // The assistant text and the result come after the await, so the pass can only reach "bilan"
    // if the refusal was really sent back.
    scenario({R"({"type":"system","subtype":"init","session_id":"s1"})", ASK_BASH, "await req-1",
              R"({"type":"assistant","message":{"content":[{"type":"text","text":"je regarde"}]}})",
              final_line.dump()});

    auto out = oneshot::run_bare(*ctx_, bare_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->text, "bilan");
    EXPECT_EQ(out->asks, 1u);
    EXPECT_FALSE(out->is_error);
    EXPECT_FALSE(out->timed_out);
    EXPECT_FALSE(out->rate_limited);
    ASSERT_TRUE(out->usage);
    json want = json::object();
    // c00 to c15 remain and c16 to c19 are cut. The three dropped b_ values have not used up any
    // of the sixteen places.
    for (int i = 0; i < 16; ++i) want[fmt::format("c{:02}", i)] = i;
    EXPECT_EQ(*out->usage, want);

    // Exactly two lines may reach stdin: the prompt, then one denial carrying the id of the
    // request. The comparison is on raw text, so the key order and the final newline count too.
    EXPECT_EQ(stdin_lines(),
              (std::vector<std::string>{
                  dudove::claude_cli::user_line("Analyse l'audit."),
                  R"({"response":{"request_id":"req-1","response":{"behavior":"deny","message":"refusé : cette passe n'a aucun outil"},"subtype":"success"},"type":"control_response"})"
                  "\n"}));

    const fs::path run = home_.run_dir();
    const json rec = record();
    // The three files are named after the kind of pass, and the arguments must point to those same
    // paths. Their contents are checked next: the system prompt, an empty server list and empty
    // settings.
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), dudove::claude_cli::build_bare_args(bare_.model, run / "_machine-oneshot-optimizer.system.md",
                                                                 run / "_machine-oneshot-optimizer.mcp.json",
                                                                 run / "_machine-oneshot-optimizer.settings.json"));
    EXPECT_EQ(slurp(run / "_machine-oneshot-optimizer.system.md"), "Tu analyses.");
    EXPECT_EQ(slurp(run / "_machine-oneshot-optimizer.mcp.json"), R"({"mcpServers":{}})");
    EXPECT_EQ(slurp(run / "_machine-oneshot-optimizer.settings.json"), "{}");
    for (auto ext : {"system.md", "mcp.json", "settings.json"})
        EXPECT_EQ(mode_of(run / fmt::format("_machine-oneshot-optimizer.{}", ext)), 0600u);
    // canonical() resolves links, as the recorded working folder may be spelled differently from
    // `bare_.dir` when the temporary folder is reached through one. It also throws if the folder
    // does not exist.
    EXPECT_EQ(rec["cwd"], fs::canonical(bare_.dir).native());
    EXPECT_EQ(mode_of(bare_.dir), 0700u);
    EXPECT_EQ(rec["env"]["CLAUDE_CODE_DISABLE_CLAUDE_MDS"], "1");
}

// Plays each script through the same fixture, one after the other. A run must therefore give back
// its slot before returning, or the next case would be refused as already in progress.
TEST_F(MachinePass, AnswerShapes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::size_t max_chars;
        std::string text;
        bool is_error, rate_limited;
    };
    const std::string text_a = R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})";
    const std::string text_b = R"({"type":"assistant","message":{"content":[{"type":"text","text":"b"}]}})";
    const std::string rejected =
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1900000000}})";
    // The length limit counts characters, not bytes: "éléphant" cut at 4 gives "élép", which takes
    // 6 bytes in UTF-8. A limit is reported only together with an error, whether it comes from
    // status 429 or from an earlier rejection event. A stream that ends without a result is itself
    // an error, with a text of its own.
    const std::vector<Case> cases{
        {"cut without a mark", {result(false, {}, "éléphant")}, 4, "élép", false, false},
        {"blank result joins the texts", {text_a, text_b, result(false, {}, " \n")}, 100, "a\n\nb", false, false},
        {"error 429 is a limit", {result(true, 429, "limite")}, 100, "limite", true, true},
        {"429 without error is not", {result(false, 429, "ok")}, 100, "ok", false, false},
        {"rejection then error", {rejected, result(true, {}, "stop")}, 100, "stop", true, true},
        {"error text is masked", {result(true, {}, "Bearer abcdefghijklmnopqrstuvwxyz0123456789")}, 100, "", true,
         false},
        {"no result", {"exit 0"}, 100, "claude s'est arrêté sans résultat", true, false},
        {"no result after a rejection", {rejected, "exit 0"}, 100, "claude s'est arrêté sans résultat", true, true},
    };
    for (const auto& c : cases) {
        scenario(c.lines);
        bare_.max_chars = c.max_chars;
        auto out = oneshot::run_bare(*ctx_, bare_);
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        // Only the disappearance of the token is checked, not what replaces it, so the empty
        // `text` of this case is never compared.
        if (std::string_view(c.name) == "error text is masked") {
            EXPECT_EQ(out->text.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << out->text;
        } else {
            EXPECT_EQ(out->text, c.text) << c.name;
        }
        EXPECT_EQ(out->is_error, c.is_error) << c.name;
        EXPECT_EQ(out->rate_limited, c.rate_limited) << c.name;
        EXPECT_FALSE(out->timed_out) << c.name;
    }
}

TEST_F(MachinePass, TimeLimitStopsAHangingClaude) {
    scenario({"hang"});
    // Long enough for the stand-in to start and note its pid on a loaded machine.
    bare_.timeout = std::chrono::milliseconds(1500);
    auto started = std::chrono::steady_clock::now();
    auto out = oneshot::run_bare(*ctx_, bare_);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_TRUE(out->is_error);
    // The limit is shown in whole minutes, so 1500 ms is rounded down to 0.
    EXPECT_EQ(out->text, "délai dépassé (0 min)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const pid_t pid = record()["pid"].get<pid_t>();
    // Signal 0 sends nothing and only tests whether the pid exists. A child that was killed but
    // not waited for would still be found, so ESRCH shows that it was also reaped.
    EXPECT_EQ(::kill(pid, 0), -1); // reaped, not left behind
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(MachinePass, RefusalsBeforeTheStart) {
    scenario({result(false, {}, "x")});
    {
        // The slot is held until the end of this block. While it is held, a run of the same kind
        // for the machine is refused with an error, not with an outcome marked `is_error`.
        auto slot = oneshot::RunSlot::take(home_.root, oneshot::MACHINE_AGENT, "optimizer");
        ASSERT_TRUE(slot);
        auto out = oneshot::run_bare(*ctx_, bare_);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "passe « optimizer » déjà en cours pour cet agent");
    }
    {
        // An agent's pass of the same kind does not hold the machine's.
        auto slot = oneshot::RunSlot::take(home_.root, "ops", "optimizer");
        ASSERT_TRUE(slot);
        // This run really goes through, using the script written at the top of the test.
        EXPECT_TRUE(oneshot::run_bare(*ctx_, bare_));
    }

    auto bad_kind = bare_;
    // A single capital letter is enough to make the kind invalid. The message quotes the kind as
    // it was received.
    bad_kind.kind = "Optimizer";
    EXPECT_EQ(oneshot::run_bare(*ctx_, bad_kind), std::unexpected(std::string("genre de passe invalide : \"Optimizer\"")));

    auto bad_account = bare_;
    // An id that would climb out of a folder if it were joined to a path. The error must be the
    // very message that the accounts module builds for it.
    bad_account.account = "../../etc";
    auto refused = oneshot::run_bare(*ctx_, bad_account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), dudove::accounts::invalid_id_message("../../etc"));

    // A fresh context: the verdict is cached once read.
    auto old_ctx = Ctx::create(home_, ctx_->claude, "/bin/false");
    old_ctx->checker = [](const fs::path&, std::chrono::milliseconds) {
        return dudove::claude_cli::ClaudeCheck{"2.1.269", false};
    };
    auto old = oneshot::run_bare(*old_ctx, bare_);
    ASSERT_FALSE(old);
#ifdef __APPLE__
    // The versions are the same on both platforms but the advice differs: a Mac user is told to
    // update Claude Code, elsewhere the app's repair action is named.
    EXPECT_EQ(old.error(), "Claude Code est trop ancien sur ce Mac (2.1.269, il faut au moins 2.1.270) : mets à jour "
                           "Claude Code sur ce Mac (claude update)");
#else
    EXPECT_EQ(old.error(), "Claude Code est trop ancien sur cette machine (2.1.269, il faut au moins 2.1.270) : "
                           "lance « Réparer » dans l'app");
#endif
}

} // namespace
