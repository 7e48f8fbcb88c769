// The names of the shared skills.
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "skills/names.hpp"

namespace {

using namespace dudove;

TEST(SkillNames, LowerCaseDigitsAndDashesUpTo64Bytes) {
    for (const std::string& ok : {std::string("a"), std::string("0"), std::string("demo-2"), std::string("9-lives"),
                                  std::string("a-"), std::string(64, 'z')})
        EXPECT_TRUE(skills::validate_name(ok)) << ok;
    const std::pair<std::string, std::string> bad[] = {
        {"", R"("")"},
        {"-a", R"("-a")"},
        {"Demo", R"("Demo")"},
        {"a_b", R"("a_b")"},
        {"a b", R"("a b")"},
        {"é", R"("é")"},
        {"a\"\n", R"("a\"\n")"},
        {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
    };
    for (const auto& [name, shown] : bad)
        EXPECT_EQ(skills::validate_name(name).error().text,
                  "nom de skill invalide : " + shown + " (minuscules, chiffres, tirets ; 64 au plus)");
}

} // namespace
