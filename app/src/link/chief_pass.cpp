// A pass: the request's files copied to this Mac's Chief, the pass run and watched, its outputs copied back.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


std::expected<Outcome, Failure> job(Link&, const std::string&, const std::string&, const Json&) {
    return std::unexpected(Failure{Other{std::string("pas encore construit")}});
}
bool is_changed(const Reply&) { return false; }
std::expected<Json, std::string> ok(const Reply&, std::string_view) { return std::unexpected(std::string("pas encore construit")); }
bool host_shape_ok(std::string_view) { return false; }

} // namespace app::link::chief_watch
