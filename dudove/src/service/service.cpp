#include "service/service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/record_json.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "base/version.hpp"

namespace dudove::service {

namespace {

fs::path info_path(const home::Home& home) { return home.root / "dudove.json"; }

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_commas(std::string_view s) {
    auto out = common::text::split(s, ',');
    for (std::string_view& piece : out) piece = trim(piece);
    return out;
}

} // namespace

// ---- instance lock and open-file limit ----

std::expected<InstanceLock, common::Error> acquire_lock(const home::Home& home) {
    fs::path path = home.run_dir() / "dudove.lock";
    InstanceLock lock;
    lock.file = common::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!lock.file)
        return std::unexpected(common::Error::io(fmt::format("open {}: {}", home::quoted(path), common::errno_text(errno))));
    auto refused = [&](int err) {
        std::string text = common::errno_text(err);
        common::log::error("verrou déjà pris", {{"lock", path.native()}, {"error", text}});
        return std::unexpected(
            common::Error::conflict(fmt::format("kestrune-dudove tourne déjà (verrou {}) : {}", path.native(), text)));
    };
    if (::flock(lock.file.get(), LOCK_EX | LOCK_NB) != 0) return refused(errno);
    // A file can be renamed under a running daemon, and a new one made in its place; the folder
    // that holds the whole home cannot be swapped without leaving the daemon's files behind.
    lock.home = common::UniqueFd(::open(home.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.home)
        return std::unexpected(
            common::Error::io(fmt::format("open {}: {}", home::quoted(home.root), common::errno_text(errno))));
    if (::flock(lock.home.get(), LOCK_EX | LOCK_NB) != 0) return refused(errno);
    common::log::info("verrou d'instance acquis", {{"lock", path.native()}});
    return lock;
}

std::optional<rlim_t> nofile_target(rlim_t soft, rlim_t hard) {
    rlim_t wanted = (hard == RLIM_INFINITY || hard > 4096) ? 4096 : hard;
    if (soft != RLIM_INFINITY && soft < wanted) return wanted;
    return std::nullopt;
}

void raise_nofile_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        common::log::warn("getrlimit NOFILE", {{"error", common::errno_text(errno)}});
        return;
    }
    auto target = nofile_target(lim.rlim_cur, lim.rlim_max);
    if (!target) {
        common::log::info("RLIMIT_NOFILE déjà suffisant",
                          {{"old", static_cast<std::uint64_t>(lim.rlim_cur)}, {"hard", static_cast<std::uint64_t>(lim.rlim_max)}});
        return;
    }
    rlimit raised{*target, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        common::log::warn("setrlimit NOFILE", {{"error", common::errno_text(errno)}});
        return;
    }
    common::log::info("RLIMIT_NOFILE relevé",
                      {{"old", static_cast<std::uint64_t>(lim.rlim_cur)}, {"new", static_cast<std::uint64_t>(*target)}});
}

// ---- token and dudove.json ----

bool valid_token(std::string_view token) {
    return token.size() == 64 && std::all_of(token.begin(), token.end(), is_hex_lower);
}

std::string new_token() {
    // Two random version-4 UUIDs in their simple form.
    std::string out;
    for (int n = 0; n < 2; ++n) {
        unsigned char b[16];
        if (!common::crypto::random_bytes(b)) {
            // The system generator failed: no API may run on a guessable token.
            std::fputs("kestrune-dudove: générateur aléatoire indisponible\n", stderr);
            std::abort();
        }
        b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
        for (unsigned char c : b) out += fmt::format("{:02x}", c);
    }
    return out;
}

std::string load_or_new_token(const home::Home& home) {
    if (auto info = load_info(home); info && valid_token(info->token)) return info->token;
    return new_token();
}

std::string info_json(const DudoveInfo& info) {
    using common::record::field;
    return common::json::pretty(common::record::to_json(info, field("port", &DudoveInfo::port),
                                                        field("token", &DudoveInfo::token),
                                                        field("version", &DudoveInfo::version),
                                                        field("pid", &DudoveInfo::pid)));
}

std::optional<DudoveInfo> parse_info(std::string_view text) {
    auto parsed = common::json::parse(text);
    if (!parsed) return std::nullopt;
    const common::json::Json& v = *parsed;
    const common::json::Json *port, *token, *version, *pid;
    if (v.is_object()) {
        for (const char* key : {"port", "token", "version", "pid"})
            if (!v.contains(key)) return std::nullopt;
        port = &v["port"], token = &v["token"], version = &v["version"], pid = &v["pid"];
    } else if (v.is_array() && v.size() == 4) {
        port = &v[0], token = &v[1], version = &v[2], pid = &v[3];
    } else {
        return std::nullopt;
    }
    auto in_range = [](const common::json::Json& n, std::uint64_t max) {
        if (n.is_number_unsigned()) return n.get<std::uint64_t>() <= max;
        return n.is_number_integer() && n.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(n.get<std::int64_t>()) <= max;
    };
    if (!in_range(*port, 65535) || !token->is_string() || !version->is_string() || !in_range(*pid, 4294967295u))
        return std::nullopt;
    return DudoveInfo{static_cast<std::uint16_t>(port->get<std::uint64_t>()), token->get<std::string>(),
                      version->get<std::string>(), static_cast<std::uint32_t>(pid->get<std::uint64_t>())};
}

std::expected<void, common::Error> write_info(const home::Home& home, const DudoveInfo& info) {
    if (auto written = home::write_private(info_path(home), info_json(info)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

std::optional<DudoveInfo> load_info(const home::Home& home) {
    // Plain reads: a folder or a device in its place is a read error, never an exception.
    common::UniqueFd fd(::open(info_path(home).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return parse_info(text);
}

// ---- log filter ----

std::string log_filter(std::optional<std::string_view> value) {
    std::string kept;
    for (std::string_view piece : split_commas(value.value_or(""))) {
        if (piece.empty() || piece.find_first_of("[{") != std::string_view::npos) continue;
        std::string_view target = trim(piece.substr(0, piece.find('=')));
        if (target.starts_with(HTTP_TARGET) || target.starts_with(TLS_TARGET)) continue;
        if (!kept.empty()) kept += ',';
        kept += piece;
    }
    if (kept.empty()) kept = "info";
    return fmt::format("{},{}=warn,{}=warn", kept, HTTP_TARGET, TLS_TARGET);
}

std::expected<LogFilter, common::Error> parse_filter(std::string_view directives) {
    auto level_of = [](std::string_view name) -> std::optional<spdlog::level::level_enum> {
        const std::string lower = common::text::ascii_lower(name);
        auto level = spdlog::level::from_str(lower);
        if (level == spdlog::level::off && lower != "off") return std::nullopt;
        return level;
    };
    LogFilter filter;
    for (std::string_view piece : split_commas(directives)) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view target = eq == std::string_view::npos ? std::string_view{} : trim(piece.substr(0, eq));
        std::string_view level_text = eq == std::string_view::npos ? piece : trim(piece.substr(eq + 1));
        if (eq != std::string_view::npos && target.empty())
            return std::unexpected(
                common::Error::invalid(fmt::format("directive sans cible : {}", common::log::quoted(piece))));
        auto level = level_of(level_text);
        if (!level)
            return std::unexpected(common::Error::invalid(fmt::format("niveau inconnu : {}", common::log::quoted(level_text))));
        if (target.empty())
            filter.global = *level;
        else
            filter.targets.emplace_back(std::string(target), *level);
    }
    return filter;
}

void apply_filter(const LogFilter& filter) {
    spdlog::details::registry::log_levels levels;
    for (const auto& [target, level] : filter.targets) levels[target] = level;
    auto global = filter.global;
    spdlog::details::registry::instance().set_levels(std::move(levels), &global);
}

// ---- daily log files ----

std::expected<std::shared_ptr<DailyFileSink>, common::Error> log_appender(const fs::path& dir) {
    auto sink = DailyFileSink::open(dir, LOG_FILES, spdlog::log_clock::now());
    if (!sink) return std::unexpected(common::Error::io(fmt::format("journal {}: {}", home::quoted(dir), sink.error())));
    return sink;
}

NonBlocking non_blocking(std::shared_ptr<spdlog::sinks::sink> sink) {
    return common::log_files::non_blocking(std::move(sink), "dudove");
}

void install_logger(std::shared_ptr<spdlog::logger> logger, const LogFilter& filter) {
    logger->set_formatter(std::make_unique<common::log_files::LineFormatter>());
    logger->flush_on(spdlog::level::err);
    spdlog::set_default_logger(std::move(logger));
    apply_filter(filter);
}

// ---- log tail ----

std::expected<std::vector<std::string>, common::Error> tail_logs(const fs::path& dir,
                                                                 std::optional<std::string_view> agent,
                                                                 std::size_t requested) {
    constexpr std::uint64_t WINDOW = 2 * 1024 * 1024;
    constexpr std::size_t MAX_READ = WINDOW + 4096;
    std::size_t limit = requested == 0 ? 1 : std::min<std::size_t>(requested, 500);

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(common::Error::unreadable(fmt::format("journaux illisibles : {}", ec.message())));
    std::vector<std::string> files;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (common::text::utf8_lossy(it->path().filename().native()).starts_with(LOG_NAME))
            files.push_back(it->path().native());
    }
    if (files.empty()) return std::vector<std::string>{};
    std::sort(files.begin(), files.end());

    common::UniqueFd fd(::open(files.back().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(common::Error::unreadable(fmt::format("journal illisible : {}", common::errno_text(errno))));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        std::string err = common::errno_text(errno);
        common::log::warn("journal : taille illisible", {{"error", err}});
        return std::unexpected(common::Error::unreadable(fmt::format("journal illisible : {}", err)));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool windowed = size > WINDOW;
    off_t pos = windowed ? static_cast<off_t>(size - WINDOW - 1) : 0;

    std::string bytes(MAX_READ, '\0');
    std::size_t got = 0;
    while (got < MAX_READ) {
        ssize_t n = ::pread(fd.get(), bytes.data() + got, MAX_READ - got, pos + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(common::Error::unreadable(fmt::format("journal illisible : {}", common::errno_text(errno))));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);

    bool at_line_start = true;
    std::string_view window(bytes);
    if (windowed && !window.empty()) {
        at_line_start = window.front() == '\n';
        window.remove_prefix(1);
    }

    std::string text = common::text::utf8_lossy(window);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    if (!at_line_start && !lines.empty()) lines.erase(lines.begin());
    if (agent) std::erase_if(lines, [&](std::string_view l) { return !mentions_agent(l, *agent); });

    std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
    std::vector<std::string> out;
    out.reserve(lines.size() - first);
    for (std::size_t i = first; i < lines.size(); ++i) out.push_back(common::redact::redact(lines[i]));
    return out;
}

bool mentions_agent(std::string_view line, std::string_view id) {
    auto boundary_before = [&](std::size_t at) { return at == 0 || !is_ident(line[at - 1]); };

    std::string quoted = fmt::format("agent=\"{}\"", id);
    for (auto at = line.find(quoted); at != std::string_view::npos; at = line.find(quoted, at + 1))
        if (boundary_before(at)) return true;

    std::string plain = fmt::format("agent={}", id);
    for (auto at = line.find(plain); at != std::string_view::npos; at = line.find(plain, at + 1)) {
        std::size_t end = at + plain.size();
        if (boundary_before(at) && (end == line.size() || !is_ident(line[end]))) return true;
    }
    return false;
}

} // namespace dudove::service
