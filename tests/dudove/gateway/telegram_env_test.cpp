/*
 * Feeds TgEnv::from_env different values of one environment variable and checks both the API base
 * it returns and what it logs. The variable belongs to the whole process, so each row sets it
 * through a guard that restores it before the next row. The log capture has to be in place before
 * from_env runs, or the warning would be missed.
 */
#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/gateway.hpp"
#include "log_capture.hpp"

namespace {

using dudove::telegram::TgEnv;

// Sets KESTRUNE_TELEGRAM_API (or unsets it) for one test and puts the former value back.
class ApiVariable {
public:
    explicit ApiVariable(const char* value) {
        // The old value is copied before the change, since setenv and unsetenv may invalidate the
        // pointer from getenv. An empty optional means the variable was unset, which differs from
        // set but empty.
        if (const char* old = ::getenv(NAME)) old_ = old;
        if (value)
            ::setenv(NAME, value, 1);
        else
            ::unsetenv(NAME);
    }
    ~ApiVariable() {
        if (old_)
            ::setenv(NAME, old_->c_str(), 1);
        else
            ::unsetenv(NAME);
    }

private:
    static constexpr const char* NAME = "KESTRUNE_TELEGRAM_API";
    std::optional<std::string> old_;
};

TEST(TgEnvFromEnv, BaseWithoutTrailingSlashAndOverrideLoggedByHostOnly) {
    struct Case {
        const char* value; // nullptr: unset
        std::string api;
        const char* logged; // the field of the warning, or nullptr for none
    };
    // Blank or undecodable values fall back to the default without a warning. A trailing slash on
    // the default address still warns, although the resulting base is the same.
    const Case cases[] = {
        {nullptr, "https://api.telegram.org", nullptr},
        {"", "https://api.telegram.org", nullptr},
        {" \t\u00A0", "https://api.telegram.org", nullptr},
        {"\xff\xfe", "https://api.telegram.org", nullptr},
        {"https://api.telegram.org", "https://api.telegram.org", nullptr},
        {"https://api.telegram.org/", "https://api.telegram.org", "base=\"https://api.telegram.org\""},
        {"http://127.0.0.1:8081//", "http://127.0.0.1:8081", "base=\"http://127.0.0.1:8081\""},
        {"http://user:pass@w@127.0.0.1:9/bot123:SECRET/x?q=1#f", "http://user:pass@w@127.0.0.1:9/bot123:SECRET/x?q=1#f",
         "base=\"http://127.0.0.1:9\""},
        {"https://h.example?token=SECRET", "https://h.example?token=SECRET", "base=\"https://h.example\""},
        {" http://127.0.0.1:1 ", " http://127.0.0.1:1 ", "base=\" http://127.0.0.1:1 \""},
        {"127.0.0.1:5/SECRET", "127.0.0.1:5/SECRET", "base=\"?\""},
    };
    for (const Case& k : cases) {
        ApiVariable var(k.value);
        test_support::LogCapture logs;
        TgEnv env = TgEnv::from_env();
        EXPECT_EQ(env.api_base, k.api) << (k.value ? k.value : "(unset)");
        const auto lines = logs.matching("telegram: API Bot surchargée par KESTRUNE_TELEGRAM_API");
        if (!k.logged) {
            EXPECT_TRUE(lines.empty()) << k.value;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << k.value;
        EXPECT_TRUE(lines[0].starts_with("warning ")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(k.logged)) << lines[0];
        // The whole log is searched, not just the warning, because api_base itself still holds the
        // credentials.
        EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
        EXPECT_EQ(logs.text().find("pass"), std::string::npos) << logs.text();
    }
}

} // namespace
