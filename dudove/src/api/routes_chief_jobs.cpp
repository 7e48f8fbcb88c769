// The Chief's passes, as the app's watcher drives them: prepare, upload the inputs by chunks,
// run, read the view and the outputs by chunks, close.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/hostcards.hpp"
#include "chief/registry.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gateway/gateway.hpp"
#include "runner/ctx.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

// How many of the hosts a pass asks for are handed to the executor's host list.
constexpr std::size_t PASS_HOSTS_TAKEN = 8;

const home::Home& jobs_home(Daemon& d) { return d.ctx()->home; }

const std::string& job_id(const Path& path) { return path.segments.at(2); }

} // namespace

RouteResult post_chief_jobs(Daemon& d, const Req& req, const Path&) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    if (auto made = d.jobs().create(jobs_home(d), *body, d.clock().now_ms()); !made)
        return std::unexpected(err(made.error()));
    const Json* asked = body_field(*body, "hotes");
    std::vector<std::string> hosts;
    if (asked && asked->is_array())
        for (const auto& h : *asked) {
            if (hosts.size() == PASS_HOSTS_TAKEN) break;
            if (h.is_string()) hosts.push_back(h.get<std::string>());
        }
    if (!hosts.empty()) {
        std::string label = "?";
        if (const std::string* name = body_text(*body, "demandeur_nom")) {
            auto trimmed = common::text::trim(*name);
            if (!trimmed.empty()) label = std::string(trimmed);
        }
        if (auto added = auto_atelier_hosts(d, hosts, label); !added)
            log::warn("chief: hôtes demandés non ajoutés", {{"error", added.error()}});
    }
    return Reply{200, Json{{"ok", true}}};
}

RouteResult get_chief_job(Daemon& d, const Req&, const Path& path) {
    auto view = d.jobs().view(job_id(path));
    if (!view) return std::unexpected(err(view.error()));
    return Reply{200, std::move(*view)};
}

RouteResult delete_chief_job(Daemon& d, const Req&, const Path& path) {
    if (auto closed = d.jobs().close(jobs_home(d), job_id(path), d.clock().now_ms()); !closed)
        return std::unexpected(err(closed.error()));
    return Reply{200, Json{{"ok", true}}};
}

RouteResult post_chief_job_run(Daemon& d, const Req&, const Path& path) {
    if (auto started = d.jobs().run_with(jobs_home(d), job_id(path)); !started)
        return std::unexpected(err(started.error()));
    return Reply{202, Json{{"started", true}}};
}

RouteResult put_chief_job_input(Daemon& d, const Req& req, const Path& path) {
    const auto n = parse_unsigned(path.segments.at(4));
    if (!n) return std::unexpected(err(422, "numéro de fichier attendu"));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    std::string bytes;
    if (const std::string* data = body_text(*body, "data")) {
        auto decoded = common::crypto::base64_decode(*data);
        if (!decoded) return std::unexpected(err(422, "data : base64 attendu"));
        bytes = std::move(*decoded);
    }
    const Json* offset = body_field(*body, "offset");
    if (!offset || !offset->is_number_unsigned()) return std::unexpected(err(422, "offset requis"));
    if (auto put = d.jobs().put_input(jobs_home(d), job_id(path), *n, offset->get<std::uint64_t>(), bytes); !put)
        return std::unexpected(err(put.error()));
    return Reply{200, Json{{"ok", true}}};
}

RouteResult get_chief_job_output(Daemon& d, const Req&, const Path& path) {
    const auto n = parse_unsigned(path.segments.at(4));
    if (!n) return std::unexpected(err(422, "numéro attendu"));
    std::uint64_t offset = 0;
    if (auto given = query_param(path.query, "offset"))
        if (auto parsed = parse_unsigned(*given)) offset = *parsed;
    auto chunk = d.jobs().read_out(jobs_home(d), job_id(path), *n, offset);
    if (!chunk) return std::unexpected(err(chunk.error()));
    return Reply{200, Json{{"data", common::crypto::base64(chunk->data)}, {"eof", chunk->eof}, {"total", chunk->total}}};
}

} // namespace dudove::api
