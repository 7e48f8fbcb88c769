#include "claude/quota.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "store/accounts.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::quota {

namespace log = common::log;

QuotaGuard::QuotaGuard(std::optional<UsageSource> source, const common::Clock& clock)
    : source_(std::move(source)), clock_(clock), first_done_(!source_.has_value()),
      deadline_(clock.steady_now() + FIRST_EVALUATION_DEADLINE) {}

std::shared_ptr<QuotaGuard> QuotaGuard::from_env() { return with_source(usage_source_from_env()); }

std::shared_ptr<QuotaGuard> QuotaGuard::with_source(std::optional<UsageSource> source, const common::Clock& clock) {
    return std::make_shared<QuotaGuard>(std::move(source), clock);
}

std::expected<std::string, std::string> QuotaGuard::token_for(const home::Home& home, std::string_view key,
                                                              std::int64_t now_ms) const {
    const bool keychain_ok = source_->allow_keychain;
    std::shared_ptr<const Keychain> keychain = source_->keychain ? source_->keychain : SecurityKeychain::shared();
    if (key == prefs::MACHINE_KEY) {
        if (!keychain_ok) return std::unexpected("abonnement de la machine illisible en lecture par fichiers seulement");
        auto source = cred_source(home, std::nullopt);
        if (!source) return std::unexpected(source.error());
        return read_token(*source, now_ms, *keychain);
    }
    std::string id(key);
    auto account = accounts::get(home, id);
    if (!account) {
        log::warn("quota : accounts.json illisible — jeton lu comme pour une connexion classique",
                  {{"account", key}, {"error", account.error()}});
    } else if (*account && (*account)->kind == accounts::Kind::Token) {
        auto stored = accounts::token(home, id);
        if (!stored) return std::unexpected(stored.error().text);
        if (!*stored) return std::unexpected("abonnement par jeton : jeton absent");
        return std::move(**stored);
    }
    if (!keychain_ok) {
        auto dir = accounts::account_dir(home, id);
        if (!dir) return std::unexpected(std::move(dir.error().text));
        return read_token(CredSource::file(*dir / ".credentials.json"), now_ms, *keychain);
    }
    auto source = cred_source(home, id);
    if (!source) return std::unexpected(source.error());
    return read_token(*source, now_ms, *keychain);
}

std::expected<Usage, std::string> QuotaGuard::usage(const home::Home& home, std::string_view key,
                                                    std::int64_t now_ms) {
    if (!source_) return std::unexpected("garde-fou quota désactivé");
    {
        std::lock_guard lock(readings_mu_);
        auto it = readings_.find(key);
        if (it != readings_.end() && now_ms >= it->second.at_ms && now_ms - it->second.at_ms <= READING_TTL_MS)
            return it->second.result;
    }
    std::expected<Usage, std::string> result = [&]() -> std::expected<Usage, std::string> {
        auto token = token_for(home, key, now_ms);
        if (!token) return std::unexpected(token.error());
        return fetch(source_->base, *token, now_ms);
    }();
    if (result) {
        log::info("quota lu", {{"account", key}, {"five_hour_pct", result->five_hour_pct}, {"week_pct", result->week_pct}});
    } else {
        log::warn("quota inconnu", {{"account", key}, {"error", result.error()}});
    }
    std::lock_guard lock(readings_mu_);
    readings_.insert_or_assign(std::string(key), Reading{now_ms, result});
    return result;
}

namespace {

// The reset time of a window that is over, when it lies ahead; a past one is ignored with a warning.
std::optional<std::int64_t> future_reset(std::string_view key, std::string_view window,
                                         std::optional<std::int64_t> reset, std::int64_t now_ms) {
    if (!reset) return std::nullopt;
    if (*reset <= now_ms) {
        log::warn("quota : heure de reprise déjà passée — ignorée (règle des 6 h)",
                  {{"account", key}, {"window", window}, {"resets_ms", *reset}, {"now_ms", now_ms}});
        return std::nullopt;
    }
    return reset;
}

std::optional<std::int64_t> until_of(std::string_view key, const Usage& u, bool week_over, bool five_over,
                                     std::int64_t now_ms) {
    if (week_over) {
        auto week = future_reset(key, "semaine", u.week_resets_ms, now_ms);
        if (!week) return std::nullopt;
        if (!five_over) return week;
        auto five = future_reset(key, "5 h", u.five_hour_resets_ms, now_ms);
        if (!five) return std::nullopt;
        return std::max(*week, *five);
    }
    if (five_over) return future_reset(key, "5 h", u.five_hour_resets_ms, now_ms);
    return std::nullopt;
}

} // namespace

std::vector<Transition> QuotaGuard::evaluate(const home::Home& home, const std::vector<std::string>& keys,
                                             std::int64_t now_ms) {
    std::lock_guard evaluation(evaluation_mu_);
    std::optional<prefs::Prefs> read = prefs::quota_prefs(home);
    const bool known = read.has_value();
    if (!known)
        log::warn("garde-fou quota : réglages illisibles et jamais lus — seuils par défaut, activation seulement",
                  {{"keys", keys.size()}});
    const prefs::Prefs preferences = read.value_or(prefs::Prefs{});

    std::vector<Transition> transitions;
    for (const std::string& key : keys) {
        auto reading = usage(home, key, now_ms);
        std::lock_guard active(active_mu_);
        auto it = active_.find(key);

        if (!reading) {
            if (!known || it == active_.end() || !it->second.on) continue;
            Active& entry = it->second;
            bool reset_passed = entry.until_ms && now_ms > *entry.until_ms;
            bool long_silence = !entry.until_ms && now_ms - entry.last_ok_ms > LIFT_WITHOUT_READING_MS;
            if (!reset_passed && !long_silence) continue;
            bool had_reset = entry.until_ms.has_value();
            entry = Active{std::nullopt, entry.last_ok_ms, false};
            {
                std::lock_guard lifted(lifted_mu_);
                lifted_.insert_or_assign(key, now_ms);
            }
            log::warn("garde-fou quota levé : heure de reprise passée ou 6 h sans lecture, usage illisible",
                      {{"account", key}, {"reset_known", had_reset}, {"since_ok_ms", now_ms - entry.last_ok_ms}});
            transitions.push_back(Transition{std::nullopt, key, false});
            continue;
        }

        const Usage& u = *reading;
        prefs::Thresholds t = prefs::thresholds(preferences.quota, key);
        const bool week_over = u.week_pct >= t.week_pct;
        const bool five_over = u.five_hour_pct >= t.five_hour_pct;
        const bool over = week_over || five_over;

        if (!known && !over) {
            if (it != active_.end() && it->second.on)
                log::warn("garde-fou quota gardé actif : sous les seuils par défaut, mais réglages illisibles",
                          {{"account", key}});
            continue;
        }
        if (!over) {
            std::lock_guard lifted(lifted_mu_);
            if (lifted_.erase(key) > 0)
                log::debug("quota lu sous les seuils — levée faute de lecture oubliée (prochaine activation annoncée)",
                           {{"account", key}});
        }
        std::optional<std::int64_t> until = over ? until_of(key, u, week_over, five_over, now_ms) : std::nullopt;
        bool changed = it == active_.end() ? over : over != it->second.on;
        if (changed) {
            log::warn("garde-fou quota : changement d'état", {{"account", key},
                                                                {"on", over},
                                                                {"five_hour_pct", u.five_hour_pct},
                                                                {"week_pct", u.week_pct}});
            transitions.push_back(Transition{u, key, over});
        }
        active_.insert_or_assign(key, Active{until, now_ms, over});
    }

    {
        std::lock_guard first(first_mu_);
        if (!first_done_) {
            first_done_ = true;
            first_cv_.notify_all();
            log::info("garde-fou quota : première évaluation terminée", {{"keys", keys.size()}});
        }
    }
    return transitions;
}

bool QuotaGuard::is_active(std::string_view key) const {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    return it != active_.end() && it->second.on;
}

std::optional<std::int64_t> QuotaGuard::active_until(std::string_view key) const {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    if (it == active_.end() || !it->second.on) return std::nullopt;
    return it->second.until_ms;
}

std::optional<Active> QuotaGuard::entry(std::string_view key) const {
    std::lock_guard lock(active_mu_);
    auto it = active_.find(key);
    if (it == active_.end()) return std::nullopt;
    return it->second;
}

void QuotaGuard::hold(std::string_view key, std::int64_t end_ms) {
    std::int64_t stored;
    {
        std::lock_guard lock(holds_mu_);
        auto [it, inserted] = holds_.try_emplace(std::string(key), end_ms);
        if (!inserted) it->second = std::max(it->second, end_ms);
        stored = it->second;
    }
    log::warn("limite d'abonnement : tâches et relectures en attente jusqu'à la reprise",
              {{"account", key}, {"until_ms", stored}});
}

std::optional<std::int64_t> QuotaGuard::held_until(std::string_view key) {
    std::int64_t now = clock_.now_ms();
    {
        std::lock_guard lock(holds_mu_);
        auto it = holds_.find(key);
        if (it == holds_.end()) return std::nullopt;
        if (it->second > now) return it->second;
        holds_.erase(it);
    }
    log::info("limite d'abonnement passée — tâches et relectures reprennent", {{"account", key}});
    return std::nullopt;
}

bool QuotaGuard::quiet_rearm(const Transition& transition, std::int64_t now_ms) {
    if (!transition.on) return false;
    std::optional<std::int64_t> lifted_at;
    {
        std::lock_guard lock(lifted_mu_);
        auto it = lifted_.find(transition.account);
        if (it == lifted_.end()) return false;
        lifted_at = it->second;
        lifted_.erase(it);
    }
    std::int64_t since = now_ms - *lifted_at;
    if (since > QUIET_REARM_MS) return false;
    log::info("garde-fou quota réarmé peu après une levée faute de lecture — avis Telegram tu",
              {{"account", transition.account}, {"since_lift_ms", since}});
    return true;
}

std::optional<Usage> QuotaGuard::last_reading(std::string_view key) const {
    std::lock_guard lock(readings_mu_);
    auto it = readings_.find(key);
    if (it == readings_.end() || !it->second.result) return std::nullopt;
    return *it->second.result;
}

bool QuotaGuard::credentials_present(const home::Home& home, std::string_view key) const {
    const bool keychain_ok = source_ && source_->allow_keychain;
    std::shared_ptr<const Keychain> keychain =
        source_ && source_->keychain ? source_->keychain : SecurityKeychain::shared();
    if (key == prefs::MACHINE_KEY) {
        if (!keychain_ok) return false;
        auto source = cred_source(home, std::nullopt);
        return source && has_credentials(*source, *keychain);
    }
    std::string id(key);
    auto account = accounts::get(home, id);
    if (!account || !*account) return false;
    if ((*account)->kind == accounts::Kind::Token) {
        auto stored = accounts::token(home, id);
        return stored && stored->has_value();
    }
    if (keychain_ok) {
        auto source = cred_source(home, id);
        return source && has_credentials(*source, *keychain);
    }
    auto dir = accounts::account_dir(home, id);
    std::error_code ec;
    return dir && fs::is_regular_file(*dir / ".credentials.json", ec);
}

bool QuotaGuard::first_evaluation_done() {
    {
        std::lock_guard lock(first_mu_);
        if (first_done_) return true;
    }
    if (clock_.steady_now() < deadline_) return false;
    if (!deadline_warned_.exchange(true))
        log::warn("garde-fou quota : première évaluation toujours absente après l'échéance — tenue pour faite "
                  "(agents en « pause » libérés)");
    return true;
}

bool QuotaGuard::wait_first_evaluation(std::chrono::milliseconds timeout) {
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, timeout, [&] { return first_done_; });
    return first_done_;
}

bool QuotaGuard::wait_first_evaluation(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, stop, timeout, [&] { return first_done_; });
    return first_done_;
}

// ---- limit hits ---------------------------------------------------------------------------------

namespace {

// Leading ASCII digits of `part` after trimming, saturating; none without a digit.
std::optional<std::uint64_t> leading_number(std::string_view part) {
    part = common::text::trim_ascii(part);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (char c : part) {
        if (c < '0' || c > '9') break;
        ++digits;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

std::optional<std::int64_t> end_from_text(std::string_view text) {
    std::size_t bar = text.find('|');
    while (bar != std::string_view::npos) {
        std::size_t next = text.find('|', bar + 1);
        std::string_view part = text.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
        if (auto n = leading_number(part)) {
            std::uint64_t ms = *n <= 10'000'000'000ULL ? *n * 1000 : *n;
            return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX)));
        }
        bar = next;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> rate_limit_until(bool is_error, std::optional<std::int64_t> status, bool rejected,
                                             std::optional<std::int64_t> reset_ms,
                                             std::optional<std::string_view> text, std::int64_t now_ms) {
    const bool error_429 = is_error && status == 429;
    if (!error_429 && !rejected) return std::nullopt;
    std::optional<std::int64_t> end = reset_ms;
    if (!end && error_429 && text) end = end_from_text(*text);
    if (end && *end > now_ms) return std::min(*end, now_ms + LIFT_WITHOUT_READING_MS);
    return now_ms + 900'000;
}

// ---- notices ------------------------------------------------------------------------------------

std::optional<std::string> own_or_fallback(const prefs::Prefs& prefs, const store::AgentConfig& agent) {
    std::optional<std::string> fallback = prefs::models_for(prefs, agent).fallback;
    if (!fallback) return std::nullopt;
    if (*fallback == agent.model) return std::string();
    return fallback;
}

std::string conv_line(std::vector<std::optional<std::string>> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) return "La conversation continue.";
    if (values.size() == 1) {
        if (!values[0]) return "La conversation est en pause jusqu’à la levée.";
        if (values[0]->empty()) return "La conversation continue sur son modèle.";
        return fmt::format("La conversation continue sur le modèle de secours `{}`.", *values[0]);
    }
    if (!values[0]) return "Chaque agent suit son propre réglage : modèle de repli ou pause jusqu’à la levée.";
    return "La conversation continue sur le modèle de repli propre à chaque agent.";
}

std::string at_phrase(std::int64_t ms, std::int64_t now_ms, const clock::Tz& tz) {
    std::string phrase = clock::when(ms, now_ms, tz);
    if (phrase.starts_with("le ")) return phrase;
    return fmt::format("à {}", phrase);
}

std::string notice_md_at(const Transition& transition, const std::vector<std::optional<std::string>>& values,
                         const prefs::Thresholds& thresholds, std::int64_t now_ms, const clock::Tz& tz) {
    std::size_t paused = static_cast<std::size_t>(std::count(values.begin(), values.end(), std::nullopt));
    std::string resume = paused == 0              ? ""
                         : paused == values.size() ? " La conversation reprend."
                                                   : " Les conversations en pause reprennent.";
    if (transition.on && transition.usage) {
        const Usage& u = *transition.usage;
        std::string levels = fmt::format(" : 5 h {} % · semaine {} %", std::llround(u.five_hour_pct), std::llround(u.week_pct));
        std::string resets;
        if (u.week_pct >= thresholds.week_pct && u.week_resets_ms)
            resets += fmt::format(" Semaine remise à zéro {}.", at_phrase(*u.week_resets_ms, now_ms, tz));
        if (u.five_hour_pct >= thresholds.five_hour_pct && u.five_hour_resets_ms)
            resets += fmt::format(" Fenêtre de 5 h remise à zéro {}.", at_phrase(*u.five_hour_resets_ms, now_ms, tz));
        return fmt::format("⚠️ garde-fou quota — abonnement « {} »{}. Tâches planifiées et relectures suspendues. {}{}",
                           transition.account, levels, conv_line(values), resets);
    }
    if (transition.usage)
        return fmt::format("✅ garde-fou quota levé — abonnement « {} » : tâches planifiées et relectures reprennent.{}",
                           transition.account, resume);
    return fmt::format("ℹ️ garde-fou quota levé faute de lecture — abonnement « {} » : usage illisible (heure de reprise "
                       "passée ou 6 h sans lecture). Tâches planifiées et relectures reprennent.{} Si la prochaine "
                       "lecture dépasse encore les seuils, le garde-fou se réarme sans nouvel avis{}.",
                       transition.account, resume, paused > 0 ? " (la conversation se remet alors en pause)" : "");
}

std::string transition_notice(const home::Home& home, const Transition& transition,
                              const std::vector<store::AgentConfig>& agents, std::int64_t now_ms,
                              const clock::Tz& tz) {
    std::optional<prefs::Prefs> read = prefs::quota_prefs(home);
    const prefs::Prefs preferences = read.value_or(prefs::Prefs{});
    prefs::Thresholds thresholds = prefs::thresholds(preferences.quota, transition.account);
    std::vector<std::optional<std::string>> values;
    values.reserve(agents.size());
    for (const auto& agent : agents) values.push_back(own_or_fallback(preferences, agent));
    std::string notice = notice_md_at(transition, values, thresholds, now_ms, tz);
    if (read || !transition.on) return notice;

    std::vector<std::optional<std::string>> own;
    std::size_t others = 0;
    for (std::size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].fallback_model) own.push_back(values[i]);
        else ++others;
    }
    if (others == 0) return notice;
    log::warn("garde-fou quota : avis d'activation — réglages illisibles, conversations tenues",
              {{"account", transition.account}, {"agents", others}});
    std::string replacement = fmt::format(
        "Conversations en attente : réglages illisibles. Pour reprendre, {}. Le garde-fou ne se lève pas tant que le "
        "fichier est illisible.",
        prefs::unreadable_settings_fix(home));
    if (!own.empty()) replacement += fmt::format(" Agents avec leur propre réglage de secours : {}", conv_line(own));
    std::string line = conv_line(values);
    if (auto at = notice.find(line); at != std::string::npos) notice.replace(at, line.size(), replacement);
    return notice;
}

} // namespace dudove::quota
