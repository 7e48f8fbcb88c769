#pragma once
// A non-reentrant mutex that knows its holder: a try by the thread that already holds it answers
// false instead of being undefined behaviour, and `held_by_me` lets an edit detect that it would
// deadlock on its own lock.
#include <atomic>
#include <mutex>
#include <thread>

namespace common {

class OwnedMutex {
public:
    void lock() {
        mu_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
    }
    bool try_lock() {
        if (held_by_me()) return false;
        if (!mu_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_release);
        return true;
    }
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_release);
        mu_.unlock();
    }
    bool held_by_me() const {
        return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

private:
    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
};

} // namespace common
