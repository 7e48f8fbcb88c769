#pragma once
// Where an agent's words reach the owner outside the app. The Telegram gateway is the one channel
// today; the proactive points and the scheduler's results go through this interface so that they
// sit below the gateway and never see its bots.
#include <string_view>

#include "tasks/task.hpp"

namespace dudove::tasks {

class OwnerChannel {
public:
    virtual ~OwnerChannel() = default;

    // Each returns whether something was queued; a text that finds no chat is kept in the
    // agent's conversation instead. Both texts are Markdown.
    virtual bool deliver_owner(std::string_view agent, std::string_view md) = 0;
    virtual bool deliver_background(std::string_view agent, Deliver deliver, std::string_view md) = 0;

protected:
    OwnerChannel() = default;
    OwnerChannel(const OwnerChannel&) = default;
    OwnerChannel& operator=(const OwnerChannel&) = default;
};

} // namespace dudove::tasks
