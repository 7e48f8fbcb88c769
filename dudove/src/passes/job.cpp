#include "passes/job.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "chief/trust.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/store.hpp"
#include "base/media.hpp"

namespace dudove::oneshot {

namespace log = common::log;
namespace fs = std::filesystem;
using claude_cli::PassTools;

namespace {

constexpr std::string_view READ_REFUSAL = "refusé : l'atelier ne lit que le dossier de sa passe";
constexpr std::size_t NOTE_BYTES = 16'384;
constexpr std::size_t OUT_ENTRIES = 64;

bool listed(const std::vector<std::string>& list, std::string_view host) {
    return std::find(list.begin(), list.end(), host) != list.end();
}

// Appends when new and the list still has room; true when it did.
bool add_host(std::vector<std::string>& list, std::string_view host) {
    const std::size_t before = list.size();
    net_refusal::push(list, std::string(host), net_refusal::MAX_HOSTS);
    return list.size() > before;
}

// "blocage" or "blocked", bare or with a text extension, in any case.
bool is_blocking_note(std::string_view name) {
    std::string lower = common::text::ascii_lower(name);
    std::string_view stem = lower;
    if (auto dot = stem.find('.'); dot != std::string_view::npos) {
        std::string_view ext = stem.substr(dot + 1);
        if (ext != "md" && ext != "txt" && ext != "markdown") return false;
        stem = stem.substr(0, dot);
    }
    return stem == "blocage" || stem == "blocked";
}

} // namespace

std::optional<runner::AskDecision> job_read_gate(PassTools tools, const fs::path& folder, std::string_view tool,
                                                 const nlohmann::json& input) {
    if (tools != PassTools::Job) return std::nullopt;
    if (tool != "LS" && tool != "Read" && tool != "Grep" && tool != "Glob") return std::nullopt;
    if (!chief::trust::untrusted_source(tool, input, folder)) return std::nullopt;
    return runner::AskDecision::deny(std::string(READ_REFUSAL));
}

std::optional<runner::AskDecision> job_network_gate(const home::Home& home, std::string_view agent, PassTools tools,
                                                    std::string_view tool, const std::optional<std::string>& host) {
    if (tools != PassTools::Job || tool != "SandboxNetworkAccess") return std::nullopt;
    if (host) {
        if (auto record = store::get(home, agent)) {
            const auto& granted = record->chief ? record->pass_hosts : record->allowed_hosts;
            if (listed(granted, *host)) {
                log::info("atelier : accès réseau vers un hôte déjà permis", {{"agent", agent}});
                return runner::AskDecision::allow();
            }
        }
    }
    log::warn("atelier : accès réseau refusé sans carte", {{"agent", agent}});
    return runner::AskDecision::deny(std::string(JOB_REFUSAL));
}

void note_refused_host(std::vector<std::string>& refused, std::string_view agent,
                       const std::optional<std::string>& host, const nlohmann::json& input) {
    std::optional<std::string> noted = host;
    if (!noted && input.is_object()) {
        auto it = input.find("host");
        if (it != input.end() && it->is_string()) noted = net_refusal::clean_host(it->get_ref<const std::string&>());
    }
    if (noted && add_host(refused, *noted)) {
        log::info("atelier : hôte refusé relevé (demande réseau)", {{"agent", agent}, {"host", *noted}});
        return;
    }
    if (!host) log::warn("atelier : demande réseau refusée sans nom d'hôte lisible", {{"agent", agent}});
}

runner::AskDecision job_sensitive(std::vector<std::string>& refused, std::string_view agent, std::string_view tool,
                                  const std::optional<std::string>& host) {
    if (host) add_host(refused, *host);
    log::warn("atelier : action sensible refusée sans carte", {{"agent", agent}, {"tool", tool}});
    return runner::AskDecision::deny(std::string(JOB_REFUSAL));
}

std::vector<std::string> signaled_hosts(std::string_view agent, std::string_view kind, const fs::path& folder,
                                        const net_refusal::Tracker& tracker, const std::vector<std::string>& refused) {
    std::vector<std::string> out;
    auto offer = [&](const std::string& host) {
        if (!listed(refused, host)) add_host(out, host);
    };
    for (const auto& host : tracker.hosts()) offer(host);

    std::uint64_t from_notes = 0;
    std::error_code ec;
    fs::directory_iterator entries(folder / "out", ec);
    std::size_t examined = 0;
    for (; !ec && entries != fs::directory_iterator() && examined < OUT_ENTRIES; entries.increment(ec), ++examined) {
        std::string name = entries->path().filename().native();
        if (!is_blocking_note(name)) continue;
        // Opened inside the pass folder without following links: the pass wrote it.
        auto note = base::media::open_confined(folder, "out/" + name);
        const auto bytes = note ? common::file::read_up_to(note->file.get(), NOTE_BYTES) : std::unexpected(ELOOP);
        if (!bytes) {
            log::info("atelier : note de blocage écartée (lien ou illisible)", {{"agent", agent}});
            continue;
        }
        for (const auto& host : net_refusal::blocage_hosts(common::text::utf8_lossy(*bytes))) {
            ++from_notes;
            offer(host);
        }
    }

    log::info("atelier : hôtes relevés (refusés = demandes réseau ; signalés = information seulement)",
              {{"agent", agent},
               {"kind", kind},
               {"refuses", static_cast<std::uint64_t>(refused.size())},
               {"flux", static_cast<std::uint64_t>(tracker.hosts().size())},
               {"note", from_notes},
               {"refus_vus", tracker.refusals()},
               {"signales", static_cast<std::uint64_t>(out.size())}});
    return out;
}

} // namespace dudove::oneshot
