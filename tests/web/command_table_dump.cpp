// Prints the app's command table as JSON for the page's typed client to be checked against:
// [{"name": …, "args": [{"key": …, "kind": …, "optional": …}, …]}, …], the injected states left out.
// With --codes, the machine codes an error may begin with instead: ["SESSION_DEAD", …]; with
// --records, the records the page reads as the core writes them, each from its default value:
// {"AccountView": {"id": "", …}, …}.
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core.hpp"
#include "base/machine_codes.hpp"
#include "accounts/accounts_rotation.hpp"
#include "accounts/usage.hpp"
#include "accounts/usage_stats.hpp"
#include "automation/schedules.hpp"
#include "automation/skills.hpp"
#include "automation/variables.hpp"
#include "automation/workflows.hpp"
#include "base/config.hpp"
#include "base/state.hpp"
#include "chat/conversations.hpp"
#include "chat/session_state.hpp"
#include "chat/session_tasks.hpp"
#include "engines/codex_commands.hpp"
#include "engines/codex_models.hpp"
#include "engines/codex_quota.hpp"
#include "engines/events.hpp"
#include "install/plans.hpp"
#include "link/machines.hpp"
#include "sessions/conversations.hpp"
#include "sessions/dictation.hpp"
#include "sessions/tabs.hpp"
#include "sessions/transcript_titles.hpp"
#include "shell/notifications.hpp"

namespace {

namespace arg = app::shell::arg;

// A row's own check (a record of a fixed shape, a range) reads as "shape": its key and presence
// are what the page declares.
std::string_view kind_of(app::shell::Check check) {
    // The checks are compared by identity, not by what they accept: a row whose own function does
    // the same test as is_text still reads as "shape". A new shared check needs a line here to get
    // a name of its own. The views returned point to string literals, so they stay valid for the
    // whole run.
    if (check == arg::is_text) return "text";
    if (check == arg::is_bool) return "bool";
    if (check == arg::is_u64) return "u64";
    if (check == arg::is_u32) return "u32";
    if (check == arg::is_u16) return "u16";
    if (check == arg::is_any) return "any";
    if (check == arg::is_texts) return "texts";
    if (check == arg::is_object) return "object";
    return "shape";
}

} // namespace

// Writes one JSON document to standard output and returns 0. Only the first argument chooses the
// mode: with none, or with one that matches neither flag, the command table is printed, and later
// arguments are ignored.
int main(int argc, char** argv) {
    // The count is tested first because argv[1] is null when no argument is given. The string_view
    // makes == compare the text and not the two pointers.
    if (argc > 1 && std::string_view(argv[1]) == "--codes") {
        // Made an array explicitly, so an empty list would print as [] and not as null.
        nlohmann::ordered_json codes = nlohmann::ordered_json::array();
        for (const auto code : app::codes::ALL) codes.push_back(code);
        std::puts(codes.dump().c_str());
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--records") {
        // The JSON library turns a braced list into an object only when each entry is a pair that
        // begins with a string; one entry of another form would make the whole an array of arrays.
        // The ordered type prints the records in the order listed here, so a new one appears where
        // it is added. Each value comes from a default-constructed record, so the output depends
        // on no stored data.
        const nlohmann::ordered_json records = {
        {"AutoTitle", app::sessions::titles::to_json(app::sessions::titles::AutoTitle{})},
        {"ClaudeActivity", app::usage::to_json(app::usage::ClaudeActivity{})},
        {"ClaudeSubscription", app::usage::to_json(app::usage::ClaudeSubscription{})},
        {"ClaudeUsage", app::usage::to_json(app::usage::ClaudeUsage{})},
        {"ClaudeUsageLimits", app::usage::to_json(app::usage::ClaudeUsageLimits{})},
        {"CodexEngineInfo", app::engines::to_json(app::engines::CodexEngineInfo{})},
        {"CodexModel", app::engines::to_json(app::engines::CodexModel{})},
        {"CodexQuotaSnapshot", app::engines::to_json(app::engines::CodexQuotaSnapshot{})},
        {"ConversationEntry", app::sessions::conversations::to_json(app::sessions::conversations::ConversationEntry{})},
        {"EngineAvailability", app::engines::to_json(app::engines::EngineAvailability{})},
        {"EngineHistoryRecord", app::engines::to_json(app::engines::EngineHistoryRecord{})},
        {"GlobalConfig", app::config::to_json(app::config::GlobalConfig{})},
        {"Machine", app::link::machines::to_json(app::link::machines::Machine{})},
        {"Notification", app::shell::notifications::to_json(app::shell::notifications::Notification{})},
        {"PersistedSession", app::sessions::tabs::to_json(app::sessions::tabs::PersistedSession{})},
        {"Project", app::state::to_json(app::state::Project{})},
        {"ProjectsFile", app::state::to_json(app::state::ProjectsFile{})},
        {"QuotaSnapshot", app::session_state::to_json(app::session_state::QuotaSnapshot{})},
        {"RateWindow", app::engines::to_json(app::engines::RateWindow{})},
        {"ResumableSession", app::chat::conversations::to_json(app::chat::conversations::ResumableSession{})},
        {"RotationView", app::accounts_rotation::to_json(app::accounts_rotation::RotationView{})},
        {"RunView", app::install::plans::RunView{}.to_json()},
        {"Schedule", app::automation::schedules::to_json(app::automation::schedules::Schedule{})},
        {"SessionSnapshotEntry", app::session_state::to_json(app::session_state::SessionSnapshotEntry{})},
        {"SessionTasksEvent", app::session_state::to_json(app::session_state::SessionTasksEvent{})},
        {"SkillInfo", app::automation::skills::to_json(app::automation::skills::SkillInfo{})},
        {"TaskSnapshot", app::session_tasks::to_json(app::session_tasks::TaskSnapshot{})},
        {"TranscribeResult", app::sessions::dictation::to_json(app::sessions::dictation::TranscribeResult{})},
        {"UsageBucket", app::usage::to_json(app::usage::UsageBucket{})},
        {"Variable", app::automation::variables::to_json(app::automation::variables::Variable{})},
        {"Workflow", app::automation::workflows::to_json(app::automation::workflows::Workflow{})},
        {"WorkflowRun", app::automation::workflows::to_json(app::automation::workflows::WorkflowRun{})},
        {"SeenUsage", app::accounts_rotation::to_json(app::accounts_rotation::SeenUsage{})},
        };
        // An indent of one space puts each member on its own line. Text outside ASCII is written
        // as it is, and bytes that are not valid UTF-8 become the replacement character, where the
        // default handling would throw.
        std::puts(records.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        return 0;
    }
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : app::table()) {
        // A fresh array for each command. One that takes no arguments, or injected states alone,
        // still gets "args": [], so a reader can loop over it without testing for null.
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& a : row.args) {
            if (a.state) continue;
            // Three pairs that begin with strings make one object. An argument "id" checked by
            // is_text and not optional becomes {"key": "id", "kind": "text", "optional": false}.
            args.push_back({{"key", a.key}, {"kind", kind_of(a.check)}, {"optional", a.optional}});
        }
        // Since rows is an array, the two pairs are added as one object; on an object, push_back
        // could read a two-item list as a key and its value. The arguments can be moved out
        // because the next pass builds its own.
        rows.push_back({{"name", row.name}, {"args", std::move(args)}});
    }
    // Commands come out in table order, with their arguments in declared order, so the output
    // changes only when the table does.
    std::puts(rows.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    return 0;
}
