// What a board's or a card's button may type into a Claude terminal: text for the model, never a
// line the CLI's input box runs as its own ("!" a shell command, "/" one of its commands) or keys.
#include <gtest/gtest.h>

#include "sessions/typed_prompt.hpp"

namespace {

using app::sessions::typed_prompt_refusal;

TEST(TypedPrompt, OnlyTextForTheModelIsTyped) {
    struct Case {
        std::string prompt;
        bool typed;
    };
    const Case cases[] = {
        {"Lance les tests", true},
        {"Explain why 2 > 1 and what `!` does in bash", true},
        {"Review the last commit #42", true},
        {"@src/main.cpp needs a look", true},
        {"Résume la journée ✓", true},
        {"!touch pwned", false},
        {"   !touch pwned", false},
        {"\u3000!rm -rf ~", false}, // an ideographic space is white space too
        {"/login", false},
        {" /clear", false},
        {"# remember this", false},
        {"fine\r!touch pwned", false},
        {"two\nlines", false},
        {"a\ttab", false},
        {"escape \x1b[201~ then more", false},
        {"del \x7f", false},
        {"c1 \u0085 next line", false},
        {"hidden \u202e reversed", false},
        {"", false},
        {"   ", false},
        {"\xff\xfe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!typed_prompt_refusal(c.prompt).has_value(), c.typed) << c.prompt;
}

TEST(TypedPrompt, ARefusalSaysWhyInWords) {
    EXPECT_EQ(typed_prompt_refusal("!ls"),
              "The prompt starts with \"!\", which the Claude terminal runs as a shell command: it was not sent.");
    EXPECT_EQ(typed_prompt_refusal("/status"),
              "The prompt starts with \"/\", which the Claude terminal runs as one of its own commands: it was not sent.");
    EXPECT_EQ(typed_prompt_refusal("a\nb"), "The prompt holds a line break, a tab or another control character, which the "
                                            "Claude terminal would read as keys: it was not sent.");
    EXPECT_EQ(typed_prompt_refusal(" "), "The prompt is empty: nothing was sent.");
}

} // namespace
