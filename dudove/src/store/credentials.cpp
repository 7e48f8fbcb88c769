/*
 * Splits the work into a decision and its effects. `plan` only asks its lookup for values and
 * sorts them into texts to hand over and names to drop, so it can run without any file or real
 * environment. `hand_over` supplies that lookup, then writes the private files, merges the helper
 * commands into the settings and clears the variables, in that order. Each step relies on the one
 * before it: settings name files that already exist, and variables go only once the settings can
 * replace them.
 */
#include "store/credentials.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::credentials {

namespace log = common::log;
using common::json::Json;

namespace {

constexpr std::string_view API_KEY = "ANTHROPIC_API_KEY";
constexpr std::string_view AWS_ID = "AWS_ACCESS_KEY_ID";
constexpr std::string_view AWS_SECRET = "AWS_SECRET_ACCESS_KEY";
constexpr std::string_view AWS_TOKEN = "AWS_SESSION_TOKEN";

// Mode 0600 leaves the file to its owner alone. The file error becomes plain text here, which
// `hand_over` wraps as an I/O error.
std::expected<void, std::string> write_secret(const fs::path& path, std::string_view bytes) {
    // Unique temporaries: agents starting together write the same file.
    auto written = common::file::write_atomic(path, bytes, {.mode = 0600});
    if (!written) return std::unexpected(common::file::message(written.error()));
    return {};
}

} // namespace

// `dropped` can name variables that have no helper text: a secret found alone gives `dropped` =
// [AWS_SECRET] with both `api_key` and `aws` empty.
Handover plan(const Lookup& lookup) {
    Handover out;
    if (auto key = lookup(API_KEY)) {
        out.api_key = std::move(*key);
        out.dropped.emplace_back(API_KEY);
    }
    auto id = lookup(AWS_ID);
    auto secret = lookup(AWS_SECRET);
    auto token = lookup(AWS_TOKEN);
    // The key id is dropped only with the full set. With id and token but no secret, the token
    // goes and the id stays.
    if (id && secret && token) {
        // The shape of an STS answer, which the helper stands for.
        out.aws = common::json::compact(
            Json{{"Credentials", {{"AccessKeyId", *id}, {"SecretAccessKey", *secret}, {"SessionToken", *token}}}});
        out.dropped.emplace_back(AWS_ID);
    }
    // A long-lived key pair has no helper (awsCredentialExport needs a session token) and stays.
    const bool pair_stays = id && secret && !token;
    if (secret && !pair_stays) out.dropped.emplace_back(AWS_SECRET);
    if (token) out.dropped.emplace_back(AWS_TOKEN);
    return out;
}

fs::path api_key_file(const home::Home& home) { return home.run_dir() / "claude-api-key"; }
fs::path aws_file(const home::Home& home) { return home.run_dir() / "claude-aws.json"; }

std::string cat_command(const fs::path& file) {
    // Inside single quotes the shell expands nothing, so only the quote itself needs care: it
    // closes the string, adds an escaped quote and reopens it. A path /r/a'b gives cat
    // '/r/a'\''b'.
    return fmt::format("cat '{}'", common::text::replace_all(file.native(), "'", "'\\''"));
}

std::expected<void, common::Error> hand_over(const home::Home& home, const fs::path& settings,
                                             common::process::Spec& command) {
    // An entry in `command.env` wins over the inherited variable even when it holds nothing, so a
    // variable already marked as removed is not picked up again from the daemon.
    const Handover handover = plan([&](std::string_view name) -> std::optional<std::string> {
        std::optional<std::string> value;
        if (auto it = command.env.find(std::string(name)); it != command.env.end()) value = it->second;
        else if (const char* inherited = std::getenv(std::string(name).c_str())) value = inherited;
        if (value && value->empty()) value.reset();
        return value;
    });
    // With nothing to drop there is also nothing to hand over, and the settings file is not even
    // read.
    if (handover.dropped.empty()) return {};

    Json helpers = Json::object();
    if (handover.api_key) {
        if (auto w = write_secret(api_key_file(home), *handover.api_key); !w) return std::unexpected(common::Error::io(w.error()));
        helpers["apiKeyHelper"] = cat_command(api_key_file(home));
    }
    if (handover.aws) {
        if (auto w = write_secret(aws_file(home), *handover.aws); !w) return std::unexpected(common::Error::io(w.error()));
        helpers["awsCredentialExport"] = cat_command(aws_file(home));
    }
    // Stays empty when only a stray AWS secret or session token was found; the settings are then
    // left alone.
    if (!helpers.empty()) {
        auto text = common::file::read(settings);
        if (!text)
            return std::unexpected(
                common::Error::unreadable(fmt::format("réglages illisibles : {}", common::errno_text(text.error()))));
        auto parsed = common::json::parse(*text);
        if (!parsed) return std::unexpected(common::Error::unreadable(fmt::format("réglages illisibles : {}", parsed.error())));
        if (!parsed->is_object()) return std::unexpected(common::Error::unreadable("réglages illisibles : objet JSON attendu"));
        // Replaces helpers of the same name and keeps every other top-level key of the settings.
        parsed->update(helpers);
        if (auto w = home::write_private(settings, common::json::compact(*parsed)); !w)
            return std::unexpected(common::Error::io(w.error()));
    }
    // Comes after the last step that can fail, so an early return leaves the child its variables.
    for (const auto& name : handover.dropped) command.env[name] = std::nullopt;
    // Logs the names of the variables, not their values.
    log::debug("identifiants de claude remis par ses réglages, hors de son environnement",
               {{"vars", common::text::join(handover.dropped, ",")}});
    return {};
}

} // namespace dudove::credentials
