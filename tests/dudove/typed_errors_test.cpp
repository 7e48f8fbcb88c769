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
const std::vector<std::string> TYPED_APP_LAYERS = {"link", "agents_tools", "relay", "install", "chief", "control", "browser_relay"};

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Every `expected<T, E>` of the text whose E is `std::string`, as written, across lines.
std::vector<std::string> text_errors(std::string_view text) {
    std::vector<std::string> found;
    constexpr std::string_view OPEN = "expected<";
    for (auto at = text.find(OPEN); at != std::string_view::npos; at = text.find(OPEN, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        const std::size_t start = at + OPEN.size();
        int depth = 1;
        std::size_t last_arg = start, i = start;
        for (; i < text.size() && depth > 0; ++i) {
            if (text[i] == '<' || text[i] == '(') ++depth;
            else if (text[i] == '>' || text[i] == ')') --depth;
            else if (text[i] == ',' && depth == 1) last_arg = i + 1;
        }
        if (depth != 0 || last_arg == start) continue;
        if (trimmed(text.substr(last_arg, i - 1 - last_arg)) == "std::string")
            found.emplace_back(text.substr(at, i - at));
    }
    return found;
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
    };
    for (const auto& c : cases) EXPECT_EQ(text_errors(c.text).size(), c.found) << c.text;
}

// Every text error declared in the headers of `layers` under `src`, one failure each.
void expect_no_text_error(const fs::path& src, const std::vector<std::string>& layers) {
    std::size_t headers = 0;
    for (const auto& layer : layers) {
        ASSERT_TRUE(fs::is_directory(src / layer)) << layer;
        for (const auto& entry : fs::recursive_directory_iterator(src / layer)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
            ++headers;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (const auto& found : text_errors(text.str()))
                ADD_FAILURE() << fs::relative(entry.path(), src).string() << ": " << found;
        }
    }
    EXPECT_GT(headers, 0u);
}

TEST(TypedErrors, TheLowerLayersOfTheDaemonDeclareNoTextError) { expect_no_text_error(DUDOVE_SRC_DIR, TYPED_LAYERS); }

TEST(TypedErrors, TheTypedLayersOfTheAppDeclareNoTextError) { expect_no_text_error(APP_SRC_DIR, TYPED_APP_LAYERS); }

} // namespace
