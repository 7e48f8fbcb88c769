#include "shell/windows.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace app::shell::windows {

namespace {

constexpr std::string_view TARGET = "kestrune::windows";

std::string_view name(OpenDecision d) {
    switch (d) {
    case OpenDecision::Create: return "Create";
    case OpenDecision::Focus: return "Focus";
    case OpenDecision::Occupied: return "Occupied";
    }
    return "?";
}
std::string_view name(AfterBuild a) {
    switch (a) {
    case AfterBuild::Keep: return "Keep";
    case AfterBuild::DestroyCancelled: return "DestroyCancelled";
    case AfterBuild::Failed: return "Failed";
    }
    return "?";
}
std::string_view name(FocusDecision d) {
    switch (d) {
    case FocusDecision::Focus: return "Focus";
    case FocusDecision::Pending: return "Pending";
    case FocusDecision::Gone: return "Gone";
    }
    return "?";
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", common::log::quoted(*text)) : std::string("None");
}

std::string describe(const Held& h) {
    return fmt::format("Held {{ term: {}, creating: {}, cancel_pending: {} }}", optional_text(h.term), h.creating,
                       h.cancel_pending);
}

} // namespace

std::expected<std::string, std::string> secondary_page(std::string_view term_id, std::string_view entry_json) {
    if (common::text::trim(term_id).empty()) return std::unexpected(std::string("secondary window: empty term id"));
    if (entry_json.size() > MAX_ENTRY_BYTES)
        return std::unexpected(fmt::format("secondary window: entry too large ({} bytes)", entry_json.size()));
    auto entry = common::json::parse(entry_json);
    if (!entry) return std::unexpected(fmt::format("secondary window: entry is not JSON: {}", entry.error()));
    std::optional<std::string> id;
    if (entry->is_object())
        if (auto it = entry->find("id"); it != entry->end() && it->is_string()) id = it->get<std::string>();
    if (id != term_id)
        return std::unexpected(fmt::format("secondary window: entry id {} does not match term {}", optional_text(id), term_id));
    return fmt::format("index.html?window=secondary&entry={}", common::url::form_value(entry_json));
}

OpenDecision decide_open(bool exists, const Held& held, std::string_view term_id) {
    const bool same = held.term && *held.term == term_id;
    if (exists) return same ? OpenDecision::Focus : OpenDecision::Occupied;
    if (held.creating) return same ? OpenDecision::Focus : OpenDecision::Occupied;
    return OpenDecision::Create;
}

Result open_secondary_window(Ctx& ctx, const Args& args) {
    const std::string& term_id = args.text("termId");
    const std::string& entry_json = args.text("entryJson");
    auto page = secondary_page(term_id, entry_json);
    if (!page) return std::unexpected(page.error());
    auto& state = ctx.state<SecondaryWindowState>();
    const bool exists = ctx.shell.window_exists(SECONDARY);
    OpenDecision decision;
    {
        std::lock_guard lock(state.mu_);
        decision = decide_open(exists, state.held_, term_id);
        log::info(TARGET, "open_secondary_window",
                  {{"term_id", term_id}, {"held", describe(state.held_)}, {"exists", exists}, {"decision", name(decision)}});
        if (decision == OpenDecision::Create) state.held_ = Held{term_id, true, false};
    }
    if (decision == OpenDecision::Occupied) return Value("occupied");
    if (decision == OpenDecision::Focus) {
        if (exists)
            if (auto focused = ctx.shell.focus_window(SECONDARY); !focused)
                log::warn(TARGET, "set_focus failed", {{"error", focused.error()}});
        return Value("focused");
    }
    std::string title = "Kestrune Agent";
    if (auto entry = common::json::parse(entry_json))
        if (auto it = entry->find("label"); it != entry->end() && it->is_string() && !it->get<std::string>().empty())
            title = it->get<std::string>();
    auto built = ctx.shell.build_window(WindowSpec{std::string(SECONDARY), *page, title, 800, 640, 420, 360});
    AfterBuild after;
    {
        std::lock_guard lock(state.mu_);
        const bool cancelled = state.held_.cancel_pending;
        state.held_.creating = false;
        state.held_.cancel_pending = false;
        if (!built) {
            after = AfterBuild::Failed;
            if (state.held_.term == term_id) state.held_.term.reset();
        } else {
            after = cancelled ? AfterBuild::DestroyCancelled : AfterBuild::Keep;
        }
    }
    log::info(TARGET, "secondary window build settled", {{"term_id", term_id}, {"after", name(after)}});
    switch (after) {
    case AfterBuild::Failed:
        log::error(TARGET, "secondary window build failed", {{"term_id", term_id}, {"error", built.error()}});
        return std::unexpected(fmt::format("secondary window: {}", built.error()));
    case AfterBuild::DestroyCancelled:
        log::warn(TARGET, "close requested during creation — destroying the new window", {{"term_id", term_id}});
        if (auto destroyed = ctx.shell.destroy_window(SECONDARY); !destroyed)
            log::error(TARGET, "destroy cancelled secondary failed", {{"term_id", term_id}, {"error", destroyed.error()}});
        return Value("cancelled");
    case AfterBuild::Keep:
        (void)ctx.shell.focus_window(SECONDARY);
        log::info(TARGET, "secondary window opened", {{"term_id", term_id}});
        return Value("opened");
    }
    return Value("opened");
}

Result focus_secondary_window(Ctx& ctx, const Args& args) {
    const std::string& term_id = args.text("termId");
    auto& state = ctx.state<SecondaryWindowState>();
    const bool exists = ctx.shell.window_exists(SECONDARY);
    FocusDecision decision;
    {
        std::lock_guard lock(state.mu_);
        const bool same = state.held_.term == term_id;
        decision = same && exists ? FocusDecision::Focus
                   : same && state.held_.creating ? FocusDecision::Pending
                                                  : FocusDecision::Gone;
    }
    log::info(TARGET, "focus_secondary_window", {{"term_id", term_id}, {"exists", exists}, {"decision", name(decision)}});
    if (decision == FocusDecision::Focus)
        if (auto focused = ctx.shell.focus_window(SECONDARY); !focused)
            log::warn(TARGET, "set_focus failed", {{"error", focused.error()}});
    return Value(decision == FocusDecision::Gone ? "gone" : "focused");
}

Result close_secondary_window(Ctx& ctx, const Args&) {
    if (ctx.shell.window_exists(SECONDARY)) {
        log::info(TARGET, "close_secondary_window");
        // The state is left to on_window_destroyed, which the destruction brings.
        if (auto destroyed = ctx.shell.destroy_window(SECONDARY); !destroyed)
            return std::unexpected(fmt::format("secondary window: {}", destroyed.error()));
        return Value(true);
    }
    auto& state = ctx.state<SecondaryWindowState>();
    CloseWithoutWindow decision;
    {
        std::lock_guard lock(state.mu_);
        if (state.held_.creating) {
            state.held_.cancel_pending = true;
            decision = CloseWithoutWindow::CancelledCreation;
        } else {
            state.held_.term.reset();
            decision = CloseWithoutWindow::ForgotStaleTerm;
        }
    }
    log::info(TARGET, "close_secondary_window without a registered window",
              {{"decision", decision == CloseWithoutWindow::CancelledCreation ? "CancelledCreation" : "ForgotStaleTerm"}});
    return Value(false);
}

void on_window_destroyed(Shell& shell, const States& states, std::string_view label) {
    if (label == MAIN) {
        // The secondary window never outlives the main one.
        if (shell.window_exists(SECONDARY)) {
            log::info(TARGET, "main window destroyed — closing the secondary window");
            if (auto destroyed = shell.destroy_window(SECONDARY); !destroyed)
                log::warn(TARGET, "destroy secondary failed", {{"error", destroyed.error()}});
        }
        return;
    }
    if (label != SECONDARY) return;
    auto* state = states.get<SecondaryWindowState>();
    if (!state) return;
    std::optional<std::string> term;
    {
        std::lock_guard lock(state->mu_);
        term = std::move(state->held_.term);
        state->held_.term.reset();
    }
    log::info(TARGET, "secondary window destroyed", {{"term", optional_text(term)}});
    if (!term) return;
    Value payload = Value::object();
    payload["term_id"] = *term;
    if (auto sent = shell.emit(CLOSED_EVENT, MAIN, common::json::compact(payload)); !sent)
        log::warn(TARGET, "emit secondary_window_closed failed", {{"error", sent.error()}});
}

} // namespace app::shell::windows
