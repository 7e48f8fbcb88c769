#pragma once
// Waking the Chief for its mail: at least 2 minutes apart, at most 6 an hour and 20 a day, only
// when it is idle and mail waits. Requests gathered meanwhile are served by the next wake-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/home.hpp"

namespace dudove::chief::wake {

inline constexpr std::string_view HISTORY_FILE = "chief-wakes.json";
inline constexpr std::size_t PENDING_MAX = 6;

// A sender's label made harmless to show: white space as single spaces, only letters, digits,
// spaces, "-", "." and "_", at most 40 characters, trimmed; "?" when nothing is left.
std::string clean_from(std::string_view text);

struct Outcome {
    enum class Kind { Nothing, Dropped, Wait, Capped, Woken };
    Kind kind = Kind::Nothing;
    std::string why;     // Wait and Capped
    std::string text;    // Woken: what the Chief is sent
    std::string senders; // Woken: the labels joined by ", "
};

// The daemon's wake state, empty at start; its owner guards it with a mutex.
struct Wake {
    std::optional<std::int64_t> last; // this run's last wake-up
    std::vector<std::string> pending; // cleaned labels, arrival order, no duplicates
    bool told = false;                // a cap refusal was reported since the last wake-up

    void ask(std::string_view from);
    Outcome take(std::int64_t now_ms, bool has_mail, bool idle, const std::vector<std::int64_t>& history);
};

// The wake-ups of the last 24 hours. A file that does not read counts as none; one that reads but
// is not a list of integers counts as 20 wake-ups now, so the caps hold until it is repaired.
std::vector<std::int64_t> load_history(const home::Home& home, std::int64_t now_ms);
// Written compact and private; a failure is only logged.
void save_history(const home::Home& home, const std::vector<std::int64_t>& history);

} // namespace dudove::chief::wake
