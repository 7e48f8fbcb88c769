/*
 * Keeps the state of each Codex chat and the map that finds it by terminal id or thread id.
 * Sessions are shared_ptrs, so a caller that looked one up may go on using it after its removal.
 * Getters return copies made under the lock, except for the tracker and origin, which are set at
 * construction. The registry's lock is taken before a session's thread lock, so code holding the
 * latter must not call into the registry.
 */
#include "engines/codex_sessions.hpp"

namespace app::engines {

// last_input_ms_ starts at the creation time, read from origin_ because the parameter has been
// moved from by then. This relies on origin_ being declared before last_input_ms_.
CodexSession::CodexSession(std::string thread_id, std::shared_ptr<TermTracker> tracker, std::optional<std::string> model,
                           std::optional<std::string> effort, Origin origin)
    : thread_id_(std::move(thread_id)), tracker_(std::move(tracker)), model_(std::move(model)), effort_(std::move(effort)),
      origin_(std::move(origin)), last_input_ms_(origin_.created_ms) {}

std::string CodexSession::thread_id() const {
    std::lock_guard lock(thread_mu_);
    return thread_id_;
}

std::optional<std::string> CodexSession::model() const {
    std::lock_guard lock(model_mu_);
    return model_;
}

void CodexSession::set_model(std::optional<std::string> model) {
    std::lock_guard lock(model_mu_);
    model_ = std::move(model);
}

std::optional<std::string> CodexSession::effort() const {
    std::lock_guard lock(effort_mu_);
    return effort_;
}

void CodexSession::set_effort(std::optional<std::string> effort) {
    std::lock_guard lock(effort_mu_);
    effort_ = std::move(effort);
}

// Both locks are held together, so neither value can change between the two reads. Other code that
// needs both must also lock the model first, or two threads could deadlock.
std::pair<std::optional<std::string>, std::optional<std::string>> CodexSession::model_and_effort() const {
    std::lock_guard m(model_mu_);
    std::lock_guard e(effort_mu_);
    return {model_, effort_};
}

std::optional<std::string> CodexSession::running_turn_id() const {
    std::lock_guard lock(turn_mu_);
    return running_turn_id_;
}

void CodexSession::set_running_turn_id(std::optional<std::string> turn_id) {
    std::lock_guard lock(turn_mu_);
    running_turn_id_ = std::move(turn_id);
}

// Reading and clearing under one lock means that of two callers only one gets the id; the other
// gets nullopt.
std::optional<std::string> CodexSession::take_running_turn_id() {
    std::lock_guard lock(turn_mu_);
    return std::exchange(running_turn_id_, std::nullopt);
}

// If end_turn("t1") was routed first, open_turn("t1") finds it in ended_turn_id_ and does nothing,
// so a finished turn is not marked as running again. Only the last ended id is remembered.
void CodexSession::open_turn(std::string turn_id) {
    std::lock_guard lock(turn_mu_);
    if (turn_id.empty() || turn_id == ended_turn_id_) return;
    running_turn_id_ = std::move(turn_id);
}

void CodexSession::end_turn(std::optional<std::string> turn_id) {
    std::lock_guard lock(turn_mu_);
    // An empty id counts as unnamed, so it is never stored as the ended turn.
    if (turn_id && turn_id->empty()) turn_id.reset();
    // A late end of an earlier turn leaves the one opened since running.
    if (!turn_id || running_turn_id_ == turn_id) running_turn_id_.reset();
    // With t2 running, a late end of t1 leaves t2 in place and records t1 here. An unnamed end
    // keeps the earlier record. The move must stay after the comparison above.
    if (turn_id) ended_turn_id_ = std::move(turn_id);
}

// A second profile under the same request id replaces the first.
void CodexSession::store_permissions(std::string request_id, nlohmann::json profile) {
    std::lock_guard lock(perms_mu_);
    requested_permissions_.insert_or_assign(std::move(request_id), std::move(profile));
}

// The profile can be taken once; a second call with the same id returns nullopt.
std::optional<nlohmann::json> CodexSession::take_permissions(std::string_view request_id) {
    std::lock_guard lock(perms_mu_);
    auto it = requested_permissions_.find(request_id);
    if (it == requested_permissions_.end()) return std::nullopt;
    auto profile = std::move(it->second);
    requested_permissions_.erase(it);
    return profile;
}

void CodexSession::clear_permissions() {
    std::lock_guard lock(perms_mu_);
    requested_permissions_.clear();
}

bool CodexSession::has_permissions(std::string_view request_id) const {
    std::lock_guard lock(perms_mu_);
    return requested_permissions_.find(request_id) != requested_permissions_.end();
}

namespace {
// A turn that fails over and over says so each time: the oldest of a long run go.
constexpr std::size_t KEPT_SAID = 100;
} // namespace

void CodexSession::note_said(SaidLine line) {
    std::lock_guard lock(said_mu_);
    // At 100 lines the oldest goes before the new one is added, so the 101st pushes out the first
    // and the order stays.
    if (said_.size() == KEPT_SAID) said_.erase(said_.begin());
    said_.push_back(std::move(line));
}

std::vector<SaidLine> CodexSession::said() const {
    std::lock_guard lock(said_mu_);
    return said_;
}

std::shared_ptr<CodexSession> CodexRegistry::get(std::string_view term_id) const {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(term_id);
    return it == sessions_.end() ? nullptr : it->second;
}

void CodexRegistry::insert(std::string term_id, std::shared_ptr<CodexSession> session) {
    // Declared before the lock so that it is destroyed after the unlock: a replaced session whose
    // last reference this is then runs its destructor outside the registry's lock.
    std::shared_ptr<CodexSession> old;
    std::lock_guard lock(mu_);
    auto& slot = sessions_[std::move(term_id)];
    old = std::exchange(slot, std::move(session));
}

bool CodexRegistry::contains(std::string_view term_id) const {
    std::lock_guard lock(mu_);
    return sessions_.find(term_id) != sessions_.end();
}

// A copy of the entries, so callers can work through them without the lock while the registry
// changes.
std::vector<CodexRegistry::Entry> CodexRegistry::snapshot() const {
    std::lock_guard lock(mu_);
    return {sessions_.begin(), sessions_.end()};
}

// A linear search, as the map is keyed by terminal id. If two sessions had the same thread id, the
// one with the lower terminal id would be returned.
std::optional<CodexRegistry::Entry> CodexRegistry::find_by_thread_id(std::string_view thread_id) const {
    std::lock_guard lock(mu_);
    for (const auto& [term, session] : sessions_) {
        std::lock_guard t(session->thread_mu_);
        if (session->thread_id_ == thread_id) return Entry{term, session};
    }
    return std::nullopt;
}

// The entry's reference passes to the caller, so the session is not destroyed under the lock. An
// unknown id gives nullptr.
std::shared_ptr<CodexSession> CodexRegistry::remove(std::string_view term_id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(term_id);
    if (it == sessions_.end()) return nullptr;
    auto session = std::move(it->second);
    sessions_.erase(it);
    return session;
}

} // namespace app::engines
