/*
 * Plays the window shell in memory: what the core sends is appended to public vectors, and the
 * answers a test wants are set in public fields beforehand. Windows exist only as labels in one
 * set, which build_window adds to, destroy_window takes from and focus_window looks in. One mutex
 * covers these records and the set, since commands and watchers may call in while a test is
 * looking. A test that reads them while such calls can still arrive has to take the mutex itself.
 */
#pragma once
// A shell that records what the core asks of it, for the shell layer's tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace app_test {

class FakeShell : public app::shell::Shell {
public:
    struct Emitted {
        std::string event, to, payload;
        bool operator==(const Emitted&) const = default;
    };

    std::expected<void, std::string> prepare() override { return {}; }
    int run(app::shell::Host&) override { return 0; }
    std::expected<void, std::string> emit(std::string_view event, std::string_view to, std::string payload) override {
        std::lock_guard lock(mu);
        emitted.push_back({std::string(event), std::string(to), std::move(payload)});
        return {};
    }
    std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mu);
        notified.emplace_back(std::string(title) + "|" + std::string(body));
        return {};
    }
    bool window_exists(std::string_view label) override {
        std::lock_guard lock(mu);
        return windows.contains(std::string(label));
    }
    std::expected<void, std::string> build_window(const app::shell::WindowSpec& wanted) override {
        {
            std::lock_guard lock(mu);
            built.push_back(wanted);
        }
        // Sleeps with the mutex free, so that other calls can look at the windows during a slow
        // build. By now the spec is in built, but its label is not yet in windows.
        std::this_thread::sleep_for(build_delay);
        std::lock_guard lock(mu);
        // A failed build keeps its entry in built and adds no label.
        if (!build_failure.empty()) return std::unexpected(build_failure);
        windows.insert(wanted.label);
        return {};
    }
    std::expected<void, std::string> focus_window(std::string_view label) override {
        // window_exists takes the mutex, which is not recursive, so this method must not hold it
        // here.
        if (!window_exists(label)) return std::unexpected(std::string("no such window"));
        return {};
    }
    std::expected<void, std::string> destroy_window(std::string_view label) override {
        std::lock_guard lock(mu);
        if (!windows.erase(std::string(label))) return std::unexpected(std::string("no such window"));
        destroyed.emplace_back(label);
        return {};
    }
    std::expected<std::optional<std::vector<std::string>>, std::string> pick(app::shell::Pick) override {
        // The error wins over picked when both are set.
        if (pick_error) return std::unexpected(*pick_error);
        return picked;
    }
    std::expected<void, std::string> register_shortcut(std::string_view) override { return {}; }
    std::expected<bool, std::string> hold_activity(std::uint64_t, std::string_view) override { return false; }

    std::mutex mu;
    std::vector<Emitted> emitted;
    std::vector<std::string> notified;
    std::set<std::string> windows{"main"};
    std::vector<app::shell::WindowSpec> built;
    std::vector<std::string> destroyed;
    std::chrono::milliseconds build_delay{0};
    std::string build_failure;
    std::optional<std::vector<std::string>> picked;
    std::optional<std::string> pick_error;
};

} // namespace app_test
