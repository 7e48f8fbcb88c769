// The bots' profiles: name, short description and photo follow the agent. Changes wait per agent
// and field (the newest wins) and one thread per agent pushes them, retrying rate limits and
// network failures. Nothing is kept on disk: a change still waiting when the daemon stops is lost,
// and the next change of that field after a restart pushes the then-current value.
#include <algorithm>

#include "common/log.hpp"
#include "gateway/gateway.hpp"

namespace dudove::telegram {

namespace log = common::log;

namespace {

constexpr int TRIES = 5;
constexpr std::uint64_t LONGEST_WAIT_S = 3'600;

// The order in which waiting changes are pushed: photo, name, short description.
int field_of(const profile::Change& change) {
    if (std::holds_alternative<profile::Photo>(change)) return 0;
    if (std::holds_alternative<profile::Name>(change)) return 1;
    return 2;
}

BotApi::Result<void> push_change(const BotApi& api, const profile::Change& change) {
    if (const auto* name = std::get_if<profile::Name>(&change)) return api.set_my_name(name->text);
    if (const auto* text = std::get_if<profile::ShortDescription>(&change)) return api.set_my_short_description(text->text);
    const auto& photo = std::get<profile::Photo>(change);
    if (photo.jpeg) return api.set_my_profile_photo(*photo.jpeg);
    auto removed = api.call_within("removeMyProfilePhoto", Json::object(), std::chrono::seconds(30));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return {};
}

} // namespace

void Gateway::push_profile(std::string_view agent, const profile::Change& change) {
    const std::string_view method = profile::method_of(change);
    if (!has_bot(agent)) {
        log::debug("telegram: pas de bot — profil non poussé", {{"agent", agent}, {"method", method}});
        return;
    }
    log::info("telegram: profil du bot à pousser", {{"agent", agent}, {"method", method}});
    {
        std::lock_guard pending(profile_mu_);
        profile_pending_[std::string(agent)].insert_or_assign(field_of(change), change);
        std::lock_guard running(profile_running_mu_);
        if (!profile_running_.emplace(agent).second) {
            // The running thread takes it, also when it waits before another try of this field.
            profile_wake_.notify_all();
            return;
        }
    }
    const std::string id(agent);
    const std::string name = "tg-profile-" + id;
    auto started = threads_.start(
        common::spawn_owned, name, [this, id](std::stop_token closing) { profile_loop(id, closing); },
        "passerelle arrêtée");
    if (!started) {
        log::error("telegram: fil non lancé", {{"thread", name}, {"error", started.error()}});
        // Left in `running`, the agent would queue changes no thread ever takes.
        std::lock_guard pending(profile_mu_);
        profile_pending_.erase(id);
        std::lock_guard running(profile_running_mu_);
        profile_running_.erase(id);
    }
}

void Gateway::profile_loop(const std::string& agent, const std::stop_token& closing) {
    for (;;) {
        profile::Change change;
        int field = 0;
        {
            std::lock_guard pending(profile_mu_);
            auto it = profile_pending_.find(agent);
            if (it == profile_pending_.end() || it->second.empty() || closing.stop_requested()) {
                if (it != profile_pending_.end()) profile_pending_.erase(it);
                std::lock_guard running(profile_running_mu_);
                profile_running_.erase(agent);
                log::debug("telegram: profil du bot à jour", {{"agent", agent}});
                return;
            }
            auto first = it->second.begin();
            field = first->first;
            change = std::move(first->second);
            it->second.erase(first);
        }
        const std::string method(profile::method_of(change));
        for (int attempt = 1; attempt <= TRIES; ++attempt) {
            auto api = bot_api(agent);
            if (!api || stopping_.load()) {
                log::info("telegram: bot retiré — profil non poussé", {{"agent", agent}, {"method", method}});
                break;
            }
            auto pushed = push_change(*api, change);
            if (pushed) {
                log::info("telegram: profil du bot mis à jour", {{"agent", agent}, {"method", method}, {"attempt", attempt}});
                break;
            }
            const TgError& error = pushed.error();
            std::uint64_t wait_s = 0;
            if (error.kind == TgError::Kind::Api && error.code == 429) {
                wait_s = std::max<std::uint64_t>(error.retry_after.value_or(1), 1);
                if (wait_s > LONGEST_WAIT_S) {
                    log::warn("telegram: profil — attente demandée trop longue, abandon",
                              {{"agent", agent}, {"method", method}, {"retry_after", wait_s}});
                    break;
                }
                log::warn("telegram: profil — 429, nouvel essai après l'attente",
                          {{"agent", agent}, {"method", method}, {"attempt", attempt}, {"retry_after", wait_s}});
            } else if (error.kind == TgError::Kind::Network) {
                wait_s = std::min<std::uint64_t>(std::uint64_t{1} << (attempt + 1), 60);
                log::warn("telegram: profil — réseau, nouvel essai", {{"agent", agent},
                                                                      {"method", method},
                                                                      {"attempt", attempt},
                                                                      {"error", error.display()},
                                                                      {"wait_s", wait_s}});
            } else {
                log::warn("telegram: profil du bot refusé — abandon",
                          {{"agent", agent}, {"method", method}, {"error", error.display()}});
                break;
            }
            if (attempt == TRIES) {
                log::warn("telegram: profil du bot non mis à jour — essais épuisés",
                          {{"agent", agent}, {"method", method}, {"tries", TRIES}});
                break;
            }
            // Woken early by a newer value of this field or by the gateway going; never holds a
            // lock across the Bot API call.
            bool newer = false;
            {
                std::unique_lock pending(profile_mu_);
                const auto newer_waiting = [&] {
                    auto it = profile_pending_.find(agent);
                    return it != profile_pending_.end() && it->second.contains(field);
                };
                profile_wake_.wait_for(pending, closing, env_.profile_second * wait_s,
                                       [&] { return newer_waiting() || stopping_.load(); });
                newer = newer_waiting();
            }
            if (closing.stop_requested() || stopping_.load()) break;
            if (newer) {
                log::info("telegram: profil — valeur plus récente, essai remplacé", {{"agent", agent}, {"method", method}});
                break;
            }
        }
    }
}

} // namespace dudove::telegram
