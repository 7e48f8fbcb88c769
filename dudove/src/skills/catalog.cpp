/*
 * Both functions ignore their arguments: the listing is one fixed sentence and the preview one
 * fixed refusal, whatever the home holds.
 */
#include "skills/catalog.hpp"

namespace dudove::skills {

std::string catalog(const home::Home&) { return std::string(NO_SKILL); }

std::expected<SharedPreview, std::string> shared_preview(const home::Home&, std::string_view,
                                                         const common::json::Json&) {
    return std::unexpected("bibliothèque de skills indisponible sur ce démon : écriture refusée");
}

} // namespace dudove::skills
