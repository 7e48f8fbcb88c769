#include "common/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/thread.hpp"

namespace common::watch {

namespace {

// Instances without a watch, kept for the next `open` and closed by the process's exit.
struct Spare {
    std::mutex mu;
    std::vector<UniqueFd> fds;
};

Spare& spare() {
    static auto* kept = new Spare; // never destroyed: a static's destructor would close them at the exit
    return *kept;
}

// What the last owner's watches left in the queue (their removal notices among them).
void drain(int fd) {
    alignas(inotify_event) std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;
    }
}

} // namespace

std::optional<Folders> Folders::open() {
    {
        std::lock_guard lock(spare().mu);
        if (!spare().fds.empty()) {
            UniqueFd fd = std::move(spare().fds.back());
            spare().fds.pop_back();
            drain(fd.get());
            return Folders(std::move(fd));
        }
    }
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return std::nullopt;
    return Folders(std::move(fd));
}

Folders::~Folders() { put_away(); }

Folders& Folders::operator=(Folders&& other) noexcept {
    if (this == &other) return *this;
    put_away();
    fd_ = std::move(other.fd_);
    watches_ = std::move(other.watches_);
    return *this;
}

void Folders::put_away() {
    if (!fd_) return;
    for (const int wd : watches_) ::inotify_rm_watch(fd_.get(), wd);
    watches_.clear();
    std::lock_guard lock(spare().mu);
    spare().fds.push_back(std::move(fd_));
}

bool Folders::add(const std::filesystem::path& dir) {
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
    if (wd < 0) return false;
    // The same folder twice is the same watch.
    if (std::ranges::find(watches_, wd) == watches_.end()) watches_.push_back(wd);
    return true;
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

namespace {

constexpr std::chrono::milliseconds RESCAN{60'000};

struct Wake {
    int fd;
    void operator()() const {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

} // namespace

bool Folders::wait(const std::stop_token& stop, std::chrono::milliseconds limit) const {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback<Wake> on_stop(stop, Wake{wake.get()});
    std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
    const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(limit.count(), INT_MAX));
    const int n = ::poll(fds.data(), wake ? 2 : 1, ms);
    if (stop.stop_requested()) return false;
    // A failed poll cannot tell: it says "changed", as `changed` does.
    return n != 0 && (n < 0 || (fds[0].revents & POLLIN) != 0);
}

FolderWaiter::FolderWaiter(std::filesystem::path dir, std::chrono::milliseconds fallback)
    : dir_(std::move(dir)), fallback_(fallback), watch_(Folders::open()) {
    if (watch_) watch_->add(dir_);
}

bool FolderWaiter::wait(const std::stop_token& stop) {
    // Added again each time: a folder removed and made anew is the new one's watch.
    if (!watch_ || !watch_->add(dir_)) {
        if (watch_) (void)watch_->changed();
        return wait_unless_stopped(stop, fallback_);
    }
    (void)watch_->wait(stop, RESCAN);
    (void)watch_->changed();
    return !stop.stop_requested();
}

} // namespace common::watch
