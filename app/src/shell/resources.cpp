#include <system_error>

#include "shell/shell.hpp"

namespace app::shell {

std::optional<std::filesystem::path> Shell::resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = exe.parent_path() / "resources";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

} // namespace app::shell
