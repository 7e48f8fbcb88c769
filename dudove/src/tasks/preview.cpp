#include "tasks/preview.hpp"

namespace dudove::tasks {

std::expected<SharedPreview, std::string> shared_preview(const common::json::Json&) {
    return std::unexpected("tâches planifiées indisponibles sur ce démon : création refusée");
}

} // namespace dudove::tasks
