#include "chief/jobs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "base/home.hpp"

namespace dudove::chief::jobs {

namespace {

using common::json::Json;

// The object under `key`, made when missing or not an object: the lock must always apply.
Json& object_at(Json& parent, const char* key) {
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

} // namespace

std::expected<void, std::string> lock_settings(const fs::path& settings, const fs::path& pass_folder) {
    auto bytes = common::file::read(settings);
    if (!bytes)
        return std::unexpected(fmt::format("réglages illisibles : {}", common::errno_text(bytes.error())));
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
