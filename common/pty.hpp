#pragma once
// A fresh pseudo-terminal for programs that only behave as they do for a person at a terminal (the
// daemon's login commands, the app's terminals): open the pair, start a prepared command on its
// slave side as the controlling terminal of a new session, and strip terminal control sequences
// from what it prints.
#include <expected>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/process.hpp"

namespace common::pty {

// The daemon's logins: wide enough that a long sign-in link is printed on one line.
inline constexpr unsigned short ROWS = 50;
inline constexpr unsigned short COLS = 2000;

struct Pair {
    common::UniqueFd master;
    common::UniqueFd slave;
};

struct Spawned {
    common::process::Child child; // leads its own session and process group
    common::UniqueFd master;      // the caller's: read the output, write the input, close to hang up
};

std::expected<Pair, std::string> open_pair();
// Uses the command's program, arguments, folder and environment; its standard streams become the
// terminal.
std::expected<Spawned, std::string> spawn(common::process::Spec command);
// Without carriage returns and terminal control sequences.
std::string strip_ansi(std::string_view text);
// "{label} : {description of errno}"
std::string os_err(std::string_view label);

} // namespace common::pty
