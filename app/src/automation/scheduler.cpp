#include "automation/scheduler.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "base/log.hpp"
#include "base/machine_codes.hpp"
#include "chat/chat.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"
#include "sessions/terminals.hpp"
#include "base/state.hpp"

namespace app::automation::scheduler {

namespace {

constexpr std::string_view TARGET = "kestrune::schedules";

class ManagedTargets final : public Targets {
public:
    ManagedTargets(chat::ChatManager& chat, sessions::TerminalManager& terminals, state::AppState* projects)
        : chat_(chat), terminals_(terminals), projects_(projects) {}
    std::optional<std::string> chat_term(std::string_view session_id) override { return chat_.find_term_by_session(session_id); }
    std::expected<void, common::Error> send_chat(std::string_view term, std::string_view text) override {
        return chat_.send_user_text(term, text, chat::TurnSource::scheduler);
    }
    std::optional<std::string> pty_term(std::string_view session_id) override {
        return terminals_.find_term_by_session(session_id);
    }
    std::expected<void, common::Error> type_prompt(std::string_view term, std::string_view prompt) override {
        return terminals_.type_prompt(std::string(term), prompt);
    }
    std::optional<std::string> project_name(std::string_view project_id) override {
        if (!projects_) return std::nullopt;
        for (const auto& p : projects_->snapshot().projects)
            if (p.id == project_id) return p.name.empty() ? p.path : p.name;
        return std::nullopt;
    }

private:
    chat::ChatManager& chat_;
    sessions::TerminalManager& terminals_;
    state::AppState* projects_;
};

} // namespace

std::unique_ptr<Targets> managed_targets(const shell::States& states) {
    auto* chat = states.get<chat::ChatManager>();
    auto* terminals = states.get<sessions::TerminalManager>();
    if (!chat || !terminals) return nullptr;
    return std::make_unique<ManagedTargets>(*chat, *terminals, states.get<state::AppState>());
}

void emit_notification(shell::Shell& shell, std::string_view title, std::string_view body, std::string_view kind,
                       std::string_view source, std::uint64_t now) {
    const common::json::Json notice{{"title", title}, {"body", body}, {"kind", kind}, {"source", source}, {"ts_ms", now}};
    if (auto sent = shell.emit("kestrune-notification", shell::ALL_WINDOWS, common::json::compact(notice)); !sent)
        log::warn(TARGET, "notif emit failed", {{"error", sent.error()}});
    if (auto shown = shell.notify(title, body); !shown) log::warn(TARGET, "system notify failed", {{"error", shown.error()}});
}

Firing fire_schedule(Targets& targets, const schedules::Schedule& s, bool manual, bool tell_skip) {
    const std::string source = "schedule:" + s.id;
    const std::string ran = fmt::format("Schedule '{}' ran", s.name);
    const std::string failed = fmt::format("Schedule '{}' failed", s.name);
    const std::string success_body = manual ? std::string("Manual run") : s.prompt;
    if (auto term = targets.chat_term(s.target_session_id)) {
        if (auto sent = targets.send_chat(*term, s.prompt); !sent) {
            log::warn(TARGET, "chat send failed", {{"id", s.id}, {"error", sent.error()}});
            return {Fired::failed, Notice{failed, "chat send: " + codes::protocol_text(sent.error()), "error", source}};
        }
        log::info(TARGET, "fired (chat)", {{"id", s.id}, {"name", s.name}, {"term", *term}, {"manual", manual}});
        return {Fired::sent, Notice{ran, success_body, "success", source}};
    }
    if (auto term = targets.pty_term(s.target_session_id)) {
        if (auto written = targets.type_prompt(*term, s.prompt); !written) {
            log::warn(TARGET, "ptyWrite failed", {{"id", s.id}, {"error", written.error()}});
            return {Fired::failed, Notice{failed, "pty write: " + written.error().text, "error", source}};
        }
        log::info(TARGET, "fired (pty)", {{"id", s.id}, {"name", s.name}, {"term", *term}, {"manual", manual}});
        return {Fired::sent, Notice{ran, success_body, "success", source}};
    }
    log::warn(TARGET, "fire skipped — session not currently spawned", {{"id", s.id}, {"session", s.target_session_id}});
    if (!tell_skip) return {Fired::skipped, std::nullopt};
    const auto project = targets.project_name(s.target_project_id);
    const std::string where = project ? fmt::format("in project '{}'", *project) : std::string("of this schedule");
    const std::string then = s.cadence.kind == schedules::Cadence::Kind::once
                                 ? "It is now paused: resume it once the session is open."
                                 : "It is skipped at each time until then, and said again only after it has run.";
    return {Fired::skipped,
            Notice{fmt::format("Schedule '{}' skipped", s.name),
                   fmt::format("Target session is not open. Open the session {} to let it run. {}", where, then), "warn", source}};
}

void pass(schedules::SchedulesState& state, Targets* targets, shell::Shell& shell, std::uint64_t now) {
    if (!targets) return;
    const auto due = state.due(now);
    if (due.empty()) return;
    std::vector<std::string> fired, skipped;
    std::vector<Notice> notices;
    for (const auto& s : due) {
        Firing f = fire_schedule(*targets, s, false, !state.skip_told(s.id));
        (f.fired == Fired::skipped ? skipped : fired).push_back(s.id);
        if (f.notice) notices.push_back(std::move(*f.notice));
    }
    state.record_pass(fired, now);
    state.record_skips(skipped, now);
    for (const auto& n : notices) emit_notification(shell, n.title, n.body, n.kind, n.source, now);
}

void run_ticker(std::stop_token stop, schedules::SchedulesState& state, shell::Shell& shell,
                std::function<std::unique_ptr<Targets>()> targets, const common::Clock& clock,
                std::chrono::milliseconds period) {
    log::info(TARGET, "scheduler started", {{"tick_ms", period.count()}});
    common::timer_loop(stop, period, period, [&] {
        common::run_guarded("schedules", [&] {
            const auto ms = clock.now_ms();
            const std::uint64_t now = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
            auto found = targets();
            pass(state, found.get(), shell, now);
        });
    });
}

shell::Outcome run_schedule_now(shell::Ctx& ctx, const shell::Args& args) {
    auto& state = ctx.state<schedules::SchedulesState>();
    auto s = state.find(args.text("id"));
    if (!s) return std::unexpected(s.error());
    auto targets = managed_targets(ctx.states);
    const std::uint64_t now = state.now();
    std::optional<Notice> notice;
    if (targets) notice = fire_schedule(*targets, *s, true).notice;
    auto saved = state.record_manual(s->id, state.now());
    if (notice) emit_notification(ctx.shell, notice->title, notice->body, notice->kind, notice->source, now);
    if (!saved) return std::unexpected(saved.error());
    return shell::Value(nullptr);
}

} // namespace app::automation::scheduler
