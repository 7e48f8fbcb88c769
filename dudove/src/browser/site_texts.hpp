#pragma once
// Texts about a site request shown to the owner: the agent's reason made safe to read, and the
// warnings about the site asked for (a look-alike of a well-known site, a Google sign-in).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dudove::browser::sites {

// The agent's reason, cleaned, trimmed, at most 300 characters followed by "…" when longer;
// "(aucune raison donnée)" when nothing is left. Line breaks inside are kept.
std::string clean_reason(std::string_view text);

// A label with the letters that read alike folded together ("rn" as "m", "0" as "o"…).
std::string skeleton(std::string_view label);

struct Lookalike {
    enum class Kind {
        SameName,   // the brand's name under another suffix
        Confusable, // another name that reads the same once confusable letters are folded
        OneLetter,  // a name one edit away from the brand's
    };
    Kind kind;
    std::string brand; // the well-known domain it resembles
    bool operator==(const Lookalike&) const = default;
};
// Whether the site's registrable domain resembles one of the well-known sites without being it.
std::optional<Lookalike> lookalike(std::string_view site);

// The warning about the Google sign-ins a Google site opens, by what `copies` gives the agent
// (copied cookies, or the owner's own Chrome session); none for a site outside Google.
std::optional<std::string> google_warning(std::string_view site, bool copies);

// "YYYY-MM-DD HH:MM" in the machine's time zone at that instant.
std::string date_label(std::int64_t ms);

} // namespace dudove::browser::sites
