#include "workspace/trust.hpp"

#include <fmt/format.h>

#include "base/project_trust.hpp"
#include "common/text.hpp"

namespace app::workspace::trust {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> folder_of(const shell::Args& args) {
    const std::string& path = args.text("path");
    std::error_code ec;
    fs::path canonical = path.empty() ? fs::path() : fs::canonical(fs::path(path), ec);
    if (path.empty() || ec || !fs::is_directory(canonical, ec)) return std::unexpected(fmt::format("no such folder: {}", path));
    return canonical;
}

shell::Value answer(const fs::path& folder) {
    const auto root = project_trust::trusted_root(folder);
    shell::Value out = shell::Value::object();
    out["path"] = common::text::utf8_lossy(folder.native());
    out["trusted"] = root.has_value();
    out["root"] = root ? shell::Value(common::text::utf8_lossy(root->native())) : shell::Value(nullptr);
    out["preview"] = project_trust::preview(folder);
    return out;
}

} // namespace

shell::Result project_trust(shell::Ctx&, const shell::Args& args) {
    auto folder = folder_of(args);
    if (!folder) return std::unexpected(folder.error());
    return answer(*folder);
}

shell::Result set_project_trust(shell::Ctx&, const shell::Args& args) {
    auto folder = folder_of(args);
    if (!folder) return std::unexpected(folder.error());
    const bool trusted = args.opt_flag("trusted").value_or(false);
    // Taking it back acts on the trusted folder that holds this one, so the answer really changes.
    const fs::path target = trusted ? *folder : project_trust::trusted_root(*folder).value_or(*folder);
    if (auto set = project_trust::set_trusted(target, trusted); !set) return std::unexpected(set.error().text);
    return answer(*folder);
}

} // namespace app::workspace::trust
