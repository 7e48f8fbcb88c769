#pragma once
// Files the owner sends an agent from the app. An attachment names a file the app uploaded into
// the agent's inbox; only a file placed by such an upload may be attached to a message.
#include <expected>
#include <string>
#include <string_view>

#include "base/home.hpp"
#include "common/error.hpp"

namespace dudove::fil_files {

// A checked attachment: the workspace path of a file an app upload placed.
struct Attached {
    std::string path;
};

// The app's uploads into agents. No upload can place a file yet, so none is known.
class Uploads {
public:
    // The attachment at `path` ("inbox/" and one file name), or a refusal: invalid for a path of
    // another form ("pièce jointe : chemin inbox/<fichier> attendu") or for a file no app upload
    // placed ("pièce jointe inconnue : envoie d'abord le fichier (inbox/upload)").
    std::expected<Attached, common::Error> attachment(const home::Home& home, std::string_view agent,
                                                      std::string_view path) const;
};

} // namespace dudove::fil_files
