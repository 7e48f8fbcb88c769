#include "browser_relay/extension.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/file.hpp"
#include "browser_relay/zip.hpp"
#include "common/text.hpp"

namespace app::link::extension {

using common::Error;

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

std::expected<std::string, common::Error> export_zip(Programs& programs, Platform platform) {
    const auto home = env_path("HOME");
    if (!home) return std::unexpected(Error::not_found("no HOME"));
    const fs::path folder = *home / ".kestrune" / "kestrune-browser-extension";
    std::error_code ec;
    fs::remove_all(folder, ec); // a missing folder is the usual case
    if (fs::create_directories(folder, ec); ec) return std::unexpected(Error::io("mkdir: " + ec.message()));
    for (const File& f : files()) {
        std::ofstream out(folder / f.name, std::ios::binary | std::ios::trunc);
        if (out) out.write(f.text.data(), static_cast<std::streamsize>(f.text.size()));
        if (!out) return std::unexpected(Error::io("write " + std::string(f.name) + ": " + std::strerror(errno ? errno : EIO)));
    }
    log::info(TARGET, "extension files written", {{"files", common::log::Bare{std::to_string(files().size())}}});
    const fs::path downloads = *home / "Downloads";
    fs::create_directories(downloads, ec);
    const fs::path zip = downloads / "kestrune-browser-extension.zip";
    fs::remove(zip, ec);
    if (platform == Platform::MacOs) {
        auto ran = programs.run("ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", folder.string(), zip.string()});
        if (!ran) return std::unexpected(Error::io("ditto: " + ran.error()));
        if (!*ran || **ran != 0) return std::unexpected(Error::io("ditto failed: " + desktop::exit_text(*ran)));
    } else {
        // The same archive as ditto's, from the bytes just written: no packer to install.
        std::vector<zip::Entry> entries;
        for (const File& f : files()) entries.push_back({f.name, f.text});
        auto bytes = zip::store(folder.filename().native(), entries, std::time(nullptr));
        if (!bytes) return std::unexpected(Error{bytes.error().kind, "zip: " + bytes.error().text});
        if (auto written = common::file::write_atomic(zip, *bytes, {.mode = 0644, .mode_before_umask = true}); !written)
            return std::unexpected(Error::io("zip: " + common::file::message(written.error())));
    }
    log::info(TARGET, "extension zip exported", {{"zip", text_of(zip)}});
    return text_of(zip);
}

std::expected<std::string, common::Error> extension_dir() {
    std::vector<fs::path> candidates;
    if (auto set = env_path("KESTRUNE_BROWSER_EXTENSION")) candidates.push_back(*set);
    if (auto home = storage::home_dir()) {
        candidates.push_back(*home / ".kestrune" / "browser" / "extension");
        // What "Export the extension" just wrote: the owner loads it unpacked from there.
        candidates.push_back(*home / ".kestrune" / "kestrune-browser-extension");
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
    return std::unexpected(Error::not_found("Dossier de l'extension introuvable."));
}

std::expected<void, common::Error> open_chrome_extensions(Programs& programs, Platform platform) {
    log::info(TARGET, "open_chrome_extensions");
    // No desktop opener knows chrome: addresses; Chrome itself opens its own pages.
    auto ran = platform == Platform::MacOs ? programs.run("open", {"-a", "Google Chrome", "chrome://extensions/"})
                                           : programs.launch("google-chrome", {"chrome://extensions/"});
    if (!ran) return std::unexpected(Error::io("open chrome://extensions: " + ran.error()));
    if (!*ran || **ran != 0)
        return std::unexpected(Error::upstream("Impossible d'ouvrir chrome://extensions (statut " + desktop::exit_text(*ran) +
                                               ") — Google Chrome est-il installé ?"));
    return {};
}

} // namespace app::link::extension
