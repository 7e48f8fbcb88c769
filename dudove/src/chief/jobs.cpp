/*
 * Chooses the agent that runs job passes and rewrites a pass's settings file so that its commands
 * read little beyond their own folder. The first half works on agent records and may write the
 * Chief's record, while the second works on one JSON file, read whole, changed in memory and
 * written back at the end. The paths a pass may read are looked up on disk at each call, so the
 * result depends on what the machine has at that moment.
 */
#include "chief/jobs.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/home.hpp"
#include "store/store.hpp"

namespace dudove::chief::jobs {

namespace {

using common::json::Json;

// The object under `key`, made when missing or not an object: the lock must always apply.
Json& object_at(Json& parent, const char* key) {
    Json& child = parent[key];
    if (!child.is_object()) child = Json::object();
    return child;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

std::expected<store::AgentConfig, common::Error> executor(const home::Home& home) {
    auto agents = store::list(home);
    if (!agents) return std::unexpected(std::move(agents.error()));
    // Takes the first agent in listing order that carries the flag. The iterator points into
    // `agents`, which must stay alive and unchanged while `chief` and `former` are in use.
    const auto first = [&](bool store::AgentConfig::*flag) {
        return std::find_if(agents->begin(), agents->end(), [&](const store::AgentConfig& a) { return a.*flag; });
    };
    const auto chief = first(&store::AgentConfig::chief);
    const auto former = first(&store::AgentConfig::atelier);
    if (chief == agents->end()) {
        if (former == agents->end()) return std::unexpected(common::Error::not_found("pas de chef sur cette machine"));
        return std::move(*former);
    }
    if (former == agents->end()) return std::move(*chief);
    // Hosts the Chief lacks, each once: with pass_hosts {a} and a former list {a, b, b}, fresh is
    // {b}.
    std::vector<std::string> fresh;
    for (const auto& host : former->allowed_hosts)
        if (!holds(chief->pass_hosts, host) && !holds(fresh, host)) fresh.push_back(host);
    // The former executor's record is left as it is, so later calls compare again and stop here
    // without a write once its hosts are folded in.
    if (fresh.empty()) return std::move(*chief);
    auto folded = store::update(home, chief->id, [&](store::AgentConfig& c) {
        // Tested again on the record being updated, which may have gained hosts since the listing
        // above.
        for (const auto& host : fresh)
            if (!holds(c.pass_hosts, host)) c.pass_hosts.push_back(host);
    });
    if (!folded) return std::unexpected(common::Error::io("chef non écrit"));
    common::log::info("chief: hôtes de l'ancien Roduzad repris pour les passes du chef",
                      {{"chief", chief->id}, {"former", former->id}, {"hosts", common::text::join(fresh, ", ")}});
    // `chief` still points to the listing made before the update, without the new hosts.
    auto reread = store::get(home, chief->id);
    if (!reread) return std::unexpected(std::move(reread.error()));
    return std::move(*reread);
}

std::vector<std::string> usr_reads(const fs::path& usr) {
    std::vector<std::string> reads;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(usr, ec)) {
        if (entry.path().filename() == "local") continue;
        reads.push_back(entry.path().native());
    }
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present.
    for (const char* kept : {"bin", "lib"})
        if (std::error_code missing; fs::exists(fs::symlink_status(usr / "local" / kept, missing)))
            reads.push_back((usr / "local" / kept).native());
    // Directory order is unspecified; sorting keeps the settings the same from one pass to the
    // next.
    std::ranges::sort(reads);
    return reads;
}

std::expected<void, common::Error> lock_settings(const fs::path& settings, const fs::path& pass_folder,
                                                 std::uint16_t proxy_port) {
    using common::Error;
    // Each failure before the final write returns with the settings file untouched.
    auto bytes = common::file::read(settings);
    if (!bytes)
        return std::unexpected(Error::unreadable(fmt::format("réglages illisibles : {}", common::errno_text(bytes.error()))));
    auto parsed = common::json::parse(*bytes);
    if (!parsed) return std::unexpected(Error::unreadable(fmt::format("réglages illisibles : {}", parsed.error())));
    if (!parsed->is_object()) return std::unexpected(Error::unreadable("réglages illisibles : objet JSON attendu"));

    std::error_code ec;
    // Resolves links and requires the folder to exist, so it must be created before this call.
    fs::path folder = fs::canonical(pass_folder, ec);
    if (ec) return std::unexpected(Error::not_found(fmt::format("dossier de passe : {}", ec.message())));

    Json& root = *parsed;
    Json& sandbox = object_at(root, "sandbox");
    Json& filesystem = object_at(sandbox, "filesystem");
    // A list of denials is never whole (another agent's folder, /tmp, the owner's files elsewhere):
    // the sandbox reads nothing but what is re-opened below. The root covers whatever an odd member
    // held, so such a member becomes a list.
    Json& deny = filesystem["denyRead"];
    if (!deny.is_array()) deny = Json::array();
    // Entries already in the list stay. Without a known home this one is skipped, and the root
    // below still covers it.
    if (auto user = home::user_home()) deny.push_back(user->native());
    deny.push_back("/");
    // Built from nothing and assigned whole, so paths that the settings allowed before are
    // dropped, unlike the denials, which are only added to.
    Json allow = Json::array({folder.native()});
    for (auto system : SYSTEM_READS) {
        if (system == "/usr") {
            for (auto& read : usr_reads()) allow.push_back(std::move(read));
            continue;
        }
        if (std::error_code missing; fs::exists(fs::symlink_status(system, missing))) allow.push_back(std::string(system));
    }
    filesystem["allowRead"] = std::move(allow);
    object_at(root, "permissions")["blockReadsOutsideWorkingDirectories"] = true;
    Json& network = object_at(sandbox, "network");
    network["allowLocalBinding"] = false;
    Json denied = Json::array();
    for (auto domain : DENIED_DOMAINS) denied.push_back(std::string(domain));
    network["deniedDomains"] = std::move(denied);
    // The CLI's own proxy would hand its password to the commands, which read their environment.
    network["httpProxyPort"] = proxy_port;
    network["socksProxyPort"] = proxy_port;

    if (auto written = home::write_private(settings, common::json::compact(root)); !written)
        return std::unexpected(Error::io(std::move(written.error())));
    return {};
}

} // namespace dudove::chief::jobs
