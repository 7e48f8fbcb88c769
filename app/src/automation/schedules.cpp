#include "automation/schedules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/error.hpp"
#include "automation/record.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace app::automation::schedules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::schedules";

std::string trimmed(std::string_view s) { return std::string(common::text::trim(s)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t interval_ms(std::uint64_t seconds) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return seconds > max / 1000 ? max : seconds * 1000;
}

// Shorter intervals flood the session with prompts; files saved before this rule still load.
constexpr std::uint64_t SHORTEST_SECONDS = 60;

std::expected<Cadence, common::Error> asked_cadence(const Ordered& o) {
    auto c = cadence_from_json(o);
    if (c && c->kind == Cadence::Kind::interval && c->value < SHORTEST_SECONDS)
        return std::unexpected(common::Error::invalid("the interval is under one minute: a schedule runs at most once a minute"));
    return c;
}

} // namespace

Ordered to_json(const Cadence& c) {
    Ordered o = Ordered::object();
    if (c.kind == Cadence::Kind::once) {
        o["kind"] = "once";
        o["at_ms"] = c.value;
    } else {
        o["kind"] = "interval";
        o["every_seconds"] = c.value;
    }
    return o;
}

Ordered to_json(const Schedule& s) {
    Ordered o = Ordered::object();
    o["id"] = s.id;
    o["name"] = s.name;
    o["target_session_id"] = s.target_session_id;
    o["target_project_id"] = s.target_project_id;
    o["prompt"] = s.prompt;
    o["cadence"] = to_json(s.cadence);
    o["paused"] = s.paused;
    o["last_run_ms"] = common::json::or_null(s.last_run_ms);
    o["next_run_ms"] = s.next_run_ms;
    o["created_ms"] = s.created_ms;
    return o;
}

std::expected<Cadence, common::Error> cadence_from_json(const Ordered& o) {
    if (auto bad = record::not_object(o, "internally tagged enum Cadence")) return std::unexpected(common::Error::invalid(*bad));
    auto kind = record::text(o, "kind");
    if (!kind) return std::unexpected(kind.error());
    Cadence c;
    std::string_view value_key;
    if (*kind == "once") {
        c.kind = Cadence::Kind::once;
        value_key = "at_ms";
    } else if (*kind == "interval") {
        c.kind = Cadence::Kind::interval;
        value_key = "every_seconds";
    } else {
        return std::unexpected(common::Error::invalid("unknown variant `" + *kind + "`, expected `once` or `interval`"));
    }
    auto value = record::u64(o, value_key);
    if (!value) return std::unexpected(value.error());
    c.value = *value;
    return c;
}

std::expected<Schedule, common::Error> from_json(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct Schedule")) return std::unexpected(common::Error::invalid(*bad));
    Schedule s;
    for (auto [key, field] : {std::pair{"id", &s.id}, {"name", &s.name}, {"target_session_id", &s.target_session_id},
                              {"target_project_id", &s.target_project_id}, {"prompt", &s.prompt}}) {
        auto v = record::text(o, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    auto cadence_it = o.find("cadence");
    if (cadence_it == o.end()) return std::unexpected(common::Error::invalid("missing field `cadence`"));
    auto cadence = cadence_from_json(*cadence_it);
    if (!cadence) return std::unexpected(cadence.error());
    s.cadence = *cadence;
    auto paused = record::flag(o, "paused");
    if (!paused) return std::unexpected(paused.error());
    s.paused = *paused;
    auto last = record::opt_u64(o, "last_run_ms");
    if (!last) return std::unexpected(last.error());
    s.last_run_ms = *last;
    auto next = record::u64(o, "next_run_ms");
    if (!next) return std::unexpected(next.error());
    s.next_run_ms = *next;
    auto created = record::u64(o, "created_ms");
    if (!created) return std::unexpected(created.error());
    s.created_ms = *created;
    return s;
}

std::expected<CreateArgs, common::Error> create_args(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct CreateScheduleArgs")) return std::unexpected(common::Error::invalid(*bad));
    CreateArgs a;
    for (auto [key, field] : {std::pair{"name", &a.name}, {"target_session_id", &a.target_session_id},
                              {"target_project_id", &a.target_project_id}, {"prompt", &a.prompt}}) {
        auto v = record::text(o, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    auto it = o.find("cadence");
    if (it == o.end()) return std::unexpected(common::Error::invalid("missing field `cadence`"));
    auto cadence = asked_cadence(*it);
    if (!cadence) return std::unexpected(cadence.error());
    a.cadence = *cadence;
    return a;
}

std::expected<UpdateArgs, common::Error> update_args(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct UpdateScheduleArgs")) return std::unexpected(common::Error::invalid(*bad));
    UpdateArgs a;
    auto id = record::text(o, "id");
    if (!id) return std::unexpected(id.error());
    a.id = std::move(*id);
    auto name = record::opt_text(o, "name");
    if (!name) return std::unexpected(name.error());
    a.name = std::move(*name);
    auto prompt = record::opt_text(o, "prompt");
    if (!prompt) return std::unexpected(prompt.error());
    a.prompt = std::move(*prompt);
    if (auto it = o.find("cadence"); it != o.end() && !it->is_null()) {
        auto cadence = asked_cadence(*it);
        if (!cadence) return std::unexpected(cadence.error());
        a.cadence = *cadence;
    }
    auto paused = record::opt_flag(o, "paused");
    if (!paused) return std::unexpected(paused.error());
    a.paused = *paused;
    return a;
}

std::uint64_t next_run(const Cadence& c, std::uint64_t now) {
    if (c.kind == Cadence::Kind::once) return c.value;
    return saturating_add(now, interval_ms(c.value));
}

bool is_due(const Schedule& s, std::uint64_t now) { return !s.paused && now >= s.next_run_ms; }

std::expected<std::filesystem::path, common::Error> schedules_path() {
    auto home = storage::home_dir();
    if (!home) return std::unexpected(common::Error::not_found("no home dir"));
    return *home / ".kestrune" / "schedules.json";
}

std::expected<void, common::Error> save_to_disk(const std::vector<Schedule>& list) {
    auto path = schedules_path();
    if (!path) return std::unexpected(path.error());
    Ordered all = Ordered::array();
    for (const auto& s : list) all.push_back(to_json(s));
    if (auto written = storage::write_json(*path, all); !written) return std::unexpected(std::move(written.error()));
    return {};
}

Loaded read_from_disk() {
    auto path = schedules_path();
    if (!path) return {};
    auto text = common::file::read(*path);
    if (!text && text.error() == ENOENT) return {};
    if (!text) return {.list = {}, .unreadable = common::errno_text(text.error())};
    auto doc = common::json::parse_ordered(*text);
    if (!doc) return {.list = {}, .unreadable = doc.error()};
    if (!doc->is_array()) return {.list = {}, .unreadable = "invalid type: expected a sequence"};
    std::vector<Schedule> list;
    for (const auto& item : *doc) {
        auto s = from_json(item);
        if (!s) return {.list = {}, .unreadable = std::move(s.error().text)}; // one bad record fails the whole file
        list.push_back(std::move(*s));
    }
    return {.list = std::move(list), .unreadable = std::nullopt};
}

std::vector<Schedule> load_from_disk() { return read_from_disk().list; }

std::shared_ptr<SchedulesState> SchedulesState::load() {
    auto loaded = read_from_disk();
    if (loaded.unreadable)
        log::warn(TARGET, "schedules.json unreadable — starting from an empty list, the file is set aside at the next save",
                  {{"error", *loaded.unreadable}});
    auto state =
        std::make_shared<SchedulesState>(std::move(loaded.list), common::SystemClock::instance(), loaded.unreadable.has_value());
    if (loaded.unreadable)
        state->told_ = fmt::format("schedules.json cannot be read ({}); the schedules start empty, and the file is set "
                                   "aside as schedules.json.unreadable-<time> before the first save",
                                   *loaded.unreadable);
    return state;
}

std::expected<void, common::Error> SchedulesState::save() {
    if (unreadable_file_) {
        auto path = schedules_path();
        if (!path) return std::unexpected(path.error());
        // A file gone meanwhile has nothing left to keep.
        std::error_code ec;
        if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found) {
            auto aside = storage::set_aside(*path);
            if (!aside) return std::unexpected(common::Error::io(std::move(aside.error())));
            log::warn(TARGET, "unreadable schedules.json set aside", {{"path", aside->native()}});
        }
        unreadable_file_ = false;
    }
    return save_to_disk(list_);
}

std::uint64_t SchedulesState::now() const {
    const auto ms = clock_.now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<Schedule> SchedulesState::list() const {
    std::lock_guard lock(mu_);
    return list_;
}

std::expected<Schedule, common::Error> SchedulesState::create(CreateArgs args) {
    const std::uint64_t t = now();
    Schedule s{.id = common::uuid::v4(),
               .name = trimmed(args.name),
               .target_session_id = std::move(args.target_session_id),
               .target_project_id = std::move(args.target_project_id),
               .prompt = std::move(args.prompt),
               .cadence = args.cadence,
               .paused = false,
               .last_run_ms = std::nullopt,
               .next_run_ms = next_run(args.cadence, t),
               .created_ms = t};
    std::lock_guard lock(mu_);
    list_.push_back(s);
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "created", {{"id", s.id}, {"name", s.name}});
    return s;
}

std::expected<Schedule, common::Error> SchedulesState::update(const UpdateArgs& args) {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(list_, args.id, &Schedule::id);
    if (it == list_.end()) return std::unexpected(common::Error::not_found("schedule not found: " + args.id));
    const std::uint64_t t = now();
    if (args.name) it->name = trimmed(*args.name);
    if (args.prompt) it->prompt = *args.prompt;
    if (args.cadence) {
        it->cadence = *args.cadence;
        it->next_run_ms = next_run(*args.cadence, t);
    }
    if (args.paused) {
        if (*args.paused) {
            it->paused = true;
        } else if (it->paused) {
            if (it->next_run_ms < t && it->cadence.kind == Cadence::Kind::interval) it->next_run_ms = next_run(it->cadence, t);
            it->paused = false;
        }
    }
    Schedule copy = *it;
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "updated", {{"id", copy.id}});
    return copy;
}

std::expected<void, common::Error> SchedulesState::remove(std::string_view id) {
    std::lock_guard lock(mu_);
    if (std::erase_if(list_, [&](const Schedule& s) { return s.id == id; }) == 0)
        return std::unexpected(common::Error::not_found("schedule not found: " + std::string(id)));
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "deleted", {{"id", id}});
    return {};
}

std::vector<Schedule> SchedulesState::due(std::uint64_t now) const {
    std::lock_guard lock(mu_);
    std::vector<Schedule> out;
    for (const auto& s : list_)
        if (is_due(s, now)) out.push_back(s);
    return out;
}

// A due schedule handled at `now`, run or skipped: an interval moves to its next time, a one-off
// pauses.
static void step_past(Schedule& s, std::uint64_t now) {
    if (s.cadence.kind == Cadence::Kind::interval) s.next_run_ms = next_run(s.cadence, now);
    else s.paused = true;
}

void SchedulesState::record_pass(const std::vector<std::string>& fired, std::uint64_t now) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto& s : list_) {
        if (!is_due(s, now) || std::ranges::find(fired, s.id) == fired.end()) continue;
        s.last_run_ms = now;
        skips_told_.erase(s.id);
        step_past(s, now);
        changed = true;
    }
    if (!changed) return;
    if (auto saved = save(); !saved) log::warn(TARGET, "persist failed", {{"error", saved.error()}});
}

void SchedulesState::record_skips(const std::vector<std::string>& skipped, std::uint64_t now) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto& s : list_) {
        if (!is_due(s, now) || std::ranges::find(skipped, s.id) == skipped.end()) continue;
        skips_told_.insert(s.id);
        step_past(s, now);
        changed = true;
    }
    if (!changed) return;
    if (auto saved = save(); !saved) log::warn(TARGET, "persist failed", {{"error", saved.error()}});
}

bool SchedulesState::skip_told(std::string_view id) const {
    std::lock_guard lock(mu_);
    return skips_told_.contains(id);
}

std::expected<Schedule, common::Error> SchedulesState::find(std::string_view id) const {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(list_, id, &Schedule::id);
    if (it == list_.end()) return std::unexpected(common::Error::not_found("schedule not found: " + std::string(id)));
    return *it;
}

std::expected<void, common::Error> SchedulesState::record_manual(std::string_view id, std::uint64_t now) {
    std::lock_guard lock(mu_);
    if (auto it = std::ranges::find(list_, id, &Schedule::id); it != list_.end()) it->last_run_ms = now;
    skips_told_.erase(std::string(id));
    return save();
}

std::optional<std::string> is_create_args(const Ordered& value) {
    auto a = create_args(value);
    if (!a) return std::move(a.error().text);
    return std::nullopt;
}

std::optional<std::string> is_update_args(const Ordered& value) {
    auto a = update_args(value);
    if (!a) return std::move(a.error().text);
    return std::nullopt;
}

shell::Outcome list_schedules(shell::Ctx& ctx, const shell::Args&) {
    shell::Value out = shell::Value::array();
    for (const auto& s : ctx.state<SchedulesState>().list()) out.push_back(to_json(s));
    return out;
}

shell::Outcome create_schedule(shell::Ctx& ctx, const shell::Args& args) {
    auto a = create_args(args.value("args"));
    if (!a) return std::unexpected(a.error());
    auto s = ctx.state<SchedulesState>().create(std::move(*a));
    if (!s) return std::unexpected(s.error());
    return to_json(*s);
}

shell::Outcome update_schedule(shell::Ctx& ctx, const shell::Args& args) {
    auto a = update_args(args.value("args"));
    if (!a) return std::unexpected(a.error());
    auto s = ctx.state<SchedulesState>().update(*a);
    if (!s) return std::unexpected(s.error());
    return to_json(*s);
}

shell::Outcome delete_schedule(shell::Ctx& ctx, const shell::Args& args) {
    if (auto done = ctx.state<SchedulesState>().remove(args.text("id")); !done) return std::unexpected(done.error());
    return shell::Value(nullptr);
}

} // namespace app::automation::schedules
