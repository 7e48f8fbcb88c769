/*
 * Delivers notifications that arrive by two routes: notify_user takes them from a front-end
 * request, and the watcher started by start_watcher receives lines from a JSONL file. Both end in
 * dispatch, which emits an event to the windows and asks for a system notification. parse and
 * to_json share one record format, and recent uses parse to read the same file back as history.
 * dispatch itself writes nothing to that file. A NotificationsWatcher must be among the States
 * before start_watcher runs, because it is what keeps the watcher alive.
 */
#include "shell/notifications.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/text.hpp"

namespace app::shell::notifications {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::notifications";

// These names are read as well as written: to_json emits them and kind_named looks them up, so
// renaming one makes existing lines in the file unreadable. The capitalised table below serves log
// output only.
constexpr common::NameTable<NotifKind, 4> JSON_NAMES{{{NotifKind::Info, "info"},
                                                      {NotifKind::Success, "success"},
                                                      {NotifKind::Warn, "warn"},
                                                      {NotifKind::Error, "error"}}};
constexpr common::NameTable<NotifKind, 4> LOG_NAMES{{{NotifKind::Info, "Info"},
                                                     {NotifKind::Success, "Success"},
                                                     {NotifKind::Warn, "Warn"},
                                                     {NotifKind::Error, "Error"}}};

// A clock set before the epoch gives a negative value, and casting -1 would yield
// 18446744073709551615, so negatives become 0.
std::uint64_t now_ms(const common::Clock& clock) {
    const auto ms = clock.now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace

std::string_view json_name(NotifKind kind) { return common::name_in(JSON_NAMES, kind); }
std::string_view log_name(NotifKind kind) { return common::name_in(LOG_NAMES, kind); }
std::optional<NotifKind> kind_named(std::string_view name) { return common::named_in(JSON_NAMES, name); }

Value to_json(const Notification& n) {
    Value out = Value::object();
    out["title"] = n.title;
    out["body"] = n.body;
    out["kind"] = json_name(n.kind);
    out["source"] = n.source;
    out["ts_ms"] = n.ts_ms;
    return out;
}

// Only the title is required. A missing body or source becomes empty, a missing time becomes 0 and
// a missing kind keeps the default of Notification. The first failing field rejects the whole
// line.
std::expected<Notification, std::string> parse(std::string_view line) {
    auto doc = common::json::parse(line);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected struct Notification"));
    Notification n;
    auto title = common::json::get_string(*doc, "title");
    if (!title) return std::unexpected(title.error());
    n.title = std::move(*title);
    auto body = common::json::get_opt_string(*doc, "body");
    if (!body) return std::unexpected(body.error());
    n.body = body->value_or("");
    auto kind = common::json::get_opt_string(*doc, "kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind) {
        auto named = kind_named(**kind);
        // An unknown kind is refused rather than replaced by the default.
        if (!named) return std::unexpected("unknown variant `" + **kind + "`, expected one of `info`, `success`, `warn`, `error`");
        n.kind = *named;
    }
    auto source = common::json::get_opt_string(*doc, "source");
    if (!source) return std::unexpected(source.error());
    n.source = source->value_or("");
    auto ts = common::json::get_opt_int(*doc, "ts_ms", 0);
    if (!ts) return std::unexpected(ts.error());
    n.ts_ms = static_cast<std::uint64_t>(ts->value_or(0));
    return n;
}

void NotificationsWatcher::replace(std::optional<jsonl_watcher::JsonlWatcher> watcher) {
    // Declared ahead of the locked block so that its destructor, which stops the previous watcher,
    // runs after mu_ is released. Passing nullopt stops the current watcher without installing
    // another.
    std::optional<jsonl_watcher::JsonlWatcher> old;
    {
        std::lock_guard lock(mu_);
        old = std::move(watcher_);
        watcher_ = std::move(watcher);
    }
    // Stopped outside the lock: the stop waits for the watcher's pass in progress.
}

// The watcher and recent both take the path from here, so they agree on the file even when there
// is no home folder.
fs::path notifications_path() {
    return storage::home_dir().value_or(fs::path("/tmp")) / ".kestrune" / "notifications.jsonl";
}

// The two deliveries are independent: if the event fails, the system notification is still
// attempted. Failures are only logged, so notify_user reports success either way.
void dispatch(Shell& shell, const Notification& n) {
    log::info(TARGET, "dispatch", {{"title", n.title}, {"kind", log_name(n.kind)}, {"source", n.source}});
    if (auto emitted = shell.emit(EVENT, ALL_WINDOWS, common::json::compact(to_json(n))); !emitted)
        log::warn(TARGET, "emit failed", {{"error", emitted.error()}});
    if (auto shown = shell.notify(n.title, n.body); !shown) log::warn(TARGET, "system notify failed", {{"error", shown.error()}});
}

void ensure_permission() { log::info(TARGET, "permission already granted"); }

void start_watcher(Shell& shell, const States& states, const common::Clock& clock, std::chrono::milliseconds period) {
    const fs::path path = notifications_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // An existing file is left alone, which keeps its earlier lines available to recent.
    if (!fs::exists(path, ec)) (void)common::file::write_atomic(path, "", {.mode = 0600, .place = common::file::Place::Create});
    // Captures shell and clock by reference and is called for as long as the watcher lives, so
    // both must outlive it.
    auto on_line = [&shell, &clock](std::string_view line) {
        auto n = parse(line);
        if (!n) {
            log::warn(TARGET, "malformed notif line",
                      {{"error", n.error()}, {"line_preview", std::string(common::text::take_scalars(line, 120))}});
            return;
        }
        // Zero marks a line without a time, so the moment of arrival is used. This and the source
        // below are filled in only for the dispatched copy; the file keeps the line as it was.
        if (n->ts_ms == 0) n->ts_ms = now_ms(clock);
        if (n->source.empty()) n->source = "mcp";
        dispatch(shell, *n);
    };
    auto watcher = jsonl_watcher::JsonlWatcher::start(path, on_line, jsonl_watcher::From::End, period,
                                                      jsonl_watcher::JsonlWatcher::Wake::on_change);
    if (!watcher) {
        log::error(TARGET, "notifications watcher not started", {{"error", watcher.error()}});
        return;
    }
    auto* slot = states.get<NotificationsWatcher>();
    if (!slot) {
        log::error(TARGET, "NotificationsWatcher state missing — watcher will be dropped immediately");
        return;
    }
    slot->replace(std::move(*watcher));
    log::info(TARGET, "notifications watcher started", {{"path", path.native()}});
}

std::vector<Notification> recent(std::optional<std::uint64_t> limit) {
    // 20 when no limit is given and never above 200: a limit of 500 becomes 200, and 0 returns an
    // empty list without reading the file.
    const std::uint64_t count = std::min<std::uint64_t>(limit.value_or(20), 200);
    std::vector<Notification> out;
    if (count == 0) return out;
    auto text = common::file::read(notifications_path());
    // An unreadable file or one that is not UTF-8 gives an empty history, not an error.
    if (!text || !common::text::is_valid_utf8(*text)) return out;
    std::string_view rest(*text);
    // From the last line back to the first.
    while (!rest.empty() && out.size() < count) {
        // With "a\nb\n" the last newline is removed, the line is "b", and rest becomes "a\n",
        // whose newline the next round removes. At most one newline goes per round, so a blank
        // line is a line of its own, which parse refuses.
        if (rest.back() == '\n') rest.remove_suffix(1);
        const auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Lines that do not parse are skipped without counting towards the limit, so the search
        // goes further back to fill it.
        if (auto n = parse(line)) out.push_back(std::move(*n));
    }
    // Collected from the end of the file, so reversing restores file order, with the last line
    // last.
    std::reverse(out.begin(), out.end());
    return out;
}

Result notify_user(Ctx& ctx, const Args& args) {
    Notification n;
    n.title = args.text("title");
    n.body = args.opt_text("body").value_or("");
    // The lookup is dereferenced unchecked, so the argument must already have passed is_kind.
    if (const auto* kind = args.find("kind")) n.kind = *kind_named(kind->get<std::string>());
    n.source = args.opt_text("source").value_or("webview");
    n.ts_ms = now_ms(common::SystemClock::instance());
    dispatch(ctx.shell, n);
    return Value(nullptr);
}

Result list_recent_notifications(Ctx&, const Args& args) {
    Value list = Value::array();
    for (const auto& n : recent(args.opt_count("limit"))) list.push_back(to_json(n));
    return list;
}

// The `kind` argument: one of the four names, as the reader of a kind refuses any other.
std::optional<std::string> is_kind(const nlohmann::ordered_json& v) {
    // The type test comes first because get<std::string> throws on a value that is not a string.
    if (!v.is_string()) return arg::is_text(v);
    if (!kind_named(v.get<std::string>()))
        return "unknown variant `" + v.get<std::string>() + "`, expected one of `info`, `success`, `warn`, `error`";
    return std::nullopt;
}

} // namespace app::shell::notifications
