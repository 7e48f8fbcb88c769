// The daemon's lower layers, and the app's layers that have moved to kinds, hand their failures
// across as `common::Error`s, whose kind the caller decides on: none of their headers declares an
// `expected` whose error is a bare text. An app layer joins its list once it holds none.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> TYPED_LAYERS = {"store", "service", "chief", "skills",
                                               "tasks", "team",    "runner", "optimizer"};
const std::vector<std::string> TYPED_APP_LAYERS = {"link",       "agents_tools", "relay",         "install",
                                                   "chief",      "control",      "browser_relay", "workspace",
                                                   "automation", "sessions",     "engines",       "chat"};

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_text_type(std::string_view type) { return type == "std::string" || type == "std::string_view"; }

// Every `expected<T, E>` of the text whose E is a bare text (`std::string`, `std::string_view`),
// as written, across lines.
std::vector<std::string> text_errors(std::string_view text) {
    std::vector<std::string> found;
    constexpr std::string_view OPEN = "expected<";
    for (auto at = text.find(OPEN); at != std::string_view::npos; at = text.find(OPEN, at + 1)) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        const std::size_t start = at + OPEN.size();
        int depth = 1;
        std::size_t last_arg = start, i = start;
        for (; i < text.size() && depth > 0; ++i) {
            if (text[i] == '<' || text[i] == '(') ++depth;
            else if (text[i] == '>' || text[i] == ')') --depth;
            else if (text[i] == ',' && depth == 1) last_arg = i + 1;
        }
        if (depth != 0 || last_arg == start) continue;
        if (is_text_type(trimmed(text.substr(last_arg, i - 1 - last_arg)))) found.emplace_back(text.substr(at, i - at));
    }
    return found;
}

// The names that `using NAME = …expected<…, text>` (or its template form) gives a text error.
std::vector<std::string> text_error_aliases(std::string_view text) {
    std::vector<std::string> names;
    constexpr std::string_view USING = "using ";
    for (auto at = text.find(USING); at != std::string_view::npos; at = text.find(USING, at + 1)) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        const std::size_t name_start = at + USING.size();
        std::size_t name_end = name_start;
        while (name_end < text.size() && is_word_char(text[name_end])) ++name_end;
        const auto eq = text.find_first_not_of(" \t\r\n", name_end);
        if (name_end == name_start || eq == std::string_view::npos || text[eq] != '=') continue;
        const auto semicolon = text.find(';', eq);
        if (semicolon == std::string_view::npos) continue;
        if (!text_errors(text.substr(eq + 1, semicolon - eq - 1)).empty())
            names.emplace_back(text.substr(name_start, name_end - name_start));
    }
    return names;
}

bool uses_word(std::string_view text, std::string_view word) {
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t after = at + word.size();
        if ((at == 0 || !is_word_char(text[at - 1])) && (after >= text.size() || !is_word_char(text[after]))) return true;
    }
    return false;
}

TEST(TypedErrors, FindsOnlyTextErrors) {
    struct Case {
        std::string_view text;
        std::size_t found;
    };
    const std::vector<Case> cases = {
        {"std::expected<Mail, std::string> mail_from(const Json& v);", 1},
        {"std::expected<std::pair<std::string, std::string>,\n              std::string> check();", 1},
        {"std::expected<void, std::string >", 1},
        {"std::expected<std::optional<std::string>, common::Error> token();", 0},
        {"std::expected<std::pair<Task, std::string>, Error> refresh();", 0},
        {"std::expected<int, common::Error> run(const std::vector<std::string>& args);", 0},
        {"std::expected<std::string, common::Error> command();", 0},
        {"std::unexpected<std::string> u; my_expected<int, std::string> e;", 0},
        {"std::function<std::expected<void, std::string>(Json&)>", 1},
        {"std::expected<Json, std::string_view> parse(std::string_view text);", 1},
        {"std::expected<std::string_view, common::Error> name();", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text_errors(c.text).size(), c.found) << c.text;
}

TEST(TypedErrors, FindsTheAliasesThatHideATextError) {
    struct Case {
        std::string_view text;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"using Reply = std::expected<std::string, std::string>;", {"Reply"}},
        {"template <class T> using Result = std::expected<T, std::string>;", {"Result"}},
        {"template <class T>\nusing Parsed =\n    std::expected<T, std::string_view>;", {"Parsed"}},
        {"template <class T> using Result = std::expected<T, common::Error>;", {}},
        {"using Json = nlohmann::json; using namespace std::literals;", {}},
        {"using Reply = link::ApiReply;", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error_aliases(c.text), c.names) << c.text;
    EXPECT_TRUE(uses_word("Reply send(std::string_view line);", "Reply"));
    EXPECT_FALSE(uses_word("ApiReply send(); RepliesSeen n;", "Reply"));
}

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text-error alias and the header that declares it, as another header includes it.
struct Alias {
    std::string name;
    std::string header;
};

// Every text-error alias declared in a header under `src`.
std::vector<Alias> aliases_under(const fs::path& src) {
    std::vector<Alias> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
        for (auto& name : text_error_aliases(read(entry.path())))
            found.push_back({std::move(name), fs::relative(entry.path(), src).string()});
    }
    return found;
}

// Every text error declared in the headers of `layers` under `src`, one failure each: written out,
// or through an alias of a header it includes.
void expect_no_text_error(const fs::path& src, const std::vector<std::string>& layers) {
    const std::vector<Alias> aliases = aliases_under(src);
    std::size_t headers = 0;
    for (const auto& layer : layers) {
        ASSERT_TRUE(fs::is_directory(src / layer)) << layer;
        for (const auto& entry : fs::recursive_directory_iterator(src / layer)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
            ++headers;
            const std::string text = read(entry.path());
            const std::string here = fs::relative(entry.path(), src).string();
            for (const auto& found : text_errors(text)) ADD_FAILURE() << here << ": " << found;
            for (const auto& alias : aliases) {
                if (alias.header == here) continue;
                if (text.find("\"" + alias.header + "\"") == std::string::npos) continue;
                if (uses_word(text, alias.name)) ADD_FAILURE() << here << ": " << alias.name << " of " << alias.header;
            }
        }
    }
    EXPECT_GT(headers, 0u);
}

TEST(TypedErrors, TheLowerLayersOfTheDaemonDeclareNoTextError) { expect_no_text_error(DUDOVE_SRC_DIR, TYPED_LAYERS); }

TEST(TypedErrors, TheTypedLayersOfTheAppDeclareNoTextError) { expect_no_text_error(APP_SRC_DIR, TYPED_APP_LAYERS); }

} // namespace
