#pragma once
// Whether GL is drawn on the CPU here. Mesa then runs llvmpipe or softpipe, on which WebKit's
// accelerated compositing compiles its shaders anew in every web process and paints through them
// slower than its own CPU painting does.
#include <filesystem>
#include <functional>

namespace app::gtk {

// `env` reads a variable (null when unset); `dri` is the folder of the render nodes. True when
// Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER llvmpipe or softpipe)
// or when there is no render node to draw with.
bool software_gl(const std::function<const char*(const char*)>& env, const std::filesystem::path& dri = "/dev/dri");

} // namespace app::gtk
