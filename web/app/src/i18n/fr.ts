// The page's own words in French: the views of the agents features, whose core speaks French.
import type { Operation } from '../bridge/owner-types';
import type { Cadence } from '../stores/agents';

const two = (n: number) => String(n).padStart(2, '0');
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const fr = {
  common: {
    refresh: 'Actualiser',
    cancel: 'Annuler',
    when: (ms: number | null) => (ms ? new Date(ms).toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' }) : ''),
    cadence(c: Cadence): string {
      switch (c.kind) {
        case 'once':
          return `une fois, le ${new Date(c.at_ms).toLocaleString('fr-FR', { dateStyle: 'short', timeStyle: 'short' })}`;
        case 'interval':
          return c.every_seconds % 3600 === 0
            ? `toutes les ${c.every_seconds / 3600} h`
            : c.every_seconds % 60 === 0
              ? `toutes les ${c.every_seconds / 60} min`
              : `toutes les ${c.every_seconds} s`;
        case 'daily_at':
          return `chaque jour à ${two(c.hour)} h ${two(c.minute)}`;
        case 'cron':
          return `cron ${c.expr}`;
      }
    },
  },

  optimizer: {
    title: 'Optimiseur',
    audit: 'Audit',
    days: 'Jours',
    readAudit: "Lire l'audit",
    auditOf: (days: number, machine: string) => `Audit de ${machine} sur ${plural(days, 'jour', 'jours')}`,
    auditFacts: (version: string, waiting: number, disk: number | null) =>
      `dudove ${version} · ${plural(waiting, 'élément attend', 'éléments attendent')} le propriétaire${disk === null ? '' : ` · disque utilisé à ${disk} %`}`,
    agentsTable: 'Agents audités',
    noAgent: 'Aucun agent audité sur cette machine.',
    col: {
      agent: 'Agent',
      model: 'Modèle',
      state: 'État',
      said: 'Messages',
      repeated: 'Répétés',
      asked: 'Validations demandées',
      refused: 'Refusées',
      expired: 'Expirées',
      tasks: 'Tâches',
      failures: 'Échecs',
      errors: 'Erreurs',
      waiting: 'En attente',
      account: 'Compte',
      agents: 'Agents',
      fiveHours: '5 heures',
      week: 'Semaine',
      guard: 'Garde',
      when: 'Quand',
      change: 'Changement',
      undo: 'Annulation',
    },
    paused: 'en pause',
    active: 'actif',
    lead: 'chef d’équipe',
    quotaTable: 'Quotas des comptes',
    guardOn: 'retient',
    guardOff: '—',
    pct: (p: number | null) => (p === null ? '—' : `${Math.round(p)} %`),
    share: (f: number) => `${Math.round(f * 100)} %`,
    daily: 'Analyse quotidienne',
    everyDay: 'Chaque jour',
    hour: 'Heure',
    minute: 'Minute',
    model: 'Modèle',
    saveSchedule: "Enregistrer l'horaire",
    scheduleSaved: 'Horaire enregistré.',
    analyseNow: 'Analyser maintenant',
    analyseDoes: "Une passe Claude sans outils lit l'audit et recommande des changements ; rien ne change tant que vous n'en appliquez aucun.",
    started: 'Analyse lancée.',
    runs: 'Analyses',
    noRun: 'Aucune analyse pour l’instant.',
    runsList: 'Analyses',
    openRun: (when: string) => `Ouvrir l'analyse du ${when}`,
    open: 'Ouvrir',
    state: { running: 'en cours', done: 'terminée', failed: 'échouée' } as Record<string, string>,
    runLine: (agents: number, daily: boolean, seen: boolean) =>
      `${plural(agents, 'agent', 'agents')}${daily ? ' · quotidienne' : ''}${seen ? '' : ' · pas encore vue'}`,
    runTitle: (when: string, state: string) => `Analyse du ${when} · ${state}`,
    running: "L'analyse est en cours…",
    truncated: 'Les audits ont été raccourcis pour tenir.',
    recommendations: 'Recommandations',
    noRecommendation: 'Aucune recommandation.',
    impact: 'impact',
    risk: 'risque',
    byHand: 'À faire à la main.',
    apply: 'Appliquer',
    applyLabel: (title: string) => `Appliquer : ${title}`,
    applied: (title: string) => `Appliqué : ${title}`,
    appliedThenUndone: 'Appliquée, puis annulée.',
    appliedForGood: 'Appliquée ; ce changement ne s’annule pas.',
    undo: 'Annuler',
    undoLabel: (what: string) => `Annuler : ${what}`,
    undoDoes: 'Remet ce que le changement a remplacé.',
    undone: (what: string) => `Annulé : ${what}`,
    changes: 'Changements appliqués cette semaine',
    changesDoes: "dudove garde chaque changement une semaine : jusque-là, il s'annule d'ici, même après avoir quitté cette vue.",
    noChange: 'Aucun changement appliqué cette semaine.',
    changesTable: 'Changements appliqués',
    undoneState: 'annulé',
    notUndoable: 'ne s’annule pas',
    // An operation in words, with the names of its agents and tasks.
    op(op: Operation, name: (agent: string) => string, title: (agent: string, task: string) => string): string {
      const agent = name(op.agent);
      const task = (id: string) => title(op.agent, id);
      switch (op.kind) {
        case 'message':
          return `Message à ${agent} : « ${op.text} »`;
        case 'agent_pause':
          return op.paused ? `Mettre ${agent} en pause` : `Reprendre ${agent}`;
        case 'agent_model':
          return `Modèle de ${agent} : ${op.model}`;
        case 'team_link':
          return `${agent} rejoint l'équipe de ${name(op.lead)}`;
        case 'free_pattern_add':
          return `${agent} peut utiliser ${op.pattern} sans demander`;
        case 'free_pattern_remove':
          return `${agent} redemande pour ${op.pattern}`;
        case 'task_pause':
          return `${op.paused ? 'Mettre en pause' : 'Reprendre'} la tâche « ${task(op.task)} » de ${agent}`;
        case 'task_cadence':
          return `Tâche « ${task(op.task)} » de ${agent} : ${fr.common.cadence(op.cadence)}`;
        case 'task_deliver':
          return `Tâche « ${task(op.task)} » de ${agent} : ${op.deliver === 'none' ? 'résultat gardé' : op.deliver === 'group' ? 'résultat au groupe' : 'résultat en privé'}`;
      }
    },
  },

  chief: {
    title: 'Chef et équipes',
    openAssistant: "Ouvrir l'assistant",
    assistantDoes: "Une session Claude de l'app dans son propre dossier, reprise là où elle en était.",
    chief: 'Le Chef',
    chiefIs: 'Le Chef ici est',
    noChief: "Aucun agent n'est le Chef ici.",
    tainted: ' Sa session est marquée : elle a lu quelque chose venu de dehors.',
    ownerMissing: " La clé de lancement du propriétaire n'est pas posée sur ce dudove.",
    decisionsOff: " Les décisions depuis l'app sont coupées : décidez sur Telegram.",
    hosts: (list: string) => `Hôtes qu'il peut joindre : ${list}`,
    agent: 'Agent',
    chooseAgent: 'Choisir un agent',
    makeChief: 'Nommer Chef',
    isChief: (name: string) => `${name} est le Chef.`,
    removeChief: 'Retirer le Chef',
    removeAsk: (name: string) => `Retirer ${name} du rôle de Chef ? Ses dossiers du rôle sont détachés ; les autres agents n'ont plus de Chef à qui demander.`,
    removeNow: 'Retirer maintenant',
    removed: "Cette machine n'a plus de Chef.",
    wake: 'Réveiller le Chef',
    woken: 'Le Chef a été réveillé.',
    requests: 'Demandes au Chef',
    noRequest: 'Aucune demande.',
    accept: 'Accepter',
    refuse: 'Refuser',
    acceptRequest: (what: string) => `Accepter la demande : ${what}`,
    refuseRequest: (what: string) => `Refuser la demande : ${what}`,
    requestDoes: 'Le Chef peut la prendre et la mener.',
    requestAccepted: 'Demande acceptée.',
    requestRefused: 'Demande refusée.',
    cards: 'Les cartes du Chef',
    // The six kinds of the action board, as the owner reads them on a card.
    kinds: {
      sessions: 'Lister les sessions',
      session_read: 'Lire une session',
      session_send: 'Écrire dans une session',
      session_open: 'Ouvrir une session',
      agent_create: 'Créer un agent',
      agent_edit: 'Modifier un agent',
    } as Record<string, string>,
    noCard: 'Aucune carte en attente.',
    until: (when: string) => `jusqu'au ${when}`,
    acceptCard: (what: string) => `Accepter la carte : ${what}`,
    refuseCard: (what: string) => `Refuser la carte : ${what}`,
    cardDoes: "L'action du Chef se fait.",
    cardAccepted: 'Carte acceptée.',
    cardRefused: 'Carte refusée.',
    courier: "Le courrier du Chef, ses ateliers et les escalades des chefs d'équipe passent par le veilleur de l'app ; la page ne les lit pas.",
    teams: 'Équipes',
    noTeam: "Aucun chef d'équipe sur cette machine.",
    teamOf: (name: string) => `Équipe de ${name}`,
    leadTag: (bot: boolean) => `chef d'équipe${bot ? ' · a un bot' : ''}`,
    members: (list: string) => `Membres : ${list || 'aucun'}`,
    demote: 'Rétrograder',
    demoteLabel: (name: string) => `Rétrograder ${name}`,
    demoteAsk: (name: string) => `Rétrograder ${name} ? Son équipe est défaite : ses membres n'ont plus de chef.`,
    demoteNow: 'Rétrograder maintenant',
    demoted: (name: string) => `${name} n'est plus chef d'équipe.`,
    cardsWaiting: 'Cartes en attente',
    cardsOf: (name: string) => `Cartes de ${name}`,
    teamCardDoes: "Le changement se fait ; il s'annule plus bas.",
    teamCardAccepted: 'Le changement du chef d’équipe est fait.',
    teamCardRefused: 'Le changement du chef d’équipe est abandonné.',
    journal: 'Journal',
    noJournal: "Aucun changement fait par ce chef d'équipe.",
    journalOf: (name: string) => `Journal de ${name}`,
    journalBy: (by: string, via: string) => `par ${by} via ${via}`,
    undoneAt: (when: string) => `Annulé le ${when}`,
    undo: 'Annuler',
    undoLabel: (field: string, name: string) => `Annuler ${field} de ${name}`,
    undoDoes: 'Remet ce qui était là avant.',
    undone: (field: string, name: string) => `Annulé : ${field} de ${name}.`,
  },
};
