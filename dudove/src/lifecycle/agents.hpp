#pragma once
// An agent's life beyond its record: creation, the owner's team links (lead flag, membership) and
// deletion. Each step keeps the runners, the bots, the scheduler, the one-shot passes, the browser
// and the search index in step with the store. Refusals are errors of a kind; the API turns them
// into replies.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/store.hpp"

namespace dudove::runner {
struct Ctx;
struct Runners;
} // namespace dudove::runner
namespace dudove::telegram {
class Gateway;
} // namespace dudove::telegram
namespace dudove::scheduler {
class Scheduler;
} // namespace dudove::scheduler

namespace dudove::lifecycle {

using common::Error;

inline constexpr std::size_t NAME_MAX_CHARS = 80;

// The daemon's parts an agent's life touches; the context gives the home, the bus, the search
// index, the browser and the clock.
struct Services {
    const std::shared_ptr<runner::Ctx>& ctx;
    runner::Runners& runners;
    telegram::Gateway& gateway;
    scheduler::Scheduler& scheduler;
};

// A new agent as asked for: a name, model or soul that was not a text is none.
struct AgentRequest {
    std::optional<std::string> name;
    std::string role;
    std::optional<std::string> model;
    std::optional<std::string> soul;
};

// Checks the name, model and soul, creates the record and its folder, and purges what the search
// index still holds of an earlier agent of the same id. No runner is started.
std::expected<store::AgentConfig, Error> create_agent(const Services& s, const AgentRequest& request);
// `create_agent`, then the agent's runner started and filed.
std::expected<store::AgentConfig, Error> add_agent(const Services& s, const AgentRequest& request);

struct Deleted {
    std::filesystem::path trashed;              // where the agent's folder went
    std::optional<std::string> telegram_error; // the bot's token could not be removed
};

// Unlinks the agent's team, stops its runner, bot and passes, moves its folder to the trash and
// cleans the browser and the index. Nothing is stopped for a folder that could not be trashed.
std::expected<Deleted, Error> delete_agent(const Services& s, std::string_view id);

// What an owner's change of the lead flag did: the brief laid down by a promotion, the members
// unlinked by a demotion.
struct LeadChange {
    std::optional<std::string> brief;
    std::size_t unlinked = 0;
};
// Promotes (`lead` true) or demotes the agent; the Chief, the Roduzad, an unchanged flag and a
// member of a team are refused.
std::expected<LeadChange, Error> set_lead(const Services& s, std::string_view id, bool lead);
// A new agent made a lead at once, its domain as its role, with its brief and its runner. A
// refusal after the creation leaves an ordinary agent without runner.
struct NewLead {
    std::string id;
    std::optional<std::string> brief;
};
std::expected<NewLead, Error> create_lead(const Services& s, const AgentRequest& request);
// Clears the lead flag, its brief and its members' links; how many members were unlinked.
std::expected<std::size_t, Error> demote_lead(const Services& s, std::string_view lead);

// Links the agent to the lead's team, or takes it out of its team; the new link.
std::expected<std::optional<std::string>, Error> link_team(const Services& s, std::string_view id,
                                                           const std::optional<std::string>& lead);

// Asks the runners of these agents to restart at rest on their new team.
void team_changed(const Services& s, std::span<const std::string> agents);
// "agent_changed" for the agent on the bus.
void emit_agent_changed(const Services& s, const std::string& id);

} // namespace dudove::lifecycle
