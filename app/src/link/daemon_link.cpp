#include "link/daemon_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/curl.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/hello.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::link {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view TARGET = "kestrune::agents";

std::atomic<std::uint64_t> NEXT_SERIAL{1};


std::string system_text(int err) { return std::strerror(err); }

// --- HTTP -----------------------------------------------------------------------------------

struct Exchange {
    long status = 0;
    std::string body;
    bool over = false;
};

struct Sink {
    std::string* body;
    bool* over;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body->size() + n > MAX_REPLY_BODY) {
        *sink->over = true;
        return 0; // the rest is not read: the body is dropped whole
    }
    sink->body->append(data, n);
    return n;
}

std::string_view failure_kind(CURLcode code, long status, bool connected) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return "Connection Failed";
    case CURLE_OPERATION_TIMEDOUT: return connected ? "Network Error" : "Connection Failed";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY: return status > 0 ? "Bad Header" : "Bad Status";
    default: return "Network Error";
    }
}

// One request on loopback, its own connection; the error is the failure's kind.
std::expected<Exchange, std::string> exchange(std::uint16_t port, std::uint16_t host_port, const std::string& method,
                                              std::string_view path, const std::string* token,
                                              const std::string* body, std::chrono::milliseconds limit) {
    auto handle = common::curl::easy();
    if (!handle) return std::unexpected(std::string("Network Error"));
    const common::curl::Api& c = **common::curl::api();
    CURL* curl = handle->get();
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    const std::string host = fmt::format("Host: 127.0.0.1:{}", host_port);
    common::curl::Headers headers;
    bool listed = common::curl::append(headers, host.c_str()) && common::curl::append(headers, "Expect:");
    if (token) {
        std::string authorization = fmt::format("Authorization: Bearer {}", *token);
        listed = listed && common::curl::append(headers, authorization.c_str());
        std::fill(authorization.begin(), authorization.end(), '\0');
    }
    if (body) listed = listed && common::curl::append(headers, "Content-Type: application/json");
    if (!listed) return std::unexpected(std::string("Network Error"));

    Exchange out;
    Sink sink{&out.body, &out.over};
    c.easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (body) {
        c.easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method != "GET") {
        c.easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    if (method == "GET" && !body) c.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else c.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // A proxy from the environment would see the token and could answer for the daemon.
    common::curl::keep_rules(c, curl, {.protocols = "http",
                                       .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                                       .connect_timeout = CONNECT_LIMIT,
                                       .proxy = common::curl::Proxy::None});
    c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    c.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    const CURLcode code = c.easy_perform(curl);
    c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    if (code == CURLE_WRITE_ERROR && out.over && out.status > 0) return out;
    if (code != CURLE_OK) {
        curl_off_t connect_us = 0;
        c.easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
        return std::unexpected(std::string(failure_kind(code, out.status, connect_us > 0)));
    }
    return out;
}

// --- liveness -------------------------------------------------------------------------------

std::optional<std::int64_t> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    std::int64_t value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// The pid names the daemon that wrote the file, and no process that came after it.
bool trusted(std::int64_t pid, std::int64_t mtime) {
    if (pid < 1 || pid > INT32_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    if (proc::exe_name(static_cast<pid_t>(pid)) != "kestrune-dudove") return false;
    const auto started = proc::start_time(static_cast<pid_t>(pid));
    return started && *started <= mtime;
}

bool path_char_ok(char c) { return c >= '!' && c <= '~'; }

} // namespace

LinkInfo LinkInfo::verified_tunnel(std::uint16_t local_port, std::uint16_t remote_port, std::string token,
                                   std::string version) {
    return LinkInfo{std::move(token), std::move(version), NEXT_SERIAL.fetch_add(1), 0, local_port, remote_port};
}

std::optional<std::string> proc::exe_name(pid_t pid) {
    std::string buf(4096, '\0');
    const std::string link = fmt::format("/proc/{}/exe", pid);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
    const auto slash = buf.rfind('/');
    return common::text::utf8_lossy(slash == std::string::npos ? buf : buf.substr(slash + 1));
}

std::optional<std::int64_t> proc::start_time(pid_t pid) {
    auto stat = common::file::read(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    // The name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t pos = close + 2, field = 3;
    while (field < 22 && pos < stat->size()) {
        pos = stat->find(' ', pos);
        if (pos == std::string::npos) return std::nullopt;
        ++pos;
        ++field;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto btime = boot_time();
    if (ticks <= 0 || !btime) return std::nullopt;
    char* end = nullptr;
    const unsigned long long since_boot = std::strtoull(stat->c_str() + pos, &end, 10);
    if (end == stat->c_str() + pos) return std::nullopt;
    return *btime + static_cast<std::int64_t>(since_boot / static_cast<unsigned long long>(ticks));
}

std::expected<LinkInfo, common::Error> read_live_info(const fs::path& home) {
    const fs::path file = home / "dudove.json";
    const std::string shown = common::text::utf8_lossy(file.native());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::unexpected(common::Error::not_found(fmt::format("dudove.json introuvable ({}) : {}", shown, system_text(errno))));
    if (!S_ISREG(st.st_mode)) {
        log::warn(TARGET, "dudove.json n'est pas un fichier ordinaire — non ouvert");
        return std::unexpected(common::Error::unreadable("dudove.json illisible : pas un fichier ordinaire"));
    }
    common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(common::Error::not_found(fmt::format("dudove.json introuvable ({}) : {}", shown, system_text(errno))));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", system_text(errno))));
    if (!S_ISREG(st.st_mode)) return std::unexpected(common::Error::unreadable("dudove.json illisible : pas un fichier ordinaire"));
    auto bytes = common::file::read_up_to(fd.get(), MAX_INFO_BYTES);
    if (!bytes) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", system_text(bytes.error()))));
    auto doc = common::json::parse(*bytes);
    if (!doc) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", doc.error())));
    auto port = common::json::get_int(*doc, "port", 0, 65535);
    if (!port) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", port.error())));
    auto token = common::json::get_string(*doc, "token");
    if (!token) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", token.error())));
    auto pid = common::json::get_opt_int(*doc, "pid", 0, UINT32_MAX);
    if (!pid) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", pid.error())));
    auto version = common::json::get_opt_string(*doc, "version");
    if (!version) return std::unexpected(common::Error::unreadable(fmt::format("dudove.json illisible : {}", version.error())));
    if (*port == 0 || token->empty()) return std::unexpected(common::Error::unreadable("dudove.json incomplet (port ou jeton)"));

    const std::int64_t mtime = ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    // Read as the signed number the system's calls take.
    const auto as_pid = static_cast<std::int32_t>(static_cast<std::uint32_t>(pid->value_or(0)));
    if (!trusted(as_pid, mtime)) {
        log::warn(TARGET, "dudove.json périmé : jeton non envoyé", {{"pid", as_pid}});
        return std::unexpected(common::Error::gone(fmt::format("dudove arrêté (pid {})", as_pid)));
    }
    const auto p = static_cast<std::uint16_t>(*port);
    return LinkInfo{std::move(*token), version->value_or(""), 0, static_cast<std::uint32_t>(pid->value_or(0)), p, p};
}

std::string hello_proof(std::string_view token, std::uint16_t daemon_port, std::string_view nonce) {
    return common::hello::proof(token, daemon_port, nonce);
}

bool same_proof(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    std::size_t diff = a.size() ^ b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<std::size_t>(x ^ y);
    }
    return diff == 0;
}

std::expected<std::string, common::Error> verify_hello(std::uint16_t local_port, std::uint16_t daemon_port,
                                                     std::string_view token, std::chrono::milliseconds limit) {
    const std::string nonce = common::uuid::hex(32) + common::uuid::hex(32);
    log::debug(TARGET, "preuve d'identité demandée à dudove (sans jeton)",
               {{"local_port", local_port}, {"remote_port", daemon_port}});
    auto reply = exchange(local_port, daemon_port, "GET", "/hello?nonce=" + nonce, nullptr, nullptr, limit);
    if (!reply) return std::unexpected(common::Error::upstream(fmt::format("tunnel injoignable ({})", reply.error())));
    if (reply->status >= 400)
        return std::unexpected(common::Error::forbidden(fmt::format("identité d'dudove non prouvée (code {})", reply->status)));
    const json body = body_of(reply->body, reply->over, "GET", "/hello");
    const std::string expected = hello_proof(token, daemon_port, nonce);
    const auto at = [&](const char* key) -> const json* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    const json* service = at("service");
    const json* port = at("port");
    const json* proof = at("proof");
    const bool port_ok = port && (port->is_number_unsigned() || (port->is_number_integer() && port->get<std::int64_t>() >= 0)) &&
                         port->get<std::int64_t>() == daemon_port;
    const bool proof_ok = proof && proof->is_string() && same_proof(proof->get_ref<const std::string&>(), expected);
    if (!(service && service->is_string() && *service == "kestrune-dudove" && port_ok && proof_ok)) {
        log::warn(TARGET, "preuve d'identité d'dudove refusée : jeton non envoyé",
                  {{"local_port", local_port}, {"remote_port", daemon_port}});
        return std::unexpected(common::Error::forbidden("identité d'dudove non prouvée : jeton non envoyé"));
    }
    std::string version;
    if (const json* v = at("version"); v && v->is_string()) {
        const auto& text = v->get_ref<const std::string&>();
        bool ok = text.size() <= 64;
        for (char c : text) ok = ok && c >= '!' && c <= '~';
        if (ok) version = text;
    }
    log::debug(TARGET, "identité d'dudove prouvée",
               {{"local_port", local_port}, {"remote_port", daemon_port}, {"version", version}});
    return version;
}

std::expected<std::string, common::Error> validate_method(std::string_view method) {
    for (std::string_view ok : {"GET", "PUT", "POST", "PATCH", "DELETE"})
        if (method == ok) return std::string(ok);
    return std::unexpected(common::Error::invalid(fmt::format("méthode refusée : {}", method)));
}

std::expected<void, common::Error> validate_path(std::string_view path) {
    auto refuse = [](std::string_view why) { return std::unexpected(common::Error::invalid(fmt::format("chemin refusé ({})", why))); };
    if (path.empty() || path[0] != '/') return refuse("doit commencer par /");
    if (path.size() > MAX_PATH) return refuse("trop long");
    for (char c : path)
        if (!path_char_ok(c)) return refuse("caractère non permis");
    if (path.find("//") != std::string_view::npos) return refuse("forme non permise");
    if (path.find_first_of("\\#@") != std::string_view::npos) return refuse("forme non permise");
    const std::string_view route = path.substr(0, path.find('?'));
    if (route.find("..") != std::string_view::npos) return refuse("forme non permise");
    if (route.find('%') != std::string_view::npos) return refuse("% non permis avant la requête");
    for (std::string_view segment : common::text::split(route, '/'))
        if (segment == "." || segment == "..") return refuse("segment . ou ..");
    const std::string lower = common::text::ascii_lower(route);
    if (lower == "/events" || lower.starts_with("/events/")) return refuse("flux réservé");
    return {};
}

std::size_t max_request_body(std::string_view method, std::string_view path) {
    if (!common::text::ascii_iequals(method, "PUT")) return 1'048'576;
    if (path == "/browser/cookies") return 1'572'864;
    std::string_view inner = path;
    while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
    const auto parts = common::text::split(inner, '/');
    if (parts.size() == 3 && parts[0] == "agents" && parts[2] == "avatar") return 2'797'228;
    return 1'048'576;
}

std::string_view log_path(std::string_view path) { return path.substr(0, path.find('?')); }

json body_of(std::string_view bytes, bool over_limit, std::string_view method, std::string_view path) {
    if (over_limit || bytes.size() > MAX_REPLY_BODY) {
        log::warn(TARGET, "corps de réponse au-delà de 10 Mio : ignoré", {{"method", method}, {"path", log_path(path)}});
        return nullptr;
    }
    if (bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return nullptr;
    auto value = common::json::parse(bytes);
    if (!value) {
        log::warn(TARGET, "corps de réponse non JSON : ignoré", {{"method", method}, {"path", log_path(path)}});
        return nullptr;
    }
    return std::move(*value);
}

std::expected<ApiReply, common::Error> request(const LinkInfo& link, std::string_view method, std::string_view path,
                                               const std::optional<json>& body, std::chrono::milliseconds limit) {
    auto verb = validate_method(method);
    if (!verb) return std::unexpected(verb.error());
    if (auto ok = validate_path(path); !ok) return std::unexpected(ok.error());
    std::optional<std::string> bytes;
    if (body) {
        bytes = common::json::compact(*body);
        const std::size_t max = max_request_body(method, path);
        if (bytes->size() > max) {
            log::warn(TARGET, "corps de requête trop gros : refusé", {{"method", method}, {"path", log_path(path)}});
            return std::unexpected(common::Error::too_large(fmt::format("corps de requête trop gros ({} Kio au plus)", max / 1024)));
        }
    }
    auto reply = exchange(link.port, link.host_port, *verb, path, &link.token, bytes ? &*bytes : nullptr, limit);
    if (!reply) {
        log::warn(TARGET, "dudove injoignable", {{"method", method}, {"path", log_path(path)}, {"kind", reply.error()}});
        return std::unexpected(common::Error::upstream(fmt::format("dudove injoignable ({})", reply.error())));
    }
    ApiReply out{static_cast<std::uint16_t>(reply->status), body_of(reply->body, reply->over, method, path)};
    log::info(TARGET, "agents_api", {{"method", method}, {"path", log_path(path)}, {"status", out.status}});
    return out;
}

} // namespace app::link
