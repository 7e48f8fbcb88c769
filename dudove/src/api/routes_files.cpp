// The files of an agent's thread as the app reads them back, the app's uploads into the agent's
// inbox, one chunk per request, and the agent's profile image.
#include <fmt/format.h>

#include "api/daemon.hpp"
#include "api/handlers.hpp"
#include "avatar/avatar.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/message_log.hpp"
#include "skills/fil_files.hpp"
#include "store/store.hpp"
#include "telegram/profile.hpp"
#include "common/clock.hpp"
#include "runner/ctx.hpp"
#include "gateway/gateway.hpp"

namespace dudove::api {

namespace log = common::log;
using common::json::Json;

namespace {

// A clock reading before 1970 would be negative; it is raised to 0 here, so -5 becomes 0. The
// chunk reader, the upload store and the image rate limit in this file take their time from this
// helper.
std::int64_t now_of(Daemon& d) { return std::max<std::int64_t>(d.clock().now_ms(), 0); }

// The agent's bot shows the stored image; a failure here never fails the route.
void push_bot_photo(Daemon& d, const std::string& id) {
    // The image is read back from the store, not handed over by the caller, so this must run after
    // avatar::set has succeeded; called earlier, it would send the former image or find none.
    auto png = avatar::read(d.ctx()->home, id);
    if (!png) {
        log::warn("telegram: image rangée introuvable — photo du bot non poussée", {{"agent", id}});
        return;
    }
    auto jpeg = avatar::telegram_jpeg(*png);
    if (!jpeg) {
        log::warn("telegram: photo du bot non préparée", {{"agent", id}, {"error", jpeg.error().text}});
        return;
    }
    // A Photo holding bytes sets the picture. delete_avatar pushes one holding nullopt instead,
    // once an image has been removed.
    d.gateway()->push_profile(id, telegram::profile::Photo{std::move(*jpeg)});
}

// A JSON integer that is not negative; nothing for anything else (1.5, -1, "3").
std::optional<std::uint64_t> count_of(const Json* value) {
    // A null pointer stands for a missing field, so the result of body_field can be passed in
    // unchecked; the caller then answers missing and malformed values with the same 422.
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // The unsigned test has to come first: a value above the signed 64-bit maximum, such as 2^63,
    // would turn negative if read as int64_t and be refused. What is left for this line is a
    // non-negative number stored as signed.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return std::nullopt;
}

} // namespace

RouteResult get_files(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& home = d.ctx()->home;
    // The record is read only to prove that the agent exists; its content is not used, and a
    // failure ends the request before the query is looked at.
    if (auto rec = store::get(home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto wanted = query_param(path.query, "path");
    if (!wanted || wanted->empty()) return std::unexpected(err(422, "path requis"));
    if (auto refused = nul_in_path(*wanted)) return std::unexpected(std::move(*refused));
    std::uint64_t offset = 0;
    // No offset means the start of the file, 0. An offset that is present but does not parse is
    // refused, so a typing mistake is not answered with the first chunk.
    if (auto raw = query_param(path.query, "offset")) {
        auto n = parse_unsigned(*raw);
        if (!n) return std::unexpected(err(422, "offset : entier attendu"));
        offset = *n;
    }
    auto chunk = fil_files::read_chunk(home, id, *wanted, offset, now_of(d));
    if (!chunk) return std::unexpected(err(chunk.error()));
    return Reply{200, std::move(*chunk)};
}

// Fields are checked one by one and the first bad one decides the 422. Nothing reaches the upload
// store until the whole chunk has been read and decoded, so a malformed request leaves an upload
// in progress as it was.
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
    // The flag must be present and a real boolean. A missing value, 0 or "true" is refused rather
    // than taken as false, which would leave the end of the upload unsaid.
    if (!last || !last->is_boolean()) return std::unexpected(err(422, "last : booléen attendu"));
    chunk.last = last->get<bool>();
    const std::string* data = body_text(*body, "data");
    if (!data) return std::unexpected(err(422, "data requis (base64)"));
    // Decoding comes last, after the cheap field checks. From here on chunk.data holds the raw
    // bytes, not the base64 text.
    auto bytes = common::crypto::base64_decode(*data);
    if (!bytes) return std::unexpected(err(422, "data : base64 invalide"));
    chunk.data = std::move(*bytes);

    auto progress = d.uploads().put(home, id, chunk, now_of(d));
    if (!progress) return std::unexpected(err(progress.error()));
    return Reply{200, std::move(*progress)};
}

RouteResult get_avatar(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    auto rec = store::get(d.ctx()->home, id);
    if (!rec) return std::unexpected(agent_err(rec.error()));
    // A revision whose file is gone or refused reads as no image.
    std::optional<std::string> png;
    // The file is read only when the record carries a revision. So once png is set, rec->avatar is
    // set too, and the reply below can dereference it without a test of its own; keep the two
    // conditions tied together.
    if (rec->avatar) png = avatar::read(d.ctx()->home, id);
    if (!png) return std::unexpected(err(404, "pas d'image de profil"));
    log::debug("api: image de profil lue", {{"agent", id}, {"bytes", png->size()}});
    return Reply{200, Json{{"b64", common::crypto::base64(*png)}, {"mime", "image/png"}, {"rev", *rec->avatar}}};
}

// The owner's way to choose an image: the bytes come in the body and go straight to avatar::set,
// whose error gives the status. Changes made here do not count towards the hourly limit, which
// only post_avatar_from_workspace consults.
RouteResult put_avatar(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* b64 = body_text(*body, "b64");
    if (!b64) return std::unexpected(err(422, "b64 requis"));
    auto bytes = common::crypto::base64_decode(*b64);
    if (!bytes) return std::unexpected(err(422, "b64 invalide"));
    auto rev = avatar::set(d.ctx()->home, id, *bytes);
    if (!rev) return std::unexpected(err(rev.error()));
    log::info("image de profil choisie par le propriétaire", {{"agent", id}, {"rev", *rev}});
    push_bot_photo(d, id);
    emit_agent_changed(d, id);
    return Reply{200, Json{{"avatar", *rev}}};
}

// Removing an image that is not there is a success: the reply is 200 with removed false, and the
// bot is left alone since nothing changed for it. The agent-changed event goes out in both cases.
RouteResult delete_avatar(Daemon& d, const Req&, const Path& path) {
    const std::string& id = path.segments.at(1);
    if (auto rec = store::get(d.ctx()->home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto had = avatar::clear(d.ctx()->home, id);
    if (!had) return std::unexpected(err(had.error()));
    if (*had) d.gateway()->push_profile(id, telegram::profile::Photo{std::nullopt});
    emit_agent_changed(d, id);
    return Reply{200, Json{{"removed", *had}}};
}

RouteResult post_avatar_from_workspace(Daemon& d, const Req& req, const Path& path) {
    const std::string& id = path.segments.at(1);
    const auto& home = d.ctx()->home;
    if (auto rec = store::get(home, id); !rec) return std::unexpected(agent_err(rec.error()));
    auto body = body_json(req.body);
    if (!body) return std::unexpected(body.error());
    const std::string* wanted = body_text(*body, "path");
    // Trimming serves only the blank test; the path goes on exactly as given. A path of two spaces
    // is refused, while " a.png" keeps its leading space.
    if (!wanted || common::text::trim(*wanted).empty()) return std::unexpected(err(422, "path requis"));
    if (auto refused = nul_in_path(*wanted)) return std::unexpected(std::move(*refused));

    // The steps run inside a lambda so that each failure, whether from reading, format, rate or
    // storing, comes out as one Error and is logged and answered in a single place below. The rate
    // is asked after the read and the precheck, so a wrong path or an unsuitable file does not use
    // up one of the hour's changes.
    auto rev = [&]() -> std::expected<std::string, common::Error> {
        auto bytes = avatar::read_workspace_file(home, id, *wanted);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto format = avatar::precheck(*bytes); !format) return std::unexpected(format.error());
        // A change counts once it passed the checks above, even if storing it then fails.
        if (!d.avatar_rate().allow(id, now_of(d)))
            return std::unexpected(common::Error::too_many(
                fmt::format("trop de changements d'image : {} par heure au plus", avatar::CHANGES_PER_HOUR)));
        return avatar::set(home, id, *bytes);
    }();
    if (!rev) {
        log::warn("set_avatar: refusé",
                  {{"agent", id}, {"code", status_of(rev.error().kind)}, {"reason", rev.error().text}});
        return std::unexpected(err(rev.error()));
    }
    log::info("image de profil changée par l'agent (set_avatar)", {{"agent", id}, {"rev", *rev}});
    push_bot_photo(d, id);
    // The bus may be absent, in which case the image is still changed and only the notice in the
    // thread is left out.
    if (d.ctx()->bus)
        events::post(*d.ctx()->bus, home.agent_dir(id), id,
                     events::Msg::notice("🖼 Image de profil changée par l'agent.", std::nullopt));
    emit_agent_changed(d, id);
    return Reply{200, Json{{"avatar", *rev}}};
}

} // namespace dudove::api
