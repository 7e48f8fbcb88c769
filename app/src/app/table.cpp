#include <vector>

#include "app/core.hpp"
#include "shell/files.hpp"

namespace app {

using shell::Runs;
namespace arg = shell::arg;

std::span<const shell::Command> table() {
    static const std::vector<shell::Command> rows{
        {"file_kind", Runs::handler, {arg::text("path")}, shell::files::file_kind},
    };
    return rows;
}

} // namespace app
