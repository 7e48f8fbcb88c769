/*
 * Reads the owner's first name from the passwd record, keeps a lasting installation id on disk,
 * and posts the start-up ping through curl. The ping draws on the id, the platform and the body
 * builder in turn, and runs on the caller's thread until curl ends, its time is up or the stop
 * token fires. Failures on this path are logged and dropped, since the ping returns nothing.
 */
#include "workspace/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::workspace::user {

namespace {

constexpr std::string_view HOME_TARGET = "kestrune::home";
constexpr std::string_view PING_TARGET = "kestrune::ping";

// Covers the C0 controls, DEL with the C1 range, and the replacement character, which is what
// utf8_lossy leaves in place of an invalid byte.
bool control_or_invalid(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == common::text::replacement_char;
}

} // namespace

std::optional<std::string> first_name_from_gecos(std::string_view gecos) {
    const std::string text = common::text::utf8_lossy(gecos);
    // Without a comma, find gives npos and substr keeps the whole text.
    const std::u32string all = common::text::to_u32(std::string_view(text).substr(0, text.find(',')));
    std::size_t start = 0;
    while (start < all.size() && common::text::is_white_space(all[start])) ++start;
    std::size_t end = start;
    while (end < all.size() && !common::text::is_white_space(all[end])) ++end;
    // The length is in code points, not bytes: 24 pass, 25 do not. For "  ada Lovelace,Room 4"
    // start is 2 and end is 5, which gives "Ada". A blank field leaves start equal to end.
    if (start == end || end - start > 24) return std::nullopt;
    const std::u32string_view word(all.data() + start, end - start);
    for (char32_t c : word)
        if (control_or_invalid(c)) return std::nullopt;
    // One character's upper case may be longer ("ß" → "SS"); the rest stays as written.
    std::string name = common::text::to_upper(common::text::from_u32(word.substr(0, 1)));
    name += common::text::from_u32(word.substr(1));
    return name;
}

std::optional<std::string> user_first_name() {
    std::vector<char> buf(4096);
    passwd pw{}, *found = nullptr;
    int rc = 0;
    // ERANGE means the record did not fit: 4096 bytes double up to eight times, to 1 MiB, the last
    // size tried. The strings in pw point into buf, so buf must stay alive and unresized while
    // pw_gecos is read.
    while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    std::optional<std::string> name;
    // A user without a record gives rc 0 and a null found, so both are tested.
    if (rc != 0 || !found) {
        log::warn(HOME_TARGET, "user_first_name: no passwd entry for the current user", {{"rc", rc}});
    } else if (pw.pw_gecos) {
        name = first_name_from_gecos(pw.pw_gecos);
    }
    log::info(HOME_TARGET, "user_first_name", {{"found", name.has_value()}});
    return name;
}

std::expected<std::string, common::Error> install_id() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    const auto path = *root / "install-id";
    // An unreadable file and a blank one both fall through to a new id, which replaces what was
    // there.
    if (auto text = common::file::read(path)) {
        const std::string_view trimmed = common::text::trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string id = common::uuid::v4();
    // The id is returned only once it is stored: one that was not kept would differ at the next
    // launch.
    if (auto written = common::file::write_atomic(path, id, {.mode = 0600}); !written)
        return std::unexpected(common::Error::io(common::errno_text(written.error().err)));
    log::info(PING_TARGET, "generated new install id", {{"id", id}});
    return id;
}

std::string platform() {
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    return "linux-" + std::string(arch);
}

std::string ping_body(std::string_view id, std::string_view version) {
    common::json::Ordered body = common::json::Ordered::object();
    body["install_id"] = id;
    body["platform"] = platform();
    body["version"] = version;
    return common::json::compact(body);
}

void send_startup_ping(std::string_view version, std::stop_token stop) {
    // This comes before the setting is looked at, so the id file is made even when no ping is
    // sent.
    auto id = install_id();
    if (!id) {
        log::debug(PING_TARGET, "no install id — skip ping", {{"error", id.error().text}});
        return;
    }
    // getenv needs a terminated string, hence the copy of the view. Unset and empty are then
    // treated alike.
    const char* setting = std::getenv(std::string(PING_SETTING).c_str());
    const std::string service = setting ? setting : "";
    if (service.empty()) {
        log::debug(PING_TARGET, "no ping service set — skip ping");
        return;
    }
    if (!service.starts_with("https://") && !service.starts_with("http://")) {
        log::warn(PING_TARGET, "ping service is not an http(s) address — skip ping");
        return;
    }
    std::string address = service;
    while (address.ends_with('/')) address.pop_back();
    address += "/ping";
    // The reply's body is discarded and --write-out prints the status code, so the output holds
    // just that code. curl's own limit of 8 seconds falls before the 10 given to run. An HTTP
    // error status is logged as sent too, since curl is not told to fail on one.
    common::process::Spec invocation{.program = "curl",
                               .args = {"--silent", "--max-time", "8", "--write-out", "%{http_code}", "-o", "/dev/null", "-X",
                                        "POST", "-H", "Content-Type: application/json", "-d", ping_body(*id, version), address}};
    invocation.err = common::process::Stdio::Null;
    auto out = common::process::run(std::move(invocation), std::chrono::seconds(10), {}, 4096, stop);
    if (!out) {
        log::debug(PING_TARGET, "startup ping failed (offline?)", {{"error", out.error()}});
        return;
    }
    log::info(PING_TARGET, "startup ping sent",
              {{"status", std::string(common::text::trim(common::text::utf8_lossy(out->out)))}, {"platform", platform()}});
}

shell::Outcome user_first_name_command(shell::Ctx&, const shell::Args&) {
    auto name = user_first_name();
    return name ? shell::Value(*name) : shell::Value(nullptr);
}

} // namespace app::workspace::user
