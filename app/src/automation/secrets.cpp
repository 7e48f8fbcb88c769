#include "automation/secrets.hpp"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "automation/record.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::automation::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::secrets";

// Calls of `set` take turns: each one's read, change and write ends before the next begins.
std::mutex set_mu;

struct Read {
    std::map<std::string, std::string> entries;
    bool unparsable = false;
};

Read read_file() {
    auto path = secrets_path();
    if (!path) return {};
    auto text = common::file::read(*path);
    if (!text) return {};
    auto doc = common::json::parse(*text);
    std::optional<std::string> why;
    if (!doc) why = doc.error();
    else if (!doc->is_object()) why = "invalid type: expected a map";
    else
        for (const auto& [k, v] : doc->items())
            if (!v.is_string()) why = "invalid type for an entry: expected a string";
    if (why) {
        log::warn(TARGET, "secrets.json unparseable — treating as empty", {{"error", *why}});
        return {.entries = {}, .unparsable = true};
    }
    Read out;
    for (const auto& [k, v] : doc->items()) out.entries.emplace(k, v.get<std::string>());
    return out;
}

} // namespace

std::expected<fs::path, common::Error> secrets_path() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    return *home / ".kestrune" / "secrets.json";
}

std::map<std::string, std::string> load() { return read_file().entries; }

std::expected<void, common::Error> set(std::string_view name, std::string_view value) {
    if (name != XAI_API_KEY) return std::unexpected(common::Error::invalid("unknown secret: " + std::string(name)));
    std::lock_guard lock(set_mu);
    Read current = read_file();
    const std::string_view kept = common::text::trim(value);
    const bool stored = !kept.empty();
    if (stored) current.entries[std::string(name)] = std::string(kept);
    else current.entries.erase(std::string(name));
    auto path = secrets_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(common::Error::io("create dir: " + ec.message()));
    if (current.unparsable) {
        auto aside = storage::set_aside(*path);
        if (!aside) return std::unexpected(common::Error::io(std::move(aside.error())));
        log::warn(TARGET, "unreadable secrets.json set aside", {{"path", aside->native()}});
    }
    common::json::Json doc = common::json::Json::object();
    for (const auto& [k, v] : current.entries) doc[k] = v;
    // The temporary is created 0600 before a byte is written, so the value is never readable by others.
    if (auto written = common::file::write_atomic(*path, common::json::pretty(doc), {.mode = 0600}); !written)
        return std::unexpected(common::Error::io("write secrets: " + common::file::message(written.error())));
    log::info(TARGET, "secret updated", {{"name", name}, {"set", stored}});
    return {};
}

std::map<std::string, bool> status() {
    const auto entries = load();
    const auto it = entries.find(std::string(XAI_API_KEY));
    return {{std::string(XAI_API_KEY), it != entries.end() && !common::text::trim(it->second).empty()}};
}

shell::Outcome secrets_set(shell::Ctx&, const shell::Args& args) {
    if (auto done = set(args.text("name"), args.text("value")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

shell::Outcome secrets_status(shell::Ctx&, const shell::Args&) {
    shell::Value out = shell::Value::object();
    for (const auto& [name, on] : status()) out[name] = on;
    return out;
}

} // namespace app::automation::secrets
