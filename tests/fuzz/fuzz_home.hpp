#pragma once
// A private HOME for a fuzz target's whole run, removed at exit, and no program to find on PATH:
// nothing a target reaches may start a real claude or touch the user's own files.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/spdlog.h>

namespace test_support {

inline const std::filesystem::path& fuzz_home(const char* name) {
    static const std::filesystem::path root = [name] {
        spdlog::set_level(spdlog::level::off);
        std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        ::setenv("HOME", tmpl.c_str(), 1);
        ::setenv("PATH", (tmpl + "/bin").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(::getenv("HOME"), ec);
        });
        return std::filesystem::path(tmpl);
    }();
    return root;
}

} // namespace test_support
