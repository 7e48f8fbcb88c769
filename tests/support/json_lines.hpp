#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// The records of a JSON-lines file a running program appends to. A last line with no line
// feed yet is still being written: it is left for the next read.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;
        out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

} // namespace test_support
