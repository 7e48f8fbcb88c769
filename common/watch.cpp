#include "common/watch.hpp"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace common::watch {

std::optional<Folders> Folders::open() {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return std::nullopt;
    return Folders(std::move(fd));
}

bool Folders::add(const std::filesystem::path& dir) {
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return ::inotify_add_watch(fd_.get(), dir.c_str(), mask) >= 0;
}

bool Folders::changed() {
    // Events are only counted, never read apart: a full buffer is drained to the last byte.
    alignas(inotify_event) std::array<char, 4096> buf;
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
        return true;
    }
}

bool Folders::pending() const {
    int waiting = 0;
    return ::ioctl(fd_.get(), FIONREAD, &waiting) != 0 || waiting > 0;
}

} // namespace common::watch
