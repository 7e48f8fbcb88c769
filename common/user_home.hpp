#pragma once
// The user's home folder, as every program of the system finds it.
#include <filesystem>
#include <optional>

namespace common::user_home {

// HOME when set and not empty, else the folder of the user's account record; none when neither
// names one.
std::optional<std::filesystem::path> home_dir();

} // namespace common::user_home
