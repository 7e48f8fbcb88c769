#pragma once
// Claude subscriptions kept by the daemon: records in accounts.json, one private configuration
// folder per subscription under accounts/, the long-lived tokens in secrets.json, the environment
// of every child `claude` started for a subscription, and the per-subscription credential
// generations that tell a runner its `claude` started on old credentials.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "base/home.hpp"

namespace dudove::accounts {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_ACCOUNTS = 20;
inline constexpr std::size_t MAX_LABEL = 60;
// Every Claude OAuth token begins with this.
inline constexpr std::string_view TOKEN_PREFIX = "sk-ant-oat01-";
inline constexpr std::size_t TOKEN_MIN = 33;
inline constexpr std::size_t TOKEN_MAX = 413;

// Serialises every read-modify-write of accounts.json. Taken after the login flows' start lock
// and before the settings/secrets lock.
extern std::mutex FILE;

enum class Kind : std::uint8_t {
    Login = 0, // `claude` keeps its own credentials in the subscription folder
    Token = 1, // `claude` runs on the stored OAuth token
};
std::string_view kind_name(Kind kind);     // "login", "token"
std::string_view kind_log_name(Kind kind); // "Login", "Token"

struct Account {
    std::string id;
    std::string label;
    Kind kind = Kind::Login;
    std::int64_t created_ms = 0;
    std::optional<std::int64_t> verified_ms;
    bool operator==(const Account&) const = default;
};

// The API's form: keys sorted, verified_ms null when never.
common::json::Json to_json(const Account& account);

// What a child `claude` needs for one subscription.
struct Launch {
    std::optional<fs::path> config_dir;
    std::optional<std::string> token;
    bool drop_env_token = false;
    bool operator==(const Launch&) const = default;
};

// A subscription id names a folder under accounts/: 1–40 bytes of [a-z0-9-], never "machine"
// (the key of the machine's own Claude Code login).
bool valid_id(std::string_view id);
// "abonnement invalide : \"…\""
std::string invalid_id_message(std::string_view id);
// True for the Claude OAuth token form.
bool valid_token(std::string_view token);

fs::path accounts_dir(const home::Home& home);
fs::path accounts_file(const home::Home& home);
// The subscription's folder; refuses an id that could leave accounts/.
std::expected<fs::path, common::Error> account_dir(const home::Home& home, std::string_view id);

std::expected<std::string, common::Error> validate_label(std::string_view label);
// The id a new subscription of that label gets (callers hold FILE).
std::string fresh_id(const home::Home& home, std::string_view label, const std::vector<Account>& records);

// Parse and write the file's text (pretty, no final newline).
std::expected<std::vector<Account>, common::Error> parse_all(std::string_view text);
std::string serialize_all(const std::vector<Account>& records);

// Callers of read_all/write_all that modify hold FILE.
std::expected<std::vector<Account>, common::Error> read_all(const home::Home& home);
std::expected<void, common::Error> write_all(const home::Home& home, const std::vector<Account>& records);

using common::Error;

// Records, then the bare folders with a valid id (kind login), sorted by id. unreadable: the
// file does not read.
std::expected<std::vector<Account>, Error> list(const home::Home& home);
std::expected<std::optional<Account>, Error> get(const home::Home& home, std::string_view id);
// invalid: the label; conflict: no room for one more; unreadable or io otherwise.
std::expected<Account, Error> create(const home::Home& home, std::string_view label, Kind kind);
// The trash path the folder went to (it may not exist when there was no folder). not_found: no
// such subscription.
std::expected<fs::path, Error> remove(const home::Home& home, std::string_view id);
// not_found: no such subscription.
std::expected<void, Error> mark_verified(const home::Home& home, std::string_view id, std::int64_t ms);
// No token deletes the stored one. Tokens are never logged.
std::expected<void, Error> set_token(const home::Home& home, std::string_view id,
                                     const std::optional<std::string>& token);
std::expected<std::optional<std::string>, Error> token(const home::Home& home, std::string_view id);

// No id: the machine's own login.
std::expected<Launch, Error> launch_for(const home::Home& home, const std::optional<std::string>& id);
// Sets the child's environment for the launch; the rest is inherited but for secrets.
void apply(common::process::Spec& command, const Launch& launch);
// A name that holds a credential of something other than claude's own sign-in.
bool is_secret_variable(std::string_view name);

// Credential generation per subscription; no id is the machine ("machine").
class Generations {
public:
    std::uint64_t get(const std::optional<std::string>& id) const;
    std::uint64_t bump(const std::optional<std::string>& id);

private:
    mutable std::mutex mu_;
    std::map<std::string, std::uint64_t, std::less<>> counters_;
};

} // namespace dudove::accounts
