#include "team/tick.hpp"

#include <fmt/format.h>

#include "chief/board.hpp"
#include "common/log.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::team {

namespace log = common::log;
namespace actions = chief::actions;

std::size_t tick(const home::Home& home, const CloseCard& close_card, std::int64_t now_ms) {
    auto agents = store::list(home);
    if (!agents) {
        log::warn("[team] échéance des cartes : agents illisibles", {{"error", agents.error()}});
        return 0;
    }
    std::size_t leads = 0;
    std::size_t told = 0;
    for (const auto& lead : *agents) {
        if (!lead.lead) continue;
        ++leads;
        auto swept = actions::sweep_on(actions::Board::of_lead(lead.id), home, now_ms);
        if (!swept) {
            log::warn("[team] échéance des cartes : sortie illisible", {{"lead", lead.id}, {"error", swept.error()}});
            continue;
        }
        for (const auto& s : *swept) {
            const auto& e = s.entry;
            if (!e.gate) continue;
            log::info("[team] action retirée de la sortie à l'échéance", {{"lead", lead.id},
                                                                          {"id", e.id},
                                                                          e.gate->accept
                                                                              ? log::Field("accept", *e.gate->accept)
                                                                              : log::Field("accept", log::Bare{"null"}),
                                                                          {"taken", e.taken},
                                                                          {"delivered", e.delivered}});
            if (!e.gate->accept) {
                if (e.gate->tg) close_card(lead.id, *e.gate->tg, EXPIRED_NOTE);
                inbox::tell(home, lead.id,
                            fmt::format("action {} ({}) expirée (24 h sans accord du propriétaire) : rien n'a été fait",
                                        e.id, actions::summary(e)),
                            now_ms);
                ++told;
            } else if (*e.gate->accept && !e.delivered) {
                log::warn("[team] carte acceptée sans remise notée, rangée (l'échec a été dit à la décision)",
                          {{"lead", lead.id}, {"id", e.id}});
            }
        }
    }
    if (told > 0) log::info("[team] cartes expirées dites aux sous-chefs", {{"leads", leads}, {"told", told}});
    return told;
}

} // namespace dudove::team
