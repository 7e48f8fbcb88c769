#include "link/extension.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace app::link::extension {

namespace embedded {
extern const std::string_view ext_manifest, ext_background, ext_content, ext_offscreen_html, ext_offscreen_js,
    ext_nav_guard, ext_frame_fallback, ext_cookie_seal, ext_cookie_sync, ext_psl, ext_blocked_sites, ext_cookie_pair, ext_pair_html, ext_pair_js;
}

namespace {

namespace fs = std::filesystem;
constexpr std::string_view TARGET = "kestrune::commands";

std::string text_of(const fs::path& p) { return common::text::utf8_lossy(p.native()); }

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !common::text::is_valid_utf8(v)) return std::nullopt;
    return fs::path(v);
}

class SystemPrograms final : public Programs {
public:
    std::expected<Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) override {
        common::process::Spec invocation;
        invocation.program = program;
        invocation.args = args;
        invocation.out = common::process::Stdio::Null;
        invocation.err = common::process::Stdio::Null;
        auto child = common::process::spawn(invocation);
        if (!child) return std::unexpected(child.error());
        const int status = child->wait();
        // The helper reports a signal as 128 + its number, as the shell does.
        if (status < 0 || status > 128) return Exit{};
        return Exit{status};
    }
};

} // namespace

std::span<const File> files() {
    static const File all[] = {
        {"manifest.json", embedded::ext_manifest},       {"background.js", embedded::ext_background},
        {"content.js", embedded::ext_content},           {"offscreen.html", embedded::ext_offscreen_html},
        {"offscreen.js", embedded::ext_offscreen_js},    {"nav-guard.js", embedded::ext_nav_guard},
        {"frame-fallback.js", embedded::ext_frame_fallback}, {"cookie-seal.js", embedded::ext_cookie_seal},
        {"cookie-sync.js", embedded::ext_cookie_sync},   {"psl.txt", embedded::ext_psl},
        {"blocked-sites.json", embedded::ext_blocked_sites}, {"cookie-pair.js", embedded::ext_cookie_pair},
        {"pair.html", embedded::ext_pair_html},          {"pair.js", embedded::ext_pair_js},
    };
    return all;
}

std::string exit_text(Exit exit) { return exit ? "Some(" + std::to_string(*exit) + ")" : "None"; }

Programs& system_programs() {
    static SystemPrograms programs;
    return programs;
}

std::expected<std::string, std::string> export_zip(Programs& programs) {
    const auto home = env_path("HOME");
    if (!home) return std::unexpected("no HOME");
    const fs::path folder = *home / ".kestrune" / "kestrune-browser-extension";
    std::error_code ec;
    fs::remove_all(folder, ec); // a missing folder is the usual case
    if (fs::create_directories(folder, ec); ec) return std::unexpected("mkdir: " + ec.message());
    for (const File& f : files()) {
        std::ofstream out(folder / f.name, std::ios::binary | std::ios::trunc);
        if (out) out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
        if (!out) return std::unexpected("write " + std::string(f.name) + ": " + std::strerror(errno ? errno : EIO));
    }
    log::info(TARGET, "extension files written", {{"files", common::log::Bare{std::to_string(files().size())}}});
    const fs::path downloads = *home / "Downloads";
    fs::create_directories(downloads, ec);
    const fs::path zip = downloads / "kestrune-browser-extension.zip";
    fs::remove(zip, ec);
    auto ran = programs.run("ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", folder.string(), zip.string()});
    if (!ran) return std::unexpected("ditto: " + ran.error());
    if (!*ran || **ran != 0) return std::unexpected("ditto failed: " + exit_text(*ran));
    log::info(TARGET, "extension zip exported", {{"zip", text_of(zip)}});
    return text_of(zip);
}

std::expected<std::string, std::string> extension_dir() {
    std::vector<fs::path> candidates;
    if (auto set = env_path("KESTRUNE_BROWSER_EXTENSION")) candidates.push_back(*set);
    if (auto home = storage::home_dir()) {
        candidates.push_back(*home / ".kestrune" / "browser" / "extension");
        // A developer's checkout of the repository in ~/kestrune.
        candidates.push_back(*home / "kestrune" / "web" / "extension");
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) {
            log::info(TARGET, "kestrune_extension_dir: found", {{"dir", text_of(c)}});
            return text_of(c);
        }
    }
    std::string tried = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) tried += (i ? ", \"" : "\"") + text_of(candidates[i]) + "\"";
    tried += "]";
    log::warn(TARGET, "kestrune_extension_dir: not found in any candidate location", {{"tried", common::log::Bare{tried}}});
    return std::unexpected("Dossier de l'extension introuvable.");
}

std::expected<void, std::string> open_chrome_extensions(Programs& programs) {
    log::info(TARGET, "open_chrome_extensions");
    auto ran = programs.run("open", {"-a", "Google Chrome", "chrome://extensions/"});
    if (!ran) return std::unexpected("open chrome://extensions: " + ran.error());
    if (!*ran || **ran != 0)
        return std::unexpected("Impossible d'ouvrir chrome://extensions (statut " + exit_text(*ran) +
                               ") — Google Chrome est-il installé ?");
    return {};
}

} // namespace app::link::extension
