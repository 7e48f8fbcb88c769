#pragma once
// What a chat's Bash command reaches, read as the daemon reads an agent's: the paths its words
// spell, each taken where the kernel takes it (a link by its target, a ".." after the links before
// it), and the trees its recursive readers walk. A chat's own places are its folder and the
// system's programs and libraries; what leaves them is the owner's call, named on the card.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/project_trust.hpp"

namespace app::command_reach {

namespace fs = std::filesystem;

struct Verdict {
    // What leaves the chat's own places, as the card says it; none when nothing does.
    std::optional<std::string> reach;
    // Why the command is not a plain read (it writes, runs code, or could not be read whole);
    // none when it only reads and prints.
    std::optional<std::string> not_plain;
};

// `folder`: the chat's folder, canonical. `links`: the links out of it its kept walk found, none
// while that walk runs (a recursive reader then counts as reaching out).
Verdict judge(std::string_view command, const fs::path& folder, const std::optional<fs::path>& home,
              const std::optional<project_trust::LinksOut>& links);

} // namespace app::command_reach
