#pragma once
// The window's page, bundled from web/app and compiled into kestrune-agent by the build.
#include <span>

#include "gtk/page.hpp"

namespace app::page_bundle {

std::span<const gtk::page::File> files();

} // namespace app::page_bundle
