#pragma once
// The shell-line scanner the daemon's judges read lines with: the one the app shares.
#include "common/bash_scan.hpp"

namespace dudove {
namespace bash_scan = common::bash_scan;
} // namespace dudove
