/*
 * Runs a plan's steps in order through the given runner and turns what each one returns into
 * progress events and a final outcome. A step succeeds when its command starts, exits with 0 and
 * prints what its check accepts; otherwise the text of the first of these to go wrong becomes the
 * failure. Optional failures are kept in one of two outcome slots, which also decide what is
 * skipped later, while a required failure ends the run as an error. Some decisions rest on exact
 * step labels, so those texts are part of the logic here.
 */
#include "install/plan_run.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/record_json.hpp"
#include "install/bundle.hpp"

namespace app::install {

namespace {


// The label's first word picks the outcome slot. Rewording such a label would file the step's
// failure under voice, and skip voice steps instead of browser ones.
bool browser_family(const Step& step) { return step.label.starts_with("Navigateur"); }

// Leading blanks are dropped, then the text is cut at the next blank: " ab12  file" gives "ab12".
// Blank or empty input gives "", and a lone word is returned whole.
std::string first_word(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return "";
    text.remove_prefix(start);
    return std::string(text.substr(0, text.find_first_of(" \t\r\n\v\f")));
}

// The host a failure hint names: what follows "--", or for scp the part of its target before ":".
std::string hint_host(const Step& step) {
    std::string host;
    // The bound leaves room for the argument after "--", so a trailing "--" gives no host. An scp
    // target such as "box:/tmp/f" then overrides the result with "box".
    for (std::size_t i = 0; i + 1 < step.args.size(); ++i)
        if (step.args[i] == "--") {
            host = step.args[i + 1];
            break;
        }
    if (step.program == "scp" && !step.args.empty() && step.args.back().find(':') != std::string::npos)
        host = step.args.back().substr(0, step.args.back().find(':'));
    return host;
}

// Returns nothing when the output is accepted, otherwise the message to show. It is called after
// an exit code of 0, so it catches commands that ended well but left the wrong result.
std::optional<std::string> check_output(const Check& check, std::string_view out) {
    if (const auto* sha = std::get_if<Check::Sha256>(&check.kind)) {
        if (first_word(out) == sha->expected) return std::nullopt;
        return std::string("empreinte SHA-256 différente : binaire abîmé pendant l'envoi");
    }
    if (const auto* version = std::get_if<Check::Version>(&check.kind)) {
        auto ok = bundle::check_version(out, version->expected);
        if (ok) return std::nullopt;
        return fmt::format("{} ; l'ancien binaire reste en place", ok.error());
    }
    if (const auto* claude = std::get_if<Check::ClaudeMin>(&check.kind)) {
        const auto lowest = parse_claude_version(claude->lowest);
        // Lines without a readable version are passed over, and the first readable one decides.
        // With 2.1.0 as the lowest, a notice followed by 2.0.9 is refused even if 2.2.0 comes on a
        // later line.
        for (std::string_view rest = out; !rest.empty();) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            const auto seen = parse_claude_version(line);
            if (!seen) continue;
            // If the required minimum itself can't be parsed, a version that was read is still
            // refused.
            if (lowest && *seen >= *lowest) return std::nullopt;
            return fmt::format("Claude installé pour kestrune trop ancien ({}.{}.{}, il faut au moins {}) : l'installateur "
                               "officiel n'a pas abouti — vérifie la connexion internet du serveur, puis relance "
                               "l'installation (« Réparer »)",
                               std::get<0>(*seen), std::get<1>(*seen), std::get<2>(*seen), claude->lowest);
        }
        return fmt::format("Claude introuvable pour kestrune après l'installateur officiel (aucune version lue, il faut au moins "
                           "{}) : vérifie la connexion internet du serveur, puis relance l'installation (« Réparer »)",
                           claude->lowest);
    }
    // A check of another kind accepts whatever was printed.
    return std::nullopt;
}

} // namespace

nlohmann::ordered_json Progress::to_json() const {
    using common::record::field;
    return common::record::to_json(*this, field("index", &Progress::index), field("total", &Progress::total),
                                   field("label", &Progress::label), field("status", &Progress::status),
                                   field("error", &Progress::error));
}

std::expected<RunOutcome, common::Error> run_plan(link::ssh::Runner& runner, const Plan& plan,
                                                const std::function<void(Progress)>& progress) {
    RunOutcome outcome;
    bool upload_dir_made = false;
    const std::uint64_t total = plan.steps.size();
    for (std::uint64_t index = 0; index < total; ++index) {
        const Step& step = plan.steps[index];
        auto report = [&](std::string status, std::optional<std::string> error) {
            progress(Progress{index, total, step.label, std::move(status), std::move(error)});
        };
        // A reference, so the failure stored through it further down is what makes this test skip
        // the family's later optional steps. Required steps run whatever the slot holds.
        auto& family = browser_family(step) ? outcome.browser_failed : outcome.voice_failed;
        if (step.optional && family) {
            log::info(LOG, "installation : étape facultative sautée (une précédente a échoué)",
                      {{"step", index}, {"label", step.label}});
            report("skipped", std::nullopt);
            continue;
        }
        report("running", std::nullopt);
        log::info(LOG, "installation : étape", {{"step", index}, {"total", total}, {"label", step.label}});

        std::optional<std::string> failure;
        auto out = runner.run(step.program, step.args, std::chrono::seconds(step.timeout));
        if (!out) failure = out.error().text;
        else if (out->code != 0) failure = link::ssh::failure_message(step.program, hint_host(step), *out);
        else failure = check_output(step.check, out->stdout_text);

        if (!failure) {
            // Tracks whether the upload folder is still on the server, so that a later required
            // failure can name it. Both texts must match the plan's labels exactly.
            if (step.label == "Dossier d'envoi privé") upload_dir_made = true;
            if (step.label == "Ranger le dossier d'envoi (vide)") upload_dir_made = false;
            report("done", std::nullopt);
            continue;
        }
        // A failed optional step is reported as skipped, but with its error; one passed over
        // because of an earlier failure carries none. That difference tells the two apart.
        if (step.optional) {
            log::warn(LOG, "installation : étape facultative en échec — le plan continue sans elle",
                      {{"step", index}, {"label", step.label}});
            report("skipped", *failure);
            family = StepFailure{step.label, *failure};
            continue;
        }
        std::string text = *failure;
        if (upload_dir_made)
            text += fmt::format(" — le dossier d'envoi {} reste sur le VPS (à ranger à la main)", plan.upload_dir);
        log::warn(LOG, "installation : étape en échec", {{"step", index}, {"label", step.label}});
        report("failed", text);
        return std::unexpected(common::Error::upstream(fmt::format("{} : {}", step.label, text)));
    }
    if (outcome.voice_failed)
        log::warn(LOG, "installation terminée, sauf une étape facultative (vocaux)", {{"label", outcome.voice_failed->label}});
    if (outcome.browser_failed)
        log::warn(LOG, "installation terminée, sauf le navigateur", {{"label", outcome.browser_failed->label}});
    return outcome;
}

} // namespace app::install
