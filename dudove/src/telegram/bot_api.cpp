#include "telegram/bot_api.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/curl.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace dudove::telegram {

namespace {

constexpr std::uint64_t JSON_MAX = 8ull << 20;
constexpr std::uint64_t PHOTO_MAX = 10ull << 20;
constexpr std::uint64_t FILE_MAX = 50ull << 20;
constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};
// libcurl has no read or write timeout of its own: a transfer that moves no byte for this long
// is cut, which covers both (the long poll holds at most 60 s without a byte).
constexpr long STALL_S = 70;

// libcurl's entry points; none when the library cannot be opened (every call then fails).
const common::curl::Api* curl_lib() {
    auto lib = common::curl::api();
    return lib ? *lib : nullptr;
}

std::string curl_text(CURLcode code) {
    const common::curl::Api* c = curl_lib();
    return c ? c->easy_strerror(code) : "libcurl indisponible";
}

std::chrono::milliseconds seconds(std::uint64_t s) { return std::chrono::milliseconds(s * 1000); }

bool status_ok(long status) { return status >= 200 && status <= 299; }
bool status_error(long status) { return status >= 400 && status <= 599; }

bool ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> i64_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> u64_of(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> message_id_of(const Json& result) {
    const Json* id = member(result, "message_id");
    return id ? i64_of(*id) : std::nullopt;
}

const Json ALLOWED_UPDATES = Json::array({"message", "callback_query"});

struct Sink {
    std::string data;
    std::uint64_t max = JSON_MAX;
    bool overflow = false;
};

std::size_t collect(char* chunk, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->data.size() + n > sink->max) {
        sink->overflow = true;
        return 0; // ends the transfer: what is beyond the ceiling is never read
    }
    sink->data.append(chunk, n);
    return n;
}

CURLcode perform_stoppable(const common::curl::Api& c, std::mutex& mu, CURLM*& kept, CURL* curl,
                           const std::stop_token& stop);

void log_file_failure(std::string_view message, std::string_view method, const TgError& error) {
    common::log::warn(message, {{"method", method}, {"error", error.display()}});
}

} // namespace

std::string TgError::display() const {
    switch (kind) {
    case Kind::Api: return fmt::format("telegram {} : {}", code, text);
    case Kind::Network: return fmt::format("réseau : {}", text);
    case Kind::Local: break;
    }
    return text;
}

Multipart multipart(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view file_field,
                    std::string_view file_name, std::string_view data) {
    std::string boundary = "kestrune";
    for (char c : common::uuid::v4())
        if (c != '-') boundary += c;
    std::string name;
    for (char c : file_name)
        if (c != '\r' && c != '\n' && c != '"' && c != '\\') name += c;

    std::string body;
    body.reserve(data.size() + 1024);
    for (const auto& [key, value] : fields) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, key);
        body += value;
        body += "\r\n";
    }
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n",
                        boundary, file_field, name);
    body += data;
    body += fmt::format("\r\n--{}--\r\n", boundary);
    return {fmt::format("multipart/form-data; boundary={}", boundary), std::move(body)};
}

std::expected<bool, std::string> check_base(std::string_view base) {
    const std::size_t sep = base.find("://");
    if (sep == std::string_view::npos) return std::unexpected(std::string("URL de base Telegram invalide"));
    const std::string scheme = common::text::ascii_lower(base.substr(0, sep));
    std::string_view authority = base.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos)
        if (ascii_digits(authority.substr(colon + 1))) host = authority.substr(0, colon);
    const std::string lower_host = common::text::ascii_lower(host);
    if (authority.find('@') != std::string_view::npos || lower_host.empty())
        return std::unexpected(fmt::format("URL de base Telegram refusée ({}://…)", scheme));
    if (scheme == "https") return false;
    // Plain HTTP never leaves the machine: only a loopback stand-in is spoken to in clear.
    if (scheme == "http" && (lower_host == "127.0.0.1" || lower_host == "localhost"))
        return true;
    std::string shown;
    for (char c : lower_host)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == ':' || c == '[' || c == ']')
            shown += c;
    return std::unexpected(fmt::format(
        "URL de base Telegram refusée : {}://{} (https obligatoire hors 127.0.0.1/localhost)", scheme, shown));
}

// The bot's transfer handles, each keeping its own open connection between calls: a message
// after the first reuses it (and its TLS session) instead of a new handshake. Calls in parallel
// (the long poll and a send) take different handles; libcurl's shared connection cache is not safe
// across threads. TLS sessions and names are shared between the handles.
struct BotApi::Share {
    static constexpr std::size_t KEPT = 4;
    const common::curl::Api* c = curl_lib();
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mu;
    std::vector<CURL*> idle; // the last one used is taken first

    Share() {
        if (!c) return;
        handle = c->share_init();
        if (!handle) return;
        c->share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
        c->share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        c->share_setopt(handle, CURLSHOPT_USERDATA, this);
        c->share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        c->share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // The long poll's own transfer stack, so that a stop can wake it; one poll at a time.
    std::mutex multi_mu;
    CURLM* multi = nullptr;

    ~Share() {
        if (multi) c->multi_cleanup(multi);
        for (CURL* curl : idle) c->easy_cleanup(curl);
        if (handle) c->share_cleanup(handle);
    }
    CURL* take() {
        {
            std::lock_guard lock(idle_mu);
            if (!idle.empty()) {
                CURL* curl = idle.back();
                idle.pop_back();
                return curl;
            }
        }
        return c ? c->easy_init() : nullptr;
    }
    void give_back(CURL* curl) {
        // The options point into the finished call; the open connection stays.
        c->easy_reset(curl);
        {
            std::lock_guard lock(idle_mu);
            if (idle.size() < KEPT) {
                idle.push_back(curl);
                return;
            }
        }
        c->easy_cleanup(curl);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

struct BotApi::Reply {
    CURLcode code = CURLE_OK;
    long status = 0; // 0 when no status line was read
    Sink body;
    std::string detail; // libcurl's own words on a failure
};

std::shared_ptr<BotApi> BotApi::create(std::string_view base, std::string token,
                                       std::chrono::milliseconds download_timeout) {
    std::shared_ptr<BotApi> api(new BotApi());
    api->token_ = std::move(token);
    api->download_timeout_ = download_timeout;
    if (auto checked = check_base(base)) {
        api->plain_http_ = *checked;
    } else {
        api->config_error_ = checked.error();
        common::log::warn(fmt::format("telegram: {}", checked.error()));
    }
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    api->base_ = std::string(base);
    api->share_ = std::make_unique<Share>();
    return api;
}

BotApi::~BotApi() = default;

std::string BotApi::scrub(std::string_view text) const {
    static constexpr std::string_view JETON = "«jeton»";
    std::string out = common::text::replace_all(text, token_, JETON);
    // The half after the bot's id is the secret: a proxy may echo it alone.
    if (const std::size_t colon = token_.find(':'); colon != std::string::npos)
        out = common::text::replace_all(out, std::string_view(token_).substr(colon + 1), JETON);
    return common::redact::redact(out);
}

std::uint64_t BotApi::upload_deadline_s(std::uint64_t size, std::uint64_t cap) {
    return std::min<std::uint64_t>(60 + size / 102'400, cap);
}

namespace {

int give_up_when_cut(void* cut, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(cut)->stop_requested() ? 1 : 0;
}

} // namespace

BotApi::Reply BotApi::perform(const std::string& url, const std::string* body, std::string_view content_type,
                              std::chrono::milliseconds timeout, std::uint64_t max_body, const std::stop_token* stop,
                              const std::stop_token* cut) const {
    Reply reply;
    reply.body.max = max_body;
    CURL* curl = share_->take();
    if (!curl) {
        reply.code = CURLE_FAILED_INIT;
        return reply;
    }
    struct GiveBack {
        Share* share;
        void operator()(CURL* c) const { share->give_back(c); }
    };
    std::unique_ptr<CURL, GiveBack> handle(curl, GiveBack{share_.get()});
    const common::curl::Api& c = *share_->c;
    char error_text[CURL_ERROR_SIZE] = {};
    common::curl::Headers headers;
    const std::string type = fmt::format("Content-Type: {}", content_type);
    // The whole body goes at once: no pause waiting for a "100 Continue" on an upload.
    if ((body && !common::curl::append(headers, type.c_str())) || !common::curl::append(headers, "Expect:")) {
        reply.code = CURLE_OUT_OF_MEMORY;
        return reply;
    }

    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (share_->handle) c.easy_setopt(curl, CURLOPT_SHARE, share_->handle);
    // An environment proxy would see every URL, and the token is in every URL.
    common::curl::keep_rules(c, curl, {.protocols = plain_http_ ? "http,https" : "https",
                                       .timeout = timeout,
                                       .connect_timeout = CONNECT_TIMEOUT,
                                       .proxy = common::curl::Proxy::None});
    // The speed check wakes the transfer every second; an idle long poll is bounded by its
    // overall deadline instead, so that a bot waiting for messages costs no wake-up.
    if (!stop) {
        c.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        c.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, STALL_S);
    }
    if (cut && cut->stop_possible()) {
        c.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, give_up_when_cut);
        c.easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(cut));
        c.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    c.easy_setopt(curl, CURLOPT_USERAGENT, "kestrune-dudove");
    c.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (body) {
        c.easy_setopt(curl, CURLOPT_POST, 1L);
        c.easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    reply.code = stop ? perform_stoppable(c, share_->multi_mu, share_->multi, curl, *stop) : c.easy_perform(curl);
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (reply.code != CURLE_OK) reply.detail = error_text;
    return reply;
}

namespace {

// One transfer on the poll's own stack; a stop wakes the wait and ends the transfer.
CURLcode perform_stoppable(const common::curl::Api& c, std::mutex& mu, CURLM*& kept, CURL* curl,
                           const std::stop_token& stop) {
    // The first perform already sends the request: a stopped bot must not poll once more, since
    // its hand-over confirms the offset to Telegram meanwhile.
    if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
    std::lock_guard lock(mu);
    if (!kept) kept = c.multi_init();
    CURLM* multi = kept;
    if (!multi || c.multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    {
        std::stop_callback wake(stop, [&c, multi] { c.multi_wakeup(multi); });
        for (;;) {
            int running = 0;
            if (c.multi_perform(multi, &running) != CURLM_OK) {
                code = CURLE_RECV_ERROR;
                break;
            }
            if (running == 0) {
                int left = 0;
                while (CURLMsg* msg = c.multi_info_read(multi, &left))
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
                break;
            }
            if (stop.stop_requested()) break;
            // libcurl shortens the wait to its own next deadline; the stop's wake-up ends it.
            c.multi_poll(multi, nullptr, 0, 60'000, nullptr);
        }
    }
    c.multi_remove_handle(multi, curl);
    return code;
}

} // namespace

TgError BotApi::transport(const Reply& reply) const {
    const std::string text = fmt::format("{} {}", curl_text(reply.code), reply.detail);
    return TgError::network(std::string(common::text::trim(scrub(text))));
}

TgError BotApi::api_error(long status, const Json& answer) const {
    std::uint16_t code = static_cast<std::uint16_t>(status);
    if (const Json* v = member(answer, "error_code"))
        if (auto n = u64_of(*v)) code = static_cast<std::uint16_t>(*n & 0xFFFF);
    std::string description = "sans description";
    if (const Json* v = member(answer, "description"); v && v->is_string()) description = scrub(v->get<std::string>());
    std::optional<std::uint64_t> retry_after;
    std::optional<std::int64_t> migrate_to;
    if (const Json* params = member(answer, "parameters")) {
        if (const Json* v = member(*params, "retry_after")) retry_after = u64_of(*v);
        if (const Json* v = member(*params, "migrate_to_chat_id")) migrate_to = i64_of(*v);
    }
    return TgError::api(code, std::move(description), retry_after, migrate_to);
}

BotApi::Result<Json> BotApi::decode(const Reply& reply) const {
    if (reply.code != CURLE_OK && reply.status == 0) return std::unexpected(transport(reply));
    if (!status_ok(reply.status) && !status_error(reply.status))
        return std::unexpected(TgError::local(fmt::format("réponse inattendue de Telegram (HTTP {})", reply.status)));
    std::expected<Json, std::string> answer = std::unexpected(std::string());
    if (reply.body.overflow)
        answer = std::unexpected(fmt::format("réponse de plus de {} Mo", JSON_MAX / MIB));
    else if (reply.code != CURLE_OK)
        answer = std::unexpected(std::string(common::text::trim(
            fmt::format("{} {}", curl_text(reply.code), reply.detail))));
    else
        answer = common::json::parse(reply.body.data);
    if (status_error(reply.status)) return std::unexpected(api_error(reply.status, answer ? *answer : Json()));
    if (!answer) return std::unexpected(TgError::local(scrub(fmt::format("réponse illisible : {}", answer.error()))));
    if (const Json* ok = member(*answer, "ok"); ok && ok->is_boolean() && ok->get<bool>()) {
        const Json* result = member(*answer, "result");
        return result ? *result : Json();
    }
    return std::unexpected(api_error(reply.status, *answer));
}

BotApi::Result<Json> BotApi::post(std::string_view method, const std::string& body, std::string_view content_type,
                                  std::chrono::milliseconds timeout, const std::stop_token* stop) const {
    const std::string url = fmt::format("{}/bot{}/{}", base_, token_, method);
    return decode(perform(url, &body, content_type, timeout, JSON_MAX, stop));
}

BotApi::Result<Json> BotApi::call_within(std::string_view method, const Json& params,
                                         std::chrono::milliseconds timeout) const {
    if (config_error_) return std::unexpected(TgError::local(*config_error_));
    auto result = post(method, common::json::compact(params), "application/json", timeout);
    if (!result) common::log::warn("telegram: appel en échec", {{"method", method}, {"error", result.error().display()}});
    return result;
}

BotApi::Result<std::vector<Json>> BotApi::get_updates(std::int64_t offset, std::uint32_t timeout_s) const {
    return get_updates(offset, timeout_s, std::stop_token());
}

BotApi::Result<std::vector<Json>> BotApi::get_updates(std::int64_t offset, std::uint32_t timeout_s,
                                                      std::stop_token stop) const {
    if (config_error_) return std::unexpected(TgError::local(*config_error_));
    const Json params = {{"offset", offset},
                         {"timeout", std::min<std::uint32_t>(timeout_s, 60)},
                         {"allowed_updates", ALLOWED_UPDATES}};
    auto result = post("getUpdates", common::json::compact(params), "application/json", seconds(75),
                       stop.stop_possible() ? &stop : nullptr);
    if (!result) {
        if (!stop.stop_requested())
            common::log::warn("telegram: appel en échec", {{"method", "getUpdates"}, {"error", result.error().display()}});
        return std::unexpected(std::move(result.error()));
    }
    std::vector<Json> updates;
    if (result->is_array())
        for (auto& update : *result) updates.push_back(std::move(update));
    return updates;
}

BotApi::Result<void> BotApi::confirm_updates(std::int64_t offset) const {
    const Json params = {{"offset", offset}, {"timeout", 0}, {"limit", 1}, {"allowed_updates", ALLOWED_UPDATES}};
    auto result = call_within("getUpdates", params, seconds(10));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<std::int64_t> BotApi::send_message(std::int64_t chat_id, std::string_view text, bool html,
                                                  std::optional<std::int64_t> reply_to,
                                                  const std::optional<Json>& keyboard) const {
    Json params = {{"chat_id", chat_id}, {"text", text}, {"link_preview_options", {{"is_disabled", true}}}};
    if (html) params["parse_mode"] = "HTML";
    if (reply_to && *reply_to > 0)
        params["reply_parameters"] = {{"message_id", *reply_to}, {"allow_sending_without_reply", true}};
    if (keyboard) params["reply_markup"] = *keyboard;
    auto result = call_within("sendMessage", params, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    auto id = message_id_of(*result);
    if (!id) return std::unexpected(TgError::local("sendMessage : réponse sans message_id"));
    return *id;
}

BotApi::Result<void> BotApi::edit_message(std::int64_t chat_id, std::int64_t message_id, std::string_view text,
                                          bool html) const {
    Json params = {{"chat_id", chat_id},
                   {"message_id", message_id},
                   {"text", text},
                   {"reply_markup", {{"inline_keyboard", Json::array()}}},
                   {"link_preview_options", {{"is_disabled", true}}}};
    if (html) params["parse_mode"] = "HTML";
    auto result = call_within("editMessageText", params, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<void> BotApi::set_reaction(std::int64_t chat_id, std::int64_t message_id,
                                          std::string_view emoji) const {
    const Json params = {{"chat_id", chat_id},
                         {"message_id", message_id},
                         {"reaction", Json::array({{{"type", "emoji"}, {"emoji", emoji}}})}};
    auto result = call_within("setMessageReaction", params, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<void> BotApi::answer_callback(std::string_view callback_query_id,
                                             std::optional<std::string_view> text) const {
    Json params = {{"callback_query_id", callback_query_id}};
    if (text) params["text"] = common::text::take_scalars(*text, 200);
    auto result = call_within("answerCallbackQuery", params, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<Json> BotApi::get_chat_member(std::int64_t chat_id, std::int64_t user_id) const {
    return call_within("getChatMember", {{"chat_id", chat_id}, {"user_id", user_id}}, seconds(30));
}

BotApi::Result<void> BotApi::send_chat_action(std::int64_t chat_id) const {
    auto result = call_within("sendChatAction", {{"chat_id", chat_id}, {"action", "typing"}}, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<void> BotApi::set_my_name(std::string_view name) const {
    auto result = call_within("setMyName", {{"name", name}}, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<void> BotApi::set_my_short_description(std::string_view text) const {
    auto result = call_within("setMyShortDescription", {{"short_description", text}}, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

BotApi::Result<BotMe> BotApi::get_me() const {
    auto result = call_within("getMe", Json::object(), seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    const Json* id = member(*result, "id");
    const Json* username = member(*result, "username");
    const auto id_value = id ? i64_of(*id) : std::nullopt;
    if (!id_value || !username || !username->is_string())
        return std::unexpected(TgError::local("getMe : réponse sans id ni username"));
    auto flag = [&](std::string_view key) {
        const Json* v = member(*result, key);
        return v && v->is_boolean() && v->get<bool>();
    };
    return BotMe{*id_value, username->get<std::string>(), flag("can_read_all_group_messages"),
                 flag("can_join_groups")};
}

BotApi::Result<TgFile> BotApi::get_file(std::string_view file_id) const {
    auto result = call_within("getFile", {{"file_id", file_id}}, seconds(30));
    if (!result) return std::unexpected(std::move(result.error()));
    const Json* path = member(*result, "file_path");
    if (!path || !path->is_string())
        return std::unexpected(TgError::local("getFile : pas de file_path (fichier > 20 Mo ?)"));
    TgFile file{path->get<std::string>(), std::nullopt};
    if (const Json* size = member(*result, "file_size")) file.file_size = u64_of(*size);
    return file;
}

BotApi::Result<void> BotApi::set_my_profile_photo(std::string_view jpeg) const {
    if (config_error_) return std::unexpected(TgError::local(*config_error_));
    if (jpeg.size() > PHOTO_MAX) return std::unexpected(TgError::local("photo de profil trop grosse (> 10 Mo)"));
    const Multipart form =
        multipart({{"photo", R"({"photo":"attach://avatar","type":"static"})"}}, "avatar", "avatar.jpg", jpeg);
    const std::uint64_t deadline = 60 + jpeg.size() / 102'400;
    common::log::debug("telegram: envoi de la photo de profil", {{"size", jpeg.size()}, {"timeout_s", deadline}});
    auto result = post("setMyProfilePhoto", form.body, form.content_type, seconds(deadline));
    if (!result) {
        log_file_failure("telegram: appel en échec", "setMyProfilePhoto", result.error());
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

BotApi::Result<std::int64_t> BotApi::send_file(std::int64_t chat_id, const std::filesystem::path& path,
                                               std::optional<std::string_view> caption,
                                               std::optional<std::int64_t> reply_to) const {
    if (config_error_) return std::unexpected(TgError::local(*config_error_));
    auto unreadable = [&](int err) {
        return std::unexpected(TgError::local(scrub(fmt::format("fichier illisible : {}", common::errno_text(err)))));
    };
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0) return unreadable(errno);
    const auto size = static_cast<std::uint64_t>(meta.st_size);
    if (size > FILE_MAX) return std::unexpected(TgError::local("fichier trop gros (> 50 Mo)"));
    auto data = common::file::read(path, {.max_bytes = FILE_MAX});
    if (!data) return unreadable(data.error());

    std::string name = common::text::utf8_lossy(path.filename().string());
    if (name.empty()) name = "fichier";
    const std::string lower = common::text::ascii_lower(name);
    const bool picture = std::ranges::any_of(std::array<std::string_view, 4>{".jpg", ".jpeg", ".png", ".webp"},
                                             [&](std::string_view ext) { return lower.ends_with(ext); });
    const bool photo = picture && data->size() <= PHOTO_MAX;
    const std::string_view method = photo ? "sendPhoto" : "sendDocument";

    std::vector<std::pair<std::string, std::string>> fields{{"chat_id", std::to_string(chat_id)}};
    if (caption) fields.emplace_back("caption", common::text::take_scalars(*caption, 1024));
    if (reply_to && *reply_to > 0)
        fields.emplace_back("reply_parameters",
                            common::json::compact(Json{{"allow_sending_without_reply", true}, {"message_id", *reply_to}}));
    const Multipart form = multipart(fields, photo ? "photo" : "document", name, *data);
    const std::uint64_t deadline = upload_deadline_s(data->size(), 900);
    common::log::debug("telegram: envoi de fichier",
                       {{"method", method}, {"size", data->size()}, {"timeout_s", deadline}});
    auto result = post(method, form.body, form.content_type, seconds(deadline));
    if (!result) {
        log_file_failure("telegram: envoi de fichier en échec", method, result.error());
        return std::unexpected(std::move(result.error()));
    }
    auto id = message_id_of(*result);
    if (!id) return std::unexpected(TgError::local(fmt::format("{} : réponse sans message_id", method)));
    return *id;
}

BotApi::Result<std::string> BotApi::download(std::string_view file_path, std::uint64_t max_bytes,
                                             std::stop_token cut) const {
    auto fail = [](TgError error) -> Result<std::string> {
        common::log::warn("telegram: téléchargement en échec", {{"error", error.display()}});
        return std::unexpected(std::move(error));
    };
    if (config_error_) return fail(TgError::local(*config_error_));
    const bool chars_ok = std::all_of(file_path.begin(), file_path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
    const auto parts = common::text::split(file_path, '/');
    const bool parts_ok = std::none_of(parts.begin(), parts.end(),
                                       [](std::string_view p) { return p.empty() || p == "." || p == ".."; });
    if (!chars_ok || !parts_ok) return fail(TgError::local("chemin de fichier Telegram refusé"));

    const std::string url = fmt::format("{}/file/bot{}/{}", base_, token_, file_path);
    const Reply reply = perform(url, nullptr, {}, download_timeout_, max_bytes, nullptr, &cut);
    if (reply.code == CURLE_ABORTED_BY_CALLBACK && cut.stop_requested())
        return std::unexpected(TgError::local("téléchargement abandonné"));
    if (reply.code != CURLE_OK && reply.status == 0) return fail(transport(reply));
    if (reply.status == 200) {
        if (reply.body.overflow) return fail(TgError::local(fmt::format("fichier trop gros (> {} Mo)", max_bytes / MIB)));
        if (reply.code != CURLE_OK) {
            const std::string cause = fmt::format("{} {}", curl_text(reply.code), reply.detail);
            return fail(TgError::network(
                scrub(fmt::format("lecture du fichier : {}", common::text::trim(cause)))));
        }
        return reply.body.data;
    }
    if (!status_error(reply.status))
        return fail(TgError::local(fmt::format("téléchargement : réponse inattendue (HTTP {})", reply.status)));
    if (reply.code == CURLE_OK && !reply.body.overflow)
        if (auto answer = common::json::parse(reply.body.data); answer && answer->is_object())
            return fail(api_error(reply.status, *answer));
    return fail(TgError::api(static_cast<std::uint16_t>(reply.status), "téléchargement refusé"));
}

} // namespace dudove::telegram
