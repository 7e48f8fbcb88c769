#include "telegram/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/log.hpp"

namespace dudove::telegram::config {

std::mutex FILES;

namespace {

bool blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

// The whole file, nothing when it does not exist, or the system error's text.
std::expected<std::optional<std::string>, std::string> slurp(const fs::path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(std::generic_category().message(errno));
    }
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::generic_category().message(errno));
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::expected<bool, std::string> edit_file(const fs::path& path, const Edit& edit, bool log_unchanged) {
    std::lock_guard lock(FILES);
    auto obj = read_obj(path);
    if (!obj) return std::unexpected(obj.error());
    const Json before = *obj;
    if (auto edited = edit(*obj); !edited) return std::unexpected(edited.error());
    if (*obj == before) {
        if (log_unchanged) common::log::debug("settings.json : contenu inchangé, fichier non réécrit");
        return false;
    }
    if (auto written = write_obj(path, *obj); !written) return std::unexpected(written.error());
    return true;
}

} // namespace

fs::path settings_path(const home::Home& home) { return home.root / "settings.json"; }
fs::path secrets_path(const home::Home& home) { return home.root / "secrets.json"; }

std::expected<Json, std::string> read_obj(const fs::path& path) {
    auto bytes = slurp(path);
    if (!bytes) return std::unexpected(fmt::format("{} illisible : {}", path.native(), bytes.error()));
    if (!*bytes || blank(**bytes)) return Json::object();
    // The parser's errors never quote the input: a secret cannot leak through them.
    auto parsed = common::json::parse(**bytes);
    if (!parsed) return std::unexpected(fmt::format("{} illisible : {}", path.native(), parsed.error()));
    if (!parsed->is_object()) return std::unexpected(fmt::format("{} : objet JSON attendu", path.native()));
    return std::move(*parsed);
}

std::expected<void, std::string> write_obj(const fs::path& path, const Json& obj) {
    return home::write_private(path, common::json::pretty(obj));
}

std::expected<Json*, std::string> section(Json& obj, std::string_view name) {
    std::string key(name);
    auto it = obj.find(key);
    if (it == obj.end()) return &(obj[key] = Json::object());
    if (!it->is_object()) return std::unexpected(fmt::format("section « {} » : objet attendu", name));
    return &*it;
}

std::expected<Json, std::string> read_secrets_obj(const home::Home& home) {
    std::lock_guard lock(FILES);
    return read_obj(secrets_path(home));
}

std::expected<bool, std::string> edit_settings_obj(const home::Home& home, const Edit& edit) {
    return edit_file(settings_path(home), edit, true);
}

std::expected<bool, std::string> edit_secrets_obj(const home::Home& home, const Edit& edit) {
    return edit_file(secrets_path(home), edit, false);
}

} // namespace dudove::telegram::config
