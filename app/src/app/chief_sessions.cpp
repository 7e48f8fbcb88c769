// The app's sessions as the Chief sees them.
#include "app/chief_sessions.hpp"

namespace app::chief_sessions {

namespace {

class AppSessions final : public link::chief_actions::Sessions {
public:
    std::expected<std::string, std::string> list(const std::optional<std::string>&) override { return later(); }
    std::expected<std::string, std::string> read(const std::string&, std::size_t) override { return later(); }
    std::optional<bool> busy(const std::string&) override { return std::nullopt; }
    std::optional<bool> bypass(const std::string&) override { return std::nullopt; }
    link::chief_actions::SendOutcome send(const std::string&, const std::string&) override {
        return link::chief_actions::Later{"pas encore construit"};
    }
    std::expected<std::string, std::string> open(const std::string&, const std::string&) override { return later(); }

private:
    static std::unexpected<std::string> later() { return std::unexpected(std::string("pas encore construit")); }
};

} // namespace

std::shared_ptr<link::chief_actions::Sessions> make(shell::Shell&, const shell::States&) {
    return std::make_shared<AppSessions>();
}

std::expected<void, std::string> chief_session_opened(const std::string&, bool, const std::optional<std::string>&) {
    return std::unexpected(std::string("pas encore construit"));
}

} // namespace app::chief_sessions
