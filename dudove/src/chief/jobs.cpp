#include "chief/jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "home.hpp"

namespace dudove::chief::jobs {

namespace {

using common::json::Json;

std::expected<std::string, std::string> read_file(const fs::path& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::generic_category().message(errno));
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

// The object under `key`, made when missing or not an object: the lock must always apply.
Json& object_at(Json& parent, const char* key) {
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

} // namespace

std::expected<void, std::string> lock_settings(const fs::path& settings, const fs::path& pass_folder) {
    auto bytes = read_file(settings);
    if (!bytes) return std::unexpected(fmt::format("réglages illisibles : {}", bytes.error()));
    auto parsed = common::json::parse(*bytes);
    if (!parsed) return std::unexpected(fmt::format("réglages illisibles : {}", parsed.error()));
    if (!parsed->is_object()) return std::unexpected(std::string("réglages illisibles : objet JSON attendu"));

    std::error_code ec;
    fs::path folder = fs::canonical(pass_folder, ec);
    if (ec) return std::unexpected(fmt::format("dossier de passe : {}", ec.message()));

    Json& root = *parsed;
    Json& sandbox = object_at(root, "sandbox");
    Json& filesystem = object_at(sandbox, "filesystem");
    if (auto user = home::user_home()) {
        Json& deny = filesystem["denyRead"];
        if (deny.is_null()) deny = Json::array();
        if (deny.is_array()) deny.push_back(user->native());
    }
    filesystem["allowRead"] = Json::array({folder.native()});
    object_at(root, "permissions")["blockReadsOutsideWorkingDirectories"] = true;
    Json& network = object_at(sandbox, "network");
    network["allowLocalBinding"] = false;
    Json denied = Json::array();
    for (auto domain : DENIED_DOMAINS) denied.push_back(std::string(domain));
    network["deniedDomains"] = std::move(denied);

    return home::write_private(settings, common::json::compact(root));
}

} // namespace dudove::chief::jobs
