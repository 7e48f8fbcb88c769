// The files of an agent's thread as the app reads them back, and the app's uploads into the
// agent's inbox, one chunk per request.
#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "common/crypto.hpp"
#include "skills/fil_files.hpp"
#include "store/store.hpp"

namespace dudove::api {

using common::json::Json;

namespace {

std::int64_t now_of(Daemon& d) { return std::max<std::int64_t>(d.clock().now_ms(), 0); }

Reply refusal(const fil_files::Refusal& r) { return err(static_cast<std::uint16_t>(r.status), r.text); }

// A JSON integer that is not negative; nothing for anything else (1.5, -1, "3").
std::optional<std::uint64_t> count_of(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

} // namespace

RouteResult get_files(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& home = d.ctx()->home;
    if (auto rec = store::get(home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto wanted = query_param(path.query, "path");
    if (!wanted || wanted->empty()) return std::unexpected(err(422, "path requis"));
    std::uint64_t offset = 0;
    if (auto raw = query_param(path.query, "offset")) {
        auto n = parse_unsigned(*raw);
        if (!n) return std::unexpected(err(422, "offset : entier attendu"));
        offset = *n;
    }
    auto chunk = fil_files::read_chunk(home, id, *wanted, offset, now_of(d));
    if (!chunk) return std::unexpected(refusal(chunk.error()));
    return Reply{200, std::move(*chunk)};
}

RouteResult put_inbox_upload(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& home = d.ctx()->home;
    if (auto rec = store::get(home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());

    fil_files::Chunk chunk;
    const std::string* upload_id = body_text(*body, "upload_id");
    if (!upload_id) return std::unexpected(err(422, "upload_id requis"));
    chunk.upload_id = *upload_id;
    const std::string* name = body_text(*body, "name");
    if (!name) return std::unexpected(err(422, "name requis"));
    chunk.name = *name;
    auto size = count_of(body_field(*body, "size"));
    if (!size) return std::unexpected(err(422, "size : entier attendu"));
    chunk.size = *size;
    auto offset = count_of(body_field(*body, "offset"));
    if (!offset) return std::unexpected(err(422, "offset : entier attendu"));
    chunk.offset = *offset;
    const Json* last = body_field(*body, "last");
    if (!last || !last->is_boolean()) return std::unexpected(err(422, "last : booléen attendu"));
    chunk.last = last->get<bool>();
    const std::string* data = body_text(*body, "data");
    if (!data) return std::unexpected(err(422, "data requis (base64)"));
    auto bytes = common::crypto::base64_decode(*data);
    if (!bytes) return std::unexpected(err(422, "data : base64 invalide"));
    chunk.data = std::move(*bytes);

    auto progress = d.uploads().put(home, id, chunk, now_of(d));
    if (!progress) return std::unexpected(refusal(progress.error()));
    return Reply{200, std::move(*progress)};
}

} // namespace dudove::api
