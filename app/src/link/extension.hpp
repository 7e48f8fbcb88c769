#pragma once
// The browser extension's files, carried in the executable byte for byte as they lie in
// web/extension, and the three owner commands that write them out, find an unpacked copy on disk
// and open Chrome's extensions page. `ditto` and `open` are macOS programs: they are reached
// through `Programs`, and on Linux through whatever PATH holds.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::link::extension {

struct File {
    std::string_view name;
    std::string_view text;
};
// The fourteen files, in the order they are written.
std::span<const File> files();

// How a program ended: its exit code, or none when a signal ended it.
using Exit = std::optional<int>;
// "Some(code)" or "None".
std::string exit_text(Exit exit);

class Programs {
public:
    virtual ~Programs() = default;
    // Runs the program and waits for it; the cause when it cannot be started.
    virtual std::expected<Exit, std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
};
// The programs found on PATH.
Programs& system_programs();

// The zip's path: ~/.kestrune/kestrune-browser-extension written afresh, packed by ditto into
// ~/Downloads/kestrune-browser-extension.zip.
std::expected<std::string, std::string> export_zip(Programs& programs);
// The first candidate folder that exists: $KESTRUNE_BROWSER_EXTENSION, ~/.kestrune/browser/extension,
// ~/kestrune/web/extension.
std::expected<std::string, std::string> extension_dir();
std::expected<void, std::string> open_chrome_extensions(Programs& programs);

} // namespace app::link::extension
