// The daemon's folders are its layers: a folder may include a lower one, never one that includes
// it back, however long the way round. The build's include views stop a direct upward include;
// this catches what they cannot see, such as a relative "../x/y.hpp".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

// The folder of every quoted include that names one of the daemon's folders.
Graph include_graph(const fs::path& src) {
    Graph graph;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src))
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string from = fs::relative(entry.path(), src).begin()->string();
        graph[from];
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("#include \"");
            if (at == std::string::npos || line.find_first_not_of(" \t") != at) continue;
            const auto start = at + 10, end = line.find('"', start);
            if (end == std::string::npos) continue;
            // A relative include counts for the folder it reaches.
            const fs::path target = (entry.path().parent_path() / line.substr(start, end - start)).lexically_normal();
            std::string to = line.substr(start, line.find('/', start) - start);
            if (fs::exists(target) && target.string().starts_with(src.string()))
                to = fs::relative(target, src).begin()->string();
            if (folders.contains(to) && to != from) graph[from].insert(to);
        }
    }
    return graph;
}

// A way round the graph through `node`, or empty.
std::vector<std::string> cycle_from(const Graph& graph, const std::string& node, std::vector<std::string>& path,
                                    std::set<std::string>& done) {
    if (auto it = std::find(path.begin(), path.end(), node); it != path.end()) {
        std::vector<std::string> cycle(it, path.end());
        cycle.push_back(node);
        return cycle;
    }
    if (done.contains(node)) return {};
    path.push_back(node);
    if (auto it = graph.find(node); it != graph.end())
        for (const auto& next : it->second)
            if (auto cycle = cycle_from(graph, next, path, done); !cycle.empty()) return cycle;
    path.pop_back();
    done.insert(node);
    return {};
}

std::vector<std::string> find_cycle(const Graph& graph) {
    std::set<std::string> done;
    for (const auto& [node, _] : graph) {
        std::vector<std::string> path;
        if (auto cycle = cycle_from(graph, node, path, done); !cycle.empty()) return cycle;
    }
    return {};
}

std::string joined(const std::vector<std::string>& cycle) {
    std::string out;
    for (const auto& node : cycle) out += (out.empty() ? "" : " → ") + node;
    return out;
}

TEST(Layers, NoFolderOfTheDaemonIncludesItselfBack) {
    const auto graph = include_graph(DUDOVE_SRC_DIR);
    ASSERT_GT(graph.size(), 5u);
    EXPECT_TRUE(graph.at("store").contains("base"));
    const auto cycle = find_cycle(graph);
    EXPECT_TRUE(cycle.empty()) << "folders that include each other: " << joined(cycle);
}

TEST(Layers, ALoopIsFoundHoweverLong) {
    const Graph none{{"a", {"b"}}, {"b", {"c"}}, {"c", {}}};
    EXPECT_TRUE(find_cycle(none).empty());
    const Graph three{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}};
    EXPECT_EQ(joined(find_cycle(three)), "a → b → c → a");
}

} // namespace
