#pragma once
// The processes below one, by the parent links of /proc: what a test checks is gone with its
// parent, or ends itself after killing that parent outright.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.hpp"

namespace test_support {

// Every process below `root` now, with its command line (arguments joined by spaces).
inline std::map<pid_t, std::string> descendants(pid_t root) {
    namespace fs = std::filesystem;
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(it->path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        children.emplace(std::stoi(stat.substr(close + 4)), std::stoi(name)); // ") S ppid"
    }
    std::map<pid_t, std::string> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
            std::string cmdline = slurp(fs::path("/proc") / std::to_string(it->second) / "cmdline");
            for (char& c : cmdline)
                if (c == '\0') c = ' ';
            out.emplace(it->second, cmdline);
            todo.push_back(it->second);
        }
    }
    return out;
}

} // namespace test_support
