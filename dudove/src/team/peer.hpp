#pragma once
// Messages between members of one team: who a member may write to, and the copies of every
// message and answer that land in the lead's points inbox.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"
#include "store/record.hpp"
#include "store/team.hpp"

namespace dudove::events {
class MsgOrigin;
}

namespace dudove::team::peer {

inline constexpr std::size_t COPY_MAX_CHARS = 4000;
// The relay count past which a chain of colleagues is cut.
inline constexpr std::uint8_t MAX_HOPS = 3;
// Messages a day from one member to one colleague.
inline constexpr std::uint32_t DAILY_CAP = 20;
// Messages of a log read back for one exchange.
inline constexpr std::size_t READ_BACK = 50;

struct Pair {
    store::AgentConfig lead;
    store::AgentConfig colleague;
};

// The sender's lead and the colleague named by `target` (id, then exact name): forbidden when the
// sender is in no team or the colleague is not under the same lead, invalid for the sender itself
// or its lead, conflict for a name two colleagues share.
std::expected<Pair, common::Error> resolve(const home::Home& home, const store::AgentConfig& sender,
                                           std::string_view target);

// The relay count of a message written while answering a colleague's message of count `hops`:
// one more (2 when it carries none), at most 255.
std::uint8_t next_hops(std::optional<std::uint8_t> hops);

// The inbox text of a copy: "[échange entre collègues] message à « X » :\n…" (or "réponse à"),
// the body with secrets and e-mail addresses masked and cut at 4000 characters.
std::string copy_text(std::string_view colleague_name, std::string_view text, bool reply);

// Deposits the copy in the lead's inbox; a failure is only logged.
void copy_to_lead(const home::Home& home, std::string_view lead, const store::AgentConfig& member,
                  std::string_view colleague_name, std::string_view text, bool reply, std::int64_t now_ms);

// After a member's turn started by a colleague's message: copies to the lead what the member
// answered to that message. Anything else does nothing.
void on_turn_end(const home::Home& home, const std::filesystem::path& member_dir, std::string_view member,
                 const events::MsgOrigin& origin, std::int64_t now_ms);

} // namespace dudove::team::peer
