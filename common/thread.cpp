#include "common/thread.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "common/log.hpp"

namespace common {

void set_thread_name(std::string_view name) {
    std::size_t n = name.size() < 15 ? name.size() : 15;
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string os_name(name.substr(0, n));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

bool run_guarded(std::string_view name, const std::function<void()>& tick) {
    try {
        tick();
        return true;
    } catch (const std::exception& e) {
        log::error("exception dans un fil", {{"thread", name}, {"error", e.what()}});
    } catch (...) {
        log::error("exception dans un fil", {{"thread", name}, {"error", "inconnue"}});
    }
    return false;
}

std::expected<std::thread, std::string> spawn_named(std::string name, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), body = std::move(body)] {
            set_thread_name(name);
            run_guarded(name, body);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

} // namespace common
