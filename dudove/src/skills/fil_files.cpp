#include "skills/fil_files.hpp"

namespace dudove::fil_files {

namespace {

bool inbox_file(std::string_view path) {
    constexpr std::string_view inbox = "inbox/";
    if (!path.starts_with(inbox)) return false;
    const std::string_view name = path.substr(inbox.size());
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

std::expected<Attached, common::Error> Uploads::attachment(const home::Home&, std::string_view,
                                                           std::string_view path) const {
    if (!inbox_file(path)) return std::unexpected(common::Error::invalid("pièce jointe : chemin inbox/<fichier> attendu"));
    return std::unexpected(
        common::Error::invalid("pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)"));
}

} // namespace dudove::fil_files
