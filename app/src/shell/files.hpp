#pragma once
// The front end's file commands: listing, reading, classifying and writing files, the pickers,
// the stash of dropped and pasted content, and each project's layout and open files.
#include <string>
#include <string_view>

#include "shell/bridge.hpp"

namespace app::shell::files {

// "text", "image", "video", "pdf" or "unknown", from the name alone.
std::string_view kind_of(std::string_view path);

Result file_kind(Ctx& ctx, const Args& args);

} // namespace app::shell::files
