/*
 * Takes the first sign of software drawing: the two Mesa variables, then a `dri` folder without a
 * render node.
 */
#include "gtk/gl_renderer.hpp"

#include <string_view>
#include <system_error>

namespace app::gtk {

namespace {

// Set but empty, "0" and "false" count as off; other words, even "no", count as on.
bool set_true(const char* value) {
    if (!value) return false;
    const std::string_view v(value);
    return !v.empty() && v != "0" && v != "false";
}

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing folder sets `ec`, so the loop never runs.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

} // namespace

bool software_gl(const std::function<const char*(const char*)>& env, const std::filesystem::path& dri) {
    if (set_true(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
    if (const char* driver = env("GALLIUM_DRIVER")) {
        const std::string_view d(driver);
        if (d == "llvmpipe" || d == "softpipe") return true;
    }
    return !has_render_node(dri);
}

} // namespace app::gtk
