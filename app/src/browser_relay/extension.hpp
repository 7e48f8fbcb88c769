#pragma once
// The browser extension's files, carried in the executable byte for byte as they lie in
// web/extension, and the three owner commands that write them out, find an unpacked copy on disk
// and open Chrome's extensions page. macOS packs with `ditto` and opens with `open`; Linux writes
// the zip itself and opens the page with Google Chrome's launcher.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/desktop.hpp"
#include "common/error.hpp"

namespace app::browser_relay::extension {

struct File {
    std::string_view name;
    std::string_view text;
};
// The fourteen files, in the order they are written.
std::span<const File> files();

using desktop::Exit;
using desktop::Platform;
using desktop::Programs;

// The zip's path: ~/.kestrune/kestrune-browser-extension written afresh, packed into
// ~/Downloads/kestrune-browser-extension.zip with every entry under the folder's name.
// not_found without HOME, io when a file, the folder or the archive cannot be made.
std::expected<std::string, common::Error> export_zip(Programs& programs, Platform platform = common::platform::HOST);
// The first candidate folder that exists: $KESTRUNE_BROWSER_EXTENSION, ~/.kestrune/browser/extension,
// ~/kestrune/web/extension; not_found when none does.
std::expected<std::string, common::Error> extension_dir();
// io when the opener cannot start, upstream when it answers a failure.
std::expected<void, common::Error> open_chrome_extensions(Programs& programs, Platform platform = common::platform::HOST);

} // namespace app::browser_relay::extension
