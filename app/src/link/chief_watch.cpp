// The watcher's thread, its tick in its fixed order and the link over the shared daemon handle.
#include "link/chief_watch.hpp"

#include "link/chief_actions.hpp"

namespace app::link::chief_watch {


std::expected<std::vector<std::string>, std::string> CtxLink::machines() { return std::unexpected(std::string("pas encore construit")); }
std::expected<Reply, std::string> CtxLink::call(const std::string&, std::string_view, std::string_view, const std::optional<Json>&) {
    return std::unexpected(std::string("pas encore construit"));
}
void CtxLink::pause() {}
MailState CtxLink::mail_state() { return {}; }
void CtxLink::save_mail_state(const MailState&) {}
std::filesystem::path CtxLink::mail_state_path() const { return ctx_.machines_path.parent_path() / "chief-pending-replies.json"; }

void start(std::shared_ptr<chief_actions::Sessions>) {}
std::expected<void, std::string> tick_now() { return std::unexpected(std::string("pas encore construit")); }
std::expected<void, std::string> tick_with(Link&, chief_actions::Sessions&) { return std::unexpected(std::string("pas encore construit")); }
bool register_owner_key(Link&) { return false; }
std::int64_t now_ms() { return 0; }
bool safe_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    }
    return true;
}
void remember_refused_claim(const std::string&, const std::string&) {}
bool claim_recently_refused(const std::string&, const std::string&) { return false; }
std::string dump_mail_state(const MailState&) { return {}; }
std::expected<MailState, std::string> parse_mail_state(std::string_view) { return std::unexpected(std::string("pas encore construit")); }

} // namespace app::link::chief_watch
