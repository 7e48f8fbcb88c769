#pragma once
// The front-end commands of the daemon link: the proxy, bot moves, the event relay, agent files
// and the skills sync. Their work is the relay layer's; these decode, run and shape the answers.
#include <expected>
#include <string>

#include "common/error.hpp"
#include "shell/bridge.hpp"

namespace app::agents {

// A window event's delivery as the relay's emitters read it: a failed send is the system's.
std::expected<void, common::Error> emitted(std::expected<void, std::string> told);

shell::Result agents_api(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_bot_move(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_bot_reconcile(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_bot_pending(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_events_start(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_events_stop(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_file_save(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_file_claim_drop(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_file_read_range(shell::Ctx& ctx, const shell::Args& args);
shell::Result agents_skills_sync(shell::Ctx& ctx, const shell::Args& args);

} // namespace app::agents
