#pragma once
// Where closed passes go: the executor's workspace opened without following a link, and the
// home's trash kept to its newest "chief-" entries.
#include <cstddef>
#include <expected>
#include <filesystem>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace dudove::chief::jobs {

// "chief-" entries of the trash kept after a purge.
inline constexpr std::size_t TRASH_KEPT = 10;

// The workspace as an open folder, refused when it is a link or not a folder (logged); the
// refusal is a conflict "dossier de l'atelier invalide".
std::expected<common::UniqueFd, common::Error> open_ws(const std::filesystem::path& workspace);

// Deletes, oldest first, every entry of `trash` beginning with "chief-" but the TRASH_KEPT newest
// (by modification time, then path); other entries are never touched. Never fails: an entry that
// cannot be deleted is logged and skipped, an unreadable trash is left alone.
void purge_trash(const std::filesystem::path& trash);

} // namespace dudove::chief::jobs
