/*
 * Answers the window's two trust commands. Both first turn the given path into a canonical folder,
 * so a symlink or a relative spelling is handed on as the folder it leads to. The setter then
 * stores the decision, and both end by reading the standing afresh, so the reply shows what holds
 * now and not what was asked for.
 */
#include "workspace/trust.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "base/project_trust.hpp"
#include "common/text.hpp"

namespace app::workspace::trust {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, common::Error> folder_of(const shell::Args& args) {
    const std::string& path = args.text("path");
    std::error_code ec;
    fs::path canonical = path.empty() ? fs::path() : fs::canonical(fs::path(path), ec);
    // The empty path is tested by itself: canonical is not called for it, so ec stays clear. An
    // existing path that is no folder gets the same not-found error.
    if (path.empty() || ec || !fs::is_directory(canonical, ec)) return std::unexpected(common::Error::not_found(fmt::format("no such folder: {}", path)));
    return canonical;
}

shell::Value answer(const fs::path& folder) {
    const auto now = project_trust::standing(folder);
    shell::Value out = shell::Value::object();
    out["path"] = common::text::utf8_lossy(folder.native());
    out["trusted"] = now.trusted;
    out["root"] = now.trusted ? shell::Value(common::text::utf8_lossy(folder.native())) : shell::Value(nullptr);
    out["changed"] = now.changed;
    out["preview"] = project_trust::preview(folder);
    return out;
}

} // namespace

shell::Outcome project_trust(shell::Ctx&, const shell::Args& args) {
    auto folder = folder_of(args);
    if (!folder) return std::unexpected(folder.error());
    return answer(*folder);
}

shell::Outcome set_project_trust(shell::Ctx&, const shell::Args& args) {
    auto folder = folder_of(args);
    if (!folder) return std::unexpected(folder.error());
    // A call without the flag counts as false: it takes the trust back and cannot grant it by
    // omission.
    const bool trusted = args.opt_flag("trusted").value_or(false);
    // The owner trusts what the window showed: another content now is refused, to be looked at again.
    if (auto set = project_trust::set_trusted(*folder, trusted, args.opt_text("fingerprint")); !set)
        return std::unexpected(std::move(set.error()));
    return answer(*folder);
}

} // namespace app::workspace::trust
