// The files of a request and the Chief's result, moved by chunks by the app's watcher, and the
// refresh that records new versions of files changed under a request in progress.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "chief/files.hpp"
#include "chief/refresh.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "runner/ctx.hpp"

namespace dudove::api {

using common::json::Json;

namespace {

const home::Home& files_home(Daemon& d) { return d.ctx()->home; }

// A decimal number written with digits only, within 64 bits.
std::optional<std::uint64_t> files_decimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A JSON integer that is not negative; 12.0 is not one.
std::optional<std::uint64_t> files_count(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

RouteResult get_chief_task_file(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments[2];
    const auto n = files_decimal(path.segments[4]);
    if (!n) return std::unexpected(err(422, "numéro de fichier attendu"));
    std::uint64_t offset = 0;
    if (auto given = query_param(path.query, "offset")) {
        auto parsed = files_decimal(*given);
        if (!parsed) return std::unexpected(err(422, "offset : entier attendu"));
        offset = *parsed;
    }
    const std::size_t position = *n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(*n);
    auto chunk = chief::queue::read_chunk(files_home(d), id, position, offset, d.clock().now_ms());
    if (!chunk) return std::unexpected(err(chunk.error()));
    return Reply{200, Json{{"data", common::crypto::base64(chunk->bytes)}, {"eof", chunk->eof}, {"total", chunk->total}}};
}

RouteResult post_chief_task_result(Daemon& d, const Req& req, const Path& path) {
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    std::string bytes;
    if (const std::string* data = body_text(*body, "data")) {
        auto decoded = common::crypto::base64_decode(*data);
        if (!decoded) return std::unexpected(err(422, "data : base64 attendu"));
        bytes = std::move(*decoded);
    }
    const std::string* name = body_text(*body, "name");
    if (!name) return std::unexpected(err(422, "name requis"));
    if (auto refused = nul_in_path(*name)) return std::unexpected(std::move(*refused));
    const auto offset = files_count(body_field(*body, "offset"));
    if (!offset) return std::unexpected(err(422, "offset requis"));
    const auto total = files_count(body_field(*body, "total"));
    if (!total) return std::unexpected(err(422, "total requis"));
    auto saved =
        chief::queue::put_result(files_home(d), path.segments[2], *name, *offset, *total, bytes, d.clock().now_ms());
    if (!saved) return std::unexpected(err(saved.error()));
    return Reply{200, Json{{"saved", *saved ? Json(**saved) : Json(nullptr)}}};
}

RouteResult post_chief_task_refresh(Daemon& d, const Req&, const Path& path) {
    auto refreshed = chief::queue::refresh(files_home(d), path.segments[2], d.clock().now_ms());
    if (!refreshed) return std::unexpected(err(refreshed.error()));
    const auto& [task, note] = *refreshed;
    chief_emit(d, task);
    // The watcher reads why in the reason's place.
    common::json::Ordered view = chief::queue::task_to_json(task);
    view["raison"] = note;
    return Reply{200, std::move(view)};
}

} // namespace dudove::api
