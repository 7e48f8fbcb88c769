// A program's folders are its layers (the daemon's, the app's): a folder may include a lower one,
// never one that includes it back, however long the way round; and each layer declares, in the
// program's CMakeLists.txt, exactly the layers it includes: PUBLIC those its headers include,
// PRIVATE those only its sources include.
// The build's include views stop an include of a layer that is not linked at all; this catches
// what they cannot see: a relative "../x/y.hpp", a layer reached only through another's headers,
// and a declaration nothing uses any more.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Graph = std::map<std::string, std::set<std::string>>;

// The layers one layer reaches: through its headers, and through its sources alone.
struct Uses {
    std::set<std::string> by_headers;
    std::set<std::string> by_sources;
    bool operator==(const Uses&) const = default;
};
using Layers = std::map<std::string, Uses>;

// The name a line includes in quotes, however the preprocessor lets it be spaced: `#include "a/b.hpp"`,
// `#  include "a/b.hpp"`, `  # include\t"a/b.hpp"`.
std::optional<std::string> quoted_include(std::string_view line) {
    auto skip_blanks = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with('#')) return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);
    const auto end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, end));
}

// The folder of every quoted include that names one of the daemon's folders.
Layers include_uses(const fs::path& src) {
    Layers layers;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src))
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string from = fs::relative(entry.path(), src).begin()->string();
        auto& uses = layers[from];
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto name = quoted_include(line);
            if (!name) continue;
            // A relative include counts for the folder it reaches.
            const fs::path target = (entry.path().parent_path() / *name).lexically_normal();
            std::string to = name->substr(0, name->find('/'));
            if (fs::exists(target) && target.string().starts_with(src.string()))
                to = fs::relative(target, src).begin()->string();
            if (!folders.contains(to) || to == from) continue;
            (ext == ".hpp" ? uses.by_headers : uses.by_sources).insert(to);
        }
    }
    for (auto& [_, uses] : layers)
        for (const auto& layer : uses.by_headers) uses.by_sources.erase(layer);
    return layers;
}

Graph graph_of(const Layers& layers) {
    Graph graph;
    for (const auto& [layer, uses] : layers) {
        auto& next = graph[layer];
        next.insert(uses.by_headers.begin(), uses.by_headers.end());
        next.insert(uses.by_sources.begin(), uses.by_sources.end());
    }
    return graph;
}

// How a program's build file declares its layers: `<prefix>layer(name PUBLIC a b PRIVATE c LIBS x)`
// for each, and the link lines of its executables for `main`, whose layers all count as its sources'.
struct Program {
    std::string prefix;                   // "dudove_": of the layer function and the libraries
    std::vector<std::string> executables; // built from src/main
};
const Program DUDOVE{"dudove_", {"kestrune-dudove"}};
const Program APP{"app_", {"appcore", "kestrune-agent", "kestrune-mcp"}};

Layers declared_uses(std::string text, const Program& program = DUDOVE) {
    for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at))
        text.erase(at, text.find('\n', at) - at);
    Layers layers;
    auto words_of = [&](const std::string& call, auto&& take) {
        for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
            const auto open = at + call.size(), close = text.find(')', open);
            std::istringstream words(text.substr(open, close - open));
            std::vector<std::string> list;
            for (std::string word; words >> word;) list.push_back(word);
            take(list);
        }
    };
    words_of(program.prefix + "layer(", [&](const std::vector<std::string>& words) {
        if (words.empty()) return;
        auto& uses = layers[words[0]];
        std::set<std::string>* into = nullptr;
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "PUBLIC") into = &uses.by_headers;
            else if (words[i] == "PRIVATE") into = &uses.by_sources;
            else if (words[i] == "LIBS") into = nullptr;
            else if (into) into->insert(words[i]);
        }
    });
    for (const auto& exe : program.executables)
        words_of("target_link_libraries(" + exe + " PRIVATE", [&](const std::vector<std::string>& words) {
            auto& uses = layers["main"];
            for (const auto& word : words)
                if (word.starts_with(program.prefix)) uses.by_sources.insert(word.substr(program.prefix.size()));
        });
    return layers;
}

// Every difference between what the layers include and what they declare, one line each.
std::vector<std::string> mismatches(const Layers& included, const Layers& declared) {
    std::vector<std::string> out;
    static const Uses none;
    for (const auto& [layer, uses] : included) {
        const auto it = declared.find(layer);
        if (it == declared.end()) {
            out.push_back(layer + ": not declared in its CMakeLists.txt");
            continue;
        }
        const Uses& said = it->second;
        for (const auto& dep : uses.by_headers)
            if (!said.by_headers.contains(dep))
                out.push_back(layer + ": its headers include " + dep + ", not declared PUBLIC");
        for (const auto& dep : uses.by_sources)
            if (!said.by_sources.contains(dep))
                out.push_back(layer + ": its sources include " + dep + ", not declared PRIVATE");
    }
    for (const auto& [layer, said] : declared) {
        const auto it = included.find(layer);
        const Uses& uses = it == included.end() ? none : it->second;
        for (const auto& dep : said.by_headers)
            if (!uses.by_headers.contains(dep))
                out.push_back(layer + ": declares " + dep + " PUBLIC, but no header of it includes " + dep);
        for (const auto& dep : said.by_sources)
            if (!uses.by_sources.contains(dep))
                out.push_back(layer + ": declares " + dep + " PRIVATE, but only its headers or nothing include " + dep);
    }
    return out;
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

std::string joined(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : std::string(sep)) + line;
    return out;
}

// The app's link layer and the five layers taken out of it keep their code in their folder's
// namespace (`app::relay` for relay/): another of them is opened only to declare its types ahead.
const std::set<std::string> LINK_FAMILY{"link", "relay", "install", "chief", "control", "browser_relay"};

// The family folder a line opens, from `namespace app::<folder>[::…] {`.
std::optional<std::string> opened_family(std::string_view line) {
    constexpr std::string_view head = "namespace app::";
    if (!line.starts_with(head) || !line.ends_with("{")) return std::nullopt;
    line.remove_prefix(head.size());
    const auto end = line.find_first_of(": {");
    const std::string folder(line.substr(0, end));
    if (!LINK_FAMILY.contains(folder)) return std::nullopt;
    return folder;
}

bool declares_ahead(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.starts_with("//") || line.starts_with("}")) return true;
    if (line.starts_with("namespace ") && line.ends_with("{")) return true;
    return (line.starts_with("struct ") || line.starts_with("class ")) && line.ends_with(";") &&
           line.find_first_of("{(=") == std::string_view::npos;
}

// What a file of `folder` says against the rule, one line each.
std::vector<std::string> foreign_code(const std::string& text, const std::string& folder, const std::string& name) {
    std::vector<std::string> wrong;
    bool own = false;
    std::istringstream in(text);
    int depth = 0;
    std::optional<std::string> foreign;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (depth == 0) {
            if (const auto opened = opened_family(line)) {
                if (*opened == folder) own = true;
                else foreign = *opened;
                depth = 1;
                continue;
            }
        }
        if (depth > 0) {
            for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            if (foreign && depth > 0 && !declares_ahead(line))
                wrong.push_back(name + ":" + std::to_string(number) + ": code in app::" + *foreign + ": " + line);
            if (depth <= 0) depth = 0, foreign.reset();
        }
    }
    if (!own) wrong.push_back(name + ": opens no namespace app::" + folder);
    return wrong;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Layers, NoFolderOfTheDaemonIncludesItselfBack) {
    const auto graph = graph_of(include_uses(DUDOVE_SRC_DIR));
    ASSERT_GT(graph.size(), 5u);
    EXPECT_TRUE(graph.at("store").contains("base"));
    const auto cycle = find_cycle(graph);
    EXPECT_TRUE(cycle.empty()) << "folders that include each other: " << joined(cycle, " → ");
}

TEST(Layers, EachLayerDeclaresExactlyTheLayersItIncludes) {
    const auto declared = declared_uses(read_file(DUDOVE_CMAKELISTS));
    ASSERT_GT(declared.size(), 5u);
    const auto wrong = mismatches(include_uses(DUDOVE_SRC_DIR), declared);
    EXPECT_TRUE(wrong.empty()) << joined(wrong, "\n");
}

TEST(Layers, NoFolderOfTheAppIncludesItselfBack) {
    const auto graph = graph_of(include_uses(APP_SRC_DIR));
    ASSERT_GT(graph.size(), 2u);
    EXPECT_TRUE(graph.at("app").contains("shell"));
    const auto cycle = find_cycle(graph);
    EXPECT_TRUE(cycle.empty()) << "folders that include each other: " << joined(cycle, " → ");
}

TEST(Layers, EachLayerOfTheAppDeclaresExactlyTheLayersItIncludes) {
    const auto declared = declared_uses(read_file(APP_CMAKELISTS), APP);
    ASSERT_GT(declared.size(), 2u);
    const auto wrong = mismatches(include_uses(APP_SRC_DIR), declared);
    EXPECT_TRUE(wrong.empty()) << joined(wrong, "\n");
}

TEST(Layers, AnIncludeIsSeenHoweverItIsSpaced) {
    struct Case {
        std::string_view line;
        std::optional<std::string> included;
    };
    const std::vector<Case> cases{
        {"#include \"store/agents.hpp\"", "store/agents.hpp"},
        {"#  include \"store/agents.hpp\"", "store/agents.hpp"},
        {"  # include\t\"store/agents.hpp\"", "store/agents.hpp"},
        {"#\tinclude \"../api/routes.hpp\"", "../api/routes.hpp"},
        {"#include <gtest/gtest.h>", std::nullopt},
        {"// #include \"store/agents.hpp\"", std::nullopt},
        {"#includes \"x.hpp\"", std::nullopt},
        {"#include \"unclosed.hpp", std::nullopt},
        {"#define X \"include\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_include(c.line), c.included) << c.line;
}

TEST(Layers, ALoopIsFoundHoweverLong) {
    const Graph none{{"a", {"b"}}, {"b", {"c"}}, {"c", {}}};
    EXPECT_TRUE(find_cycle(none).empty());
    const Graph three{{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}};
    EXPECT_EQ(joined(find_cycle(three), " → "), "a → b → c → a");
}

TEST(Layers, TheBuildFileIsReadAsDeclared) {
    const auto declared = declared_uses(
        "# dudove_layer(ghost PUBLIC x)\n"
        "dudove_layer(base)\n"
        "dudove_layer(index     PUBLIC base PRIVATE events\n    store LIBS kestrune_sqlite)\n"
        "target_link_libraries(kestrune-dudove PRIVATE dudove_api dudove_base)\n");
    EXPECT_FALSE(declared.contains("ghost"));
    EXPECT_EQ(declared.at("base"), Uses{});
    EXPECT_EQ(declared.at("index"), (Uses{{"base"}, {"events", "store"}}));
    EXPECT_EQ(declared.at("main"), (Uses{{}, {"api", "base"}}));

    const auto app = declared_uses("app_layer(shell PUBLIC base)\n"
                                   "target_link_libraries(appcore PRIVATE app_app app_headless)\n"
                                   "target_link_libraries(kestrune-agent PRIVATE app_gtk)\n"
                                   "dudove_layer(api PUBLIC base)\n",
                                   APP);
    EXPECT_FALSE(app.contains("api"));
    EXPECT_EQ(app.at("shell"), (Uses{{"base"}, {}}));
    EXPECT_EQ(app.at("main"), (Uses{{}, {"app", "gtk", "headless"}}));
}

TEST(Layers, EveryDifferenceBetweenIncludesAndDeclarationsIsNamed) {
    const Layers declared{{"skills", {{"base"}, {"store"}}}, {"gateway", {{"skills"}, {}}}};
    struct Case {
        const char* what;
        Layers included;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"as declared", {{"skills", {{"base"}, {"store"}}}, {"gateway", {{"skills"}, {}}}}, {}},
        {"a source of skills includes gateway",
         {{"skills", {{"base"}, {"store", "gateway"}}}, {"gateway", {{"skills"}, {}}}},
         {"skills: its sources include gateway, not declared PRIVATE"}},
        {"a declaration nothing includes",
         {{"skills", {{"base"}, {}}}, {"gateway", {{"skills"}, {}}}},
         {"skills: declares store PRIVATE, but only its headers or nothing include store"}},
        {"a header reaches what only sources declared",
         {{"skills", {{"base", "store"}, {}}}, {"gateway", {{"skills"}, {}}}},
         {"skills: its headers include store, not declared PUBLIC",
          "skills: declares store PRIVATE, but only its headers or nothing include store"}},
        {"a folder the build does not know",
         {{"skills", {{"base"}, {"store"}}}, {"gateway", {{"skills"}, {}}}, {"stray", {}}},
         {"stray: not declared in its CMakeLists.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(mismatches(c.included, declared), c.expected) << c.what;
}

TEST(Layers, EachLinkLayerKeepsItsCodeInItsFoldersNamespace) {
    std::vector<std::string> wrong;
    std::size_t files = 0;
    for (const auto& folder : LINK_FAMILY)
        for (const auto& entry : fs::directory_iterator(fs::path(APP_SRC_DIR) / folder)) {
            const auto ext = entry.path().extension();
            if (ext != ".cpp" && ext != ".hpp") continue;
            ++files;
            const auto found = foreign_code(read_file(entry.path()), folder, folder + "/" + entry.path().filename().string());
            wrong.insert(wrong.end(), found.begin(), found.end());
        }
    EXPECT_GT(files, 90u);
    EXPECT_TRUE(wrong.empty()) << joined(wrong, "\n");
}

TEST(Layers, CodeInAnotherLinkLayersNamespaceIsNamed) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"its own namespace, the link's types declared ahead",
         "namespace app::link {\nstruct LinkState;\nnamespace remote {\nclass Seen;\n}\n} // namespace app::link\n\n"
         "namespace app::relay::bots {\nvoid f() {}\n} // namespace app::relay::bots\n",
         {}},
        {"a function left in app::link",
         "namespace app::relay {\nstruct RelayState;\n}\nnamespace app::link::bots {\nvoid f();\n}\n",
         {"relay/x.hpp:5: code in app::link: void f();"}},
        {"nothing in its own namespace",
         "namespace app::link {\nstruct LinkState;\n}\n",
         {"relay/x.hpp: opens no namespace app::relay"}},
        {"a type defined in another layer",
         "namespace app::relay {\n}\nnamespace app::install {\nstruct InstallState {\n    int x;\n};\n}\n",
         {"relay/x.hpp:4: code in app::install: struct InstallState {", "relay/x.hpp:5: code in app::install:     int x;"}},
    };
    for (const auto& c : cases) EXPECT_EQ(foreign_code(c.text, "relay", "relay/x.hpp"), c.expected) << c.what;
}

} // namespace
