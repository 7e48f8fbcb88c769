/*
 * Checks the choice between hardware and software GL with a table that pairs an environment and a
 * device folder with the expected answer. Both are passed in as arguments, so the test changes no
 * variable of its own process.
 */
#include "gtk/gl_renderer.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

class GlRenderer : public test_support::TempDirFixture {};

TEST_F(GlRenderer, SoftwareWhenMesaIsToldSoOrNoRenderNodeIsThere) {
    // Only the first folder holds a render node. A lone `card0` does not count as one, and a
    // folder that is absent gives software too.
    const auto dri_with_node = dir_ / "dri", dri_without = dir_ / "card-only";
    std::filesystem::create_directories(dri_with_node);
    std::filesystem::create_directories(dri_without);
    spit(dri_with_node / "renderD128", "");
    spit(dri_without / "card0", "");
    struct Case {
        std::map<std::string, std::string> env;
        std::filesystem::path dri;
        bool software;
    } cases[] = {
        {{}, dri_with_node, false},
        {{}, dri_without, true},
        {{}, dir_ / "absent", true},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, dri_with_node, true},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, dri_with_node, false},
        {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, dri_with_node, false},
        {{{"GALLIUM_DRIVER", "llvmpipe"}}, dri_with_node, true},
        {{{"GALLIUM_DRIVER", "softpipe"}}, dri_with_node, true},
        {{{"GALLIUM_DRIVER", "iris"}}, dri_with_node, false},
    };
    for (const auto& c : cases) {
        // An unset variable gives null and an empty one gives "", as getenv would, so the table
        // can tell them apart.
        auto env = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(app::gtk::software_gl(env, c.dri), c.software) << c.dri << " " << c.env.size();
    }
}

} // namespace
