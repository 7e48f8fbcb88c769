#include "passes/login.hpp"

#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/accounts.hpp"
#include "events/bus.hpp"
#include "log_capture.hpp"
#include "runner/ctx.hpp"
#include "store_fixture.hpp"

namespace {

using namespace dudove;
using login::Logins;
using login::Method;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string FAKE_LINK = "https://claude.ai/oauth/authorize?code=true&client_id=fake&response_type=code"
                              "&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback&state=s1";
const std::string FAKE_TOKEN = "sk-ant-oat01-" + std::string(80, 'T') + "-xyz_1AA";

login::Timing fast() {
    login::Timing t;
    t.turn = 20ms;
    t.code_pause = 10ms;
    t.drain = 300ms;
    t.drain_step = 20ms;
    t.relink_limit = 3s;
    return t;
}

// A manual clock that counts how often the flow reads it, so a test knows the flow has seen a time.
class WatchedClock final : public common::Clock {
public:
    std::int64_t now_ms() const override { return clock_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        const auto t = clock_.steady_now();
        {
            std::lock_guard lock(mu_);
            ++reads_;
        }
        cv_.notify_all();
        return t;
    }
    void advance_ms(std::int64_t ms) { clock_.advance_ms(ms); }
    // True once the clock was read `n` more times (the last of them after this call).
    bool read_again(int n) {
        std::unique_lock lock(mu_);
        const long target = reads_ + n;
        return cv_.wait_for(lock, 10s, [&] { return reads_ >= target; });
    }

private:
    common::ManualClock clock_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable long reads_ = 0;
};

class LoginTest : public store_test::HomeFixture {
protected:
    void SetUp() override {
        HomeFixture::SetUp();
        for (const char* name : {"FAKE_CLAUDE_VERSION", "FAKE_LOGIN_RESHOW", "FAKE_AUTH_STATUS", "FAKE_LOGIN_NO_LINK"})
            ::unsetenv(name);
        ::setenv("FAKE_LOGIN_RECORD", (dir_ / "record.txt").c_str(), 1);
        ::setenv("CLAUDE_CODE_OAUTH_TOKEN", "inherited-secret", 1);
        ctx_ = runner::Ctx::create(home_, FAKE_CLAUDE_BIN, "/bin/true");
        logins_ = Logins::create(fast(), clock_);
        logins_->set_on_relinked([this](const std::string& account) {
            std::lock_guard lock(mu_);
            relinked_.push_back(account);
        });
    }
    void TearDown() override {
        for (const char* a : {"perso", "machine", "tok", "log"}) logins_->cancel(a);
        EXPECT_TRUE(logins_->wait_idle(10s));
        HomeFixture::TearDown();
    }

    // Waits for the account's view to reach `state` (10 s at most).
    login::FlowView wait_state(const std::string& account, const std::string& state) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<login::FlowView> v;
        while (std::chrono::steady_clock::now() < deadline) {
            v = logins_->view(account);
            if (v && login::name(v->state) == state) return *v;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "state " << state << " not reached; last " << (v ? login::name(v->state) : "<none>");
        return v.value_or(login::FlowView{});
    }

    std::string record() { return slurp(dir_ / "record.txt"); }

    common::SystemClock clock_;
    WatchedClock watched_;
    std::unique_ptr<runner::Ctx> ctx_;
    std::shared_ptr<Logins> logins_;
    std::mutex mu_;
    std::vector<std::string> relinked_;
};

TEST_F(LoginTest, TokenFlowStoresTheTokenAndMarksVerified) {
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    auto events = ctx_->bus->subscribe();
    test_support::LogCapture logs;

    auto started = logins_->start_with(*ctx_, "perso", Method::Token);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(login::name(started->state), "starting");
    EXPECT_FALSE(started->url);
    EXPECT_EQ(logins_->submit_code("perso", "good#code").error(),
              "connexion de perso : pas en attente d'un code (starting)");

    auto waiting = wait_state("perso", "waiting_code");
    EXPECT_EQ(waiting.url, FAKE_LINK);
    auto verifying = logins_->submit_code("perso", "  good#code \n");
    ASSERT_TRUE(verifying) << verifying.error();
    EXPECT_EQ(login::name(verifying->state), "verifying");
    auto done = wait_state("perso", "done");
    EXPECT_FALSE(done.url);
    EXPECT_FALSE(done.error);

    EXPECT_EQ(accounts::token(home_, "perso").value(), FAKE_TOKEN);
    auto records = accounts::read_all(home_).value();
    ASSERT_TRUE(records[0].verified_ms);
    EXPECT_EQ(ctx_->generations->get(std::string("perso")), 1u);
    {
        std::lock_guard lock(mu_);
        EXPECT_EQ(relinked_, std::vector<std::string>{"perso"});
    }
    EXPECT_EQ(logs.count(FAKE_TOKEN), 0u);
    EXPECT_EQ(logs.count("good#code"), 0u);

    std::string seen = record();
    EXPECT_NE(seen.find("size 50 2000\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("tty 1 pgrp-leader 1\n"), std::string::npos);
    EXPECT_NE(seen.find("argv setup-token\n"), std::string::npos);
    EXPECT_NE(seen.find("CLAUDE_CONFIG_DIR=" + (home_.root / "accounts" / "perso").string() + "\n"), std::string::npos);
    EXPECT_NE(seen.find("CLAUDE_CODE_OAUTH_TOKEN=<unset>\n"), std::string::npos);
    EXPECT_NE(seen.find("TERM=xterm-256color\nBROWSER=true\nCLAUDE_CODE_SUBPROCESS_ENV_SCRUB=1\n"), std::string::npos);
    EXPECT_NE(seen.find("cwd " + home_.run_dir().string()), std::string::npos);

    std::vector<std::string> kinds;
    while (true) {
        auto next = events.try_recv();
        if (next.status != events::Subscription::Status::text) break;
        kinds.push_back(next.text);
    }
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], R"({"kind":"account_login","account":"perso","state":"waiting_code","url":")" + FAKE_LINK +
                            R"(","error":null})");
    EXPECT_EQ(kinds[1], R"({"kind":"account_login","account":"perso","state":"done","url":null,"error":null})");
}

TEST_F(LoginTest, RefusedCodesReshowThenRestartThenFail) {
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token));
    std::string reshown = "code refusé par claude (Invalid code) : copie le code ENTIER affiché par la page (il contient "
                          "un « # » suivi d'une seconde partie), puis renvoie-le";
    std::string fresh = "code refusé par claude (Invalid code) : nouveau lien — ouvre-le et copie le code ENTIER affiché "
                        "par la page (avec le « # » et ce qui suit)";
    for (int run = 0; run < 3; ++run) {
        auto first = wait_state("perso", "waiting_code");
        EXPECT_EQ(first.error, run == 0 ? std::nullopt : std::optional<std::string>(fresh)) << run;
        ASSERT_TRUE(logins_->submit_code("perso", "bad#one"));
        auto again = wait_state("perso", "waiting_code");
        EXPECT_EQ(again.error, reshown);
        EXPECT_EQ(again.url, FAKE_LINK);
        ASSERT_TRUE(logins_->submit_code("perso", "bad#two"));
        if (run < 2) {
            // A new `claude` starts: wait for its own first link.
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                auto v = logins_->view("perso");
                if (v && v->error == fresh) break;
                std::this_thread::sleep_for(5ms);
            }
        }
    }
    auto failed = wait_state("perso", "failed");
    EXPECT_EQ(failed.error, "code refusé 6 fois par claude (Invalid code) : relance la connexion et copie le code ENTIER "
                            "affiché par la page");
    EXPECT_FALSE(accounts::token(home_, "perso").value());
    EXPECT_FALSE(accounts::read_all(home_).value()[0].verified_ms);
    EXPECT_EQ(ctx_->generations->get(std::string("perso")), 0u);
}

TEST_F(LoginTest, NoLinkShownAgainRestartsAfterTheWait) {
    ::setenv("FAKE_LOGIN_RESHOW", "0", 1);
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    auto t = fast();
    t.relink_limit = 200ms;
    logins_ = Logins::create(t, clock_);
    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token));
    wait_state("perso", "waiting_code");
    ASSERT_TRUE(logins_->submit_code("perso", "bad#one"));
    auto restarted = wait_state("perso", "waiting_code");
    EXPECT_EQ(restarted.error, "code refusé par claude (Invalid code) : nouveau lien — ouvre-le et copie le code ENTIER "
                               "affiché par la page (avec le « # » et ce qui suit)");
}

TEST_F(LoginTest, LoginMethodConfirmsWithAuthStatus) {
    ASSERT_TRUE(accounts::create(home_, "Log", accounts::Kind::Login));
    struct Case {
        const char* status;
        std::string state;
        std::optional<std::string> error;
    } cases[] = {
        {"0", "done", std::nullopt},
        {"1", "failed", "connexion non confirmée par claude auth status : code refusé ou interrompu"},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_AUTH_STATUS", c.status, 1);
        ASSERT_TRUE(logins_->start_with(*ctx_, "log", Method::Login));
        wait_state("log", "waiting_code");
        ASSERT_TRUE(logins_->submit_code("log", "good#code"));
        auto end = wait_state("log", c.state);
        EXPECT_EQ(end.error, c.error);
    }
    EXPECT_FALSE(accounts::token(home_, "log").value());
    EXPECT_EQ(ctx_->generations->get(std::string("log")), 1u);
    EXPECT_NE(record().find("argv auth status\n"), std::string::npos);
}

TEST_F(LoginTest, MachineLoginBumpsTheMachineAndRelinks) {
#ifdef __APPLE__
    GTEST_SKIP();
#endif
    ASSERT_TRUE(logins_->start_with(*ctx_, "machine", Method::Login));
    wait_state("machine", "waiting_code");
    ASSERT_TRUE(logins_->submit_code("machine", "good#code"));
    wait_state("machine", "done");
    EXPECT_EQ(ctx_->generations->get(std::nullopt), 1u);
    std::lock_guard lock(mu_);
    EXPECT_EQ(relinked_, std::vector<std::string>{"machine"});
}

TEST_F(LoginTest, StartRefusals) {
    struct Case {
        std::string account;
        Method method;
        std::string error;
    } cases[] = {
        {"machine", Method::Token, "un jeton longue durée ne devient pas l'abonnement de la machine : ajoute un abonnement"},
        {"ghost", Method::Token, "abonnement ghost introuvable"},
        {"../etc", Method::Login, "abonnement ../etc introuvable"},
    };
    for (const auto& c : cases) EXPECT_EQ(logins_->start_with(*ctx_, c.account, c.method).error(), c.error);
    EXPECT_EQ(logins_->submit_code("ghost", "abc").error(), "aucune connexion en cours pour ghost");
}

TEST_F(LoginTest, TooOldClaudeRefusesLogins) {
    ::setenv("FAKE_CLAUDE_VERSION", "2.1.269 (Claude Code)", 1);
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    auto refused = logins_->start_with(*ctx_, "perso", Method::Token);
    ASSERT_FALSE(refused);
#ifdef __APPLE__
    EXPECT_EQ(refused.error(), "Claude Code est trop ancien sur ce Mac (2.1.269, il faut au moins 2.1.270) : mets à jour "
                               "Claude Code sur ce Mac (claude update)");
#else
    EXPECT_EQ(refused.error(),
              "Claude Code est trop ancien sur cette machine (2.1.269, il faut au moins 2.1.270) : lance « Réparer » dans l'app");
#endif
    EXPECT_FALSE(logins_->view("perso"));
}

TEST_F(LoginTest, NoLinkWithinTheLimitFails) {
    ::setenv("FAKE_LOGIN_NO_LINK", "1", 1);
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    logins_ = Logins::create(fast(), watched_);
    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token));
    ASSERT_TRUE(watched_.read_again(1));
    // Exactly the limit is still within it, however long the flow looks at that time.
    watched_.advance_ms(120'000);
    ASSERT_TRUE(watched_.read_again(3));
    EXPECT_EQ(login::name(logins_->view("perso")->state), "starting");
    watched_.advance_ms(1);
    auto failed = wait_state("perso", "failed");
    EXPECT_EQ(failed.error, login::no_link_message());
}

TEST_F(LoginTest, CancelReplaceAndRemove) {
    ASSERT_TRUE(accounts::create(home_, "Perso", accounts::Kind::Token));
    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token));
    wait_state("perso", "waiting_code");
    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token)); // replaces the first
    EXPECT_EQ(login::name(logins_->view("perso")->state), "starting");
    wait_state("perso", "waiting_code");
    EXPECT_TRUE(logins_->cancel("perso"));
    EXPECT_FALSE(logins_->cancel("perso"));
    EXPECT_FALSE(logins_->view("perso"));

    ASSERT_TRUE(logins_->start_with(*ctx_, "perso", Method::Token));
    auto dest = logins_->remove_account(home_, "perso");
    ASSERT_TRUE(dest) << dest.error();
    EXPECT_FALSE(logins_->view("perso"));
    EXPECT_TRUE(logins_->wait_idle(5s));
    EXPECT_EQ(ctx_->generations->get(std::string("perso")), 0u);
}

TEST(LoginCode, ValidateTable) {
    struct Case {
        std::string code;
        std::optional<std::string> ok;
        std::string error = {};
    } cases[] = {
        {"  abc#def  ", "abc#def"},
        {std::string(512, 'x'), std::string(512, 'x')},
        {std::string(513, 'x'), std::nullopt, "code invalide (1 à 512 caractères visibles, sans espace)"},
        {"ab c", std::nullopt, "code invalide (1 à 512 caractères visibles, sans espace)"},
        {"   ", std::nullopt, "code invalide (1 à 512 caractères visibles, sans espace)"},
        {"abcé", std::nullopt, "code invalide (1 à 512 caractères visibles, sans espace)"},
        {"xSK-ANT-abc", std::nullopt, "code invalide : c'est un jeton, pas le code de connexion affiché par le navigateur"},
    };
    for (const auto& c : cases) {
        auto got = login::validate_code(c.code);
        if (c.ok) {
            EXPECT_EQ(got.value(), *c.ok);
        } else {
            ASSERT_FALSE(got) << c.code;
            EXPECT_EQ(got.error(), c.error);
        }
    }
    EXPECT_EQ(login::parse_method("token"), Method::Token);
    EXPECT_EQ(login::parse_method("login"), Method::Login);
    EXPECT_FALSE(login::parse_method("Token"));
}

TEST(LoginAuthStatus, TimesOutAndKillsTheGroup) {
    auto status = login::auth_status("/bin/sleep", accounts::Launch{}, "/", 200ms);
    // `sleep auth status` fails at once: an exit, not a time-out.
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status);
    test_support::TempDir dir;
    fs::path script = dir.path() / "claude";
    std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
    fs::permissions(script, fs::perms::owner_all);
    auto hung = login::auth_status(script, accounts::Launch{}, "/", 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "claude auth status : délai dépassé");
}

TEST(LoginFlowStateTest, StatesReadAsTheEventsNameThem) {
    using login::FlowState;
    const std::pair<FlowState, std::string_view> table[] = {
        {FlowState::starting, "starting"},   {FlowState::waiting_code, "waiting_code"},
        {FlowState::verifying, "verifying"}, {FlowState::done, "done"},
        {FlowState::failed, "failed"},
    };
    for (const auto& [state, text] : table) {
        EXPECT_EQ(login::name(state), text);
        EXPECT_EQ(login::flow_state_named(text), state) << text;
    }
    for (std::string_view other : {"", "waiting", "Done", "waiting_code "})
        EXPECT_EQ(login::flow_state_named(other), std::nullopt) << other;
}

} // namespace

namespace {

TEST(FlowViewJson, KeysInByteOrderTheMethodAndStateByTheirNames) {
    const login::FlowView v{.account = "pro", .method = Method::Token, .state = login::FlowState::starting,
                            .url = "https://claude.ai/x", .error = std::nullopt, .started_ms = 3};
    EXPECT_EQ(v.to_json().dump(),
              R"({"account":"pro","error":null,"method":"token","started_ms":3,"state":")" +
                  std::string(login::name(login::FlowState::starting)) + R"(","url":"https://claude.ai/x"})");
}

} // namespace
