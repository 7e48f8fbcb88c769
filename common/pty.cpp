#include "common/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace common::pty {

std::string os_err(std::string_view label) { return fmt::format("{} : {}", label, common::errno_text(errno)); }

std::expected<Pair, std::string> open_pair() {
    Pair pair;
    pair.master.reset(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.master) return std::unexpected(fmt::format("/dev/ptmx : {}", common::errno_text(errno)));
    if (::grantpt(pair.master.get()) != 0) return std::unexpected(os_err("grantpt"));
    if (::unlockpt(pair.master.get()) != 0) return std::unexpected(os_err("unlockpt"));

    char name[128] = {};
#ifdef __APPLE__
    if (::ioctl(pair.master.get(), TIOCPTYGNAME, name) != 0) return std::unexpected(os_err("nom du terminal esclave"));
#else
    if (int rc = ::ptsname_r(pair.master.get(), name, sizeof name); rc != 0) {
        errno = rc;
        return std::unexpected(os_err("nom du terminal esclave"));
    }
#endif
    std::string path = common::text::utf8_lossy(std::string_view(name, ::strnlen(name, sizeof name)));
    if (path.size() <= 4 || !path.starts_with("/dev/"))
        return std::unexpected(fmt::format("nom du terminal esclave inattendu : {}", path));

    pair.slave.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.slave) return std::unexpected(fmt::format("terminal esclave : {}", common::errno_text(errno)));

    winsize size{};
    size.ws_row = ROWS;
    size.ws_col = COLS;
    if (::ioctl(pair.master.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(os_err("taille du terminal"));
    common::log::debug("pseudo-terminal ouvert (CLOEXEC)");
    return pair;
}

std::expected<Spawned, std::string> spawn(common::process::Spec command) {
    auto pair = open_pair();
    if (!pair) return std::unexpected(pair.error());
    // The process helper duplicates the slave onto 0, 1 and 2 in the child, starts a new session
    // and makes it the controlling terminal.
    command.controlling_tty = pair->slave.get();
    auto child = common::process::spawn(command);
    if (!child) return std::unexpected(fmt::format("lancement dans le terminal : {}", child.error()));
    pair->slave.reset();
    return Spawned{std::move(*child), std::move(pair->master)};
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c != '\x1b') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= n) break; // a lone ESC at the end
        char kind = text[i + 1];
        i += 2;
        if (kind == ']') {
            // Operating-system command: up to BEL or ESC \ (inclusive), else to the end.
            while (i < n) {
                if (text[i] == '\x07') {
                    ++i;
                    break;
                }
                if (text[i] == '\x1b' && i + 1 < n && text[i + 1] == '\\') {
                    i += 2;
                    break;
                }
                ++i;
            }
        } else if (kind == '[') {
            while (i < n) {
                unsigned char b = static_cast<unsigned char>(text[i++]);
                if (b >= 0x40 && b <= 0x7E) break;
            }
        } else {
            // ESC and one character: a multi-byte one goes whole.
            if (static_cast<unsigned char>(kind) >= 0xC0)
                for (int k = 0; k < 3 && i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) ++i;
        }
    }
    return out;
}

} // namespace common::pty
