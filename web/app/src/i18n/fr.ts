// The page's own words in French: the views of the agents features, whose core speaks French.
import type { Operation } from '../bridge/owner-types';
import type { HeldToken, MachineStatus, PlanReport, ReconcileReport, ServiceStatus, StepStatus } from '../bridge/agents-types';
import type { Cadence, ServiceAction } from '../bridge/agents-types';
import type { AgentMood, StatusWords } from './shapes';
import { daemonAbsent, stoppedPid } from '../lib/daemon-down';

const two = (n: number) => String(n).padStart(2, '0');
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export const fr = {
  common: {
    // The bar's names of the French views; the Chief is a name, not a word.
    views: { chief: 'Chief', browser: 'Navigateur', optimizer: 'Optimiseur', agents: 'Agents', agent: 'Agent', machines: 'Machines' },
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

  // The agents of a machine, one agent's page and its parts.
  agents: {
    title: 'Agents',
    machine: 'Machine',
    machines: 'Machines',
    live: (version: string | null) => `En direct · dudove ${version ?? ''}`,
    notLive: (why: string | null) => (why ? `Hors ligne : ${why}` : 'Hors ligne'),
    unread: (machine: string, why: string) => `${machine} : agents illisibles (${why})`,
    listOf: (machine: string) => `Agents de ${machine}`,
    none: (machine: string) => `${machine} : aucun agent pour l'instant.`,
    card: (name: string, state: string) => `${name} : ${state}`,
    mood: {
      unknown: 'état inconnu',
      paused: 'en pause',
      asking: 'attend ta validation',
      working: 'au travail',
      waiting: 'en attente',
      stopped: 'arrêté',
      idle: 'au repos',
    } satisfies Record<AgentMood, string>,
    create: {
      title: (machine: string) => `Nouvel agent · ${machine}`,
      form: 'Nouvel agent',
      name: 'Nom',
      nameOf: 'Nom du nouvel agent',
      role: 'Rôle',
      roleOf: 'Rôle du nouvel agent',
      model: 'Modèle',
      modelOf: 'Modèle du nouvel agent',
      modelDefault: 'celui de dudove par défaut',
      submit: "Créer l'agent",
    },
    page: {
      all: 'Tous les agents',
      reading: "Lecture de l'agent…",
      deleted: (trashed: string, telegram?: string) => `Supprimé : gardé dans ${trashed}${telegram ? ` (Telegram : ${telegram})` : ''}.`,
      resume: (name: string) => `Reprendre ${name}`,
      pause: (name: string) => `Mettre ${name} en pause`,
      remove: (name: string) => `Supprimer ${name}`,
      removeAsk: (name: string) => `Supprimer ${name} ?`,
      removeDoes: (name: string) => `Supprimer ${name} ? Son dossier part à la corbeille.`,
      removeNow: 'Supprimer maintenant',
      cannot: (machine: string) => `Indisponible tant que le dudove de ${machine} ne répond pas.`,
      parts: "Parties de l'agent",
      tabs: { talk: 'Conversation', settings: 'Réglages', tasks: 'Tâches planifiées', files: 'Fichiers', telegram: 'Telegram', extras: 'Skills et dépôts' },
    },
    mode: {
      title: 'Mode Agents',
      off: "Mode Agents coupé : les sessions Claude de l'app n'ont pas les outils des agents, et les demandes en attente ne peuvent pas être acceptées (elles peuvent encore être refusées).",
      on: "Mode Agents actif : les sessions Claude de l'app peuvent utiliser les outils des agents.",
    },
    talk: {
      with: (name: string) => `Conversation avec ${name}`,
      lines: (name: string) => `Messages avec ${name}`,
      you: 'Toi',
      unnamed: 'Compte Telegram sans nom',
      none: "Aucun message pour l'instant.",
      asking: (name: string) => `${name} attend ta validation :`,
      seeWaiting: 'voir ce qui attend',
      working: (name: string) => `${name} travaille…`,
      box: (name: string) => `Message à ${name}`,
      send: 'Envoyer',
      stop: 'Arrêter le tour',
      fresh: 'Nouvelle session',
    },
    files: {
      title: 'Fichiers',
      send: "Envoyer un fichier dans la boîte de l'agent",
      pick: 'Fichier à envoyer',
      choose: 'Choisir un fichier…',
      drops: 'Les fichiers déposés sur la fenêtre pendant que cette page est ouverte partent aussi.',
      refused: 'Fichiers non envoyés',
      sending: (name: string) => `Envoi de ${name}`,
      sent: 'Fichiers envoyés',
      note: 'Message avec les fichiers',
      notePlaceholder: 'À quoi ils servent',
      noteDefault: 'Fichiers joints',
      give: "Donner les fichiers à l'agent",
      carried: 'Fichiers des messages',
      noneCarried: "Aucun message n'a encore porté de fichier.",
      of: 'Fichiers du message',
      save: 'Enregistrer dans Téléchargements',
      saveShort: 'Enregistrer',
      saveOf: (name: string) => `Enregistrer ${name} dans Téléchargements`,
      saved: (path: string) => `Enregistré : ${path}`,
      size(bytes: number): string {
        const one = (n: number) => n.toFixed(1).replace('.', ',').replace(/,0$/, '');
        if (bytes < 1024) return `${bytes} o`;
        if (bytes < 1024 * 1024) return `${one(bytes / 1024)} Ko`;
        return `${one(bytes / (1024 * 1024))} Mo`;
      },
    },
    telegram: {
      title: 'Bot Telegram',
      reads: (username: string | null | undefined, id: number | undefined) => `Lit le bot${username ? ` @${username}` : ''}${id ? ` (${id})` : ''}.`,
      none: 'Aucun bot Telegram.',
      tokenForm: 'Jeton du bot Telegram',
      token: 'Jeton du bot',
      tokenPlaceholder: '123456:ABC…',
      replace: 'Remplacer le bot',
      give: "Donner ce bot à l'agent",
      remove: 'Retirer le bot',
      removeAsk: 'Retirer le bot ?',
      removeDoes: "Retirer le bot ? L'agent cesse de le lire ; pour le lui rendre, il faudra coller de nouveau son jeton.",
      removeNow: 'Retirer maintenant',
      unchecked: (list: string) => ` (non vérifié sur : ${list})`,
      moveForm: 'Déplacer le bot',
      toMachine: 'Vers la machine',
      toMachineOf: 'Machine où déplacer le bot',
      toAgent: "Vers l'agent",
      chooseAgent: 'Choisis un agent',
      noAgentThere: "Aucun autre agent sur cette machine.",
      toAgentOf: 'Agent où déplacer le bot',
      move: '« Déplacer »',
      moveAsk: 'Déplacer le bot ?',
      moveDoes: (agent: string, machine: string) => `Déplacer le bot vers ${agent} sur ${machine} ? Cet agent cessera de le lire.`,
      moveNow: 'Déplacer maintenant',
      moving: 'Déplacement en cours…',
      moved: (username: string | null, agent: string, machine: string, warning?: string) =>
        `${username ? `@${username}` : 'Le bot'} est passé à ${agent} sur ${machine}.${warning ? ` ${warning}` : ''}`,
      pending: "Déplacements que l'app doit encore régler",
      pendingList: 'Déplacements de bots non réglés',
      held: (h: HeldToken) => `${h.bot_id !== null ? `bot ${h.bot_id}` : 'bot'} de ${h.machine}/${h.agent}${h.target ? ` → ${h.target}` : ''} : ${h.problem}`,
      duplicate: (id: number, places: string) => `Le bot ${id} est lu à plusieurs endroits : ${places}`,
      noneMoves: 'Aucun.',
      reconcile: 'Vérifier les déplacements maintenant',
      report: (r: ReconcileReport) =>
        `Confirmés : ${r.confirmed.join(', ') || 'aucun'} · annulés : ${r.cancelled.join(', ') || 'aucun'} · en cours : ${r.settling}${r.unreachable.length ? ` · injoignables : ${r.unreachable.join(', ')}` : ''}`,
      undecided: (place: string, why: string) => `${place} : ${why}`,
    },
    settings: {
      of: (name: string) => `Réglages de ${name}`,
      record: (name: string) => `Fiche de ${name}`,
      name: 'Nom',
      model: 'Modèle',
      effort: 'Effort',
      effortDefault: 'celui du modèle par défaut',
      role: 'Rôle',
      saveRecord: 'Enregistrer la fiche',
      soul: "Âme (remplace toute l'âme)",
      soulOf: 'Âme',
      replaceSoul: "Remplacer l'âme",
      memory: 'Mémoire',
      saveMemory: 'Enregistrer la mémoire',
      dirs: 'Dossiers de travail, un par ligne',
      dirsOf: 'Dossiers de travail',
      excluded: 'Exclus, un par ligne',
      excludedOf: 'Dossiers de travail exclus',
      saveDirs: 'Enregistrer les dossiers de travail',
      inEffect: (dirs: string) => `En vigueur : ${dirs}`,
      saved: (what: string) => `Enregistré : ${what}.`,
      what: { record: 'fiche', soul: 'âme', memory: 'mémoire', dirs: 'dossiers de travail' },
    },
    tasks: {
      title: 'Tâches planifiées',
      list: "Tâches planifiées de l'agent",
      line: (cadence: string, paused: boolean, next: number | null, last: string | null) =>
        `${cadence}${paused ? ' · en pause' : ''}${next ? ` · prochaine ${fr.common.when(next)}` : ''}${last ? ` · dernière ${last}` : ''}`,
      resume: (title: string) => `Reprendre ${title}`,
      pause: (title: string) => `Mettre en pause ${title}`,
      run: (title: string) => `Lancer ${title} maintenant`,
      remove: (title: string) => `Supprimer ${title}`,
      removeAsk: (title: string) => `Supprimer ${title} ?`,
      removeDoes: (title: string) => `Supprimer ${title} ? Elle ne tournera plus, et sa consigne et son rythme sont perdus.`,
      removeNow: 'Supprimer maintenant',
      none: 'Aucune tâche planifiée.',
      form: 'Nouvelle tâche planifiée',
      titleOf: 'Titre de la tâche',
      titlePlaceholder: 'Titre',
      prompt: 'Consigne de la tâche',
      promptPlaceholder: "Ce que fait l'agent",
      cadence: 'Rythme',
      daily: 'Tous les jours à',
      interval: 'Toutes les N minutes',
      cron: 'Cron',
      time: 'Heure',
      minutes: 'Minutes',
      expr: 'Expression cron',
      add: 'Ajouter la tâche',
    },
    extras: {
      title: 'Skills et dépôts',
      skills: 'Skills',
      skillsOf: 'Skills de la machine',
      noSkill: 'Aucun skill.',
      repos: 'Dépôts',
      reposOf: "Dépôts de l'agent",
      noRepo: "Aucun dépôt dans l'autonomie de l'agent.",
      clone: (site: string) => `Cloner ${site}`,
      push: (site: string) => `Envoyer ${site}`,
      asked: (action: 'clone' | 'push', site: string) => `${action === 'clone' ? 'Clonage' : 'Envoi'} de ${site} demandé.`,
    },
  },

  // The machines the agents run on, this one's service, and a machine's install.
  // This machine runs no daemon: a state, said with what to do.
  noDaemon: {
    label: 'Aucun dudove sur cette machine',
    here: (machine: string) => `${machine} ne fait tourner aucun dudove : ses agents, s'il en a, vivent sur une autre machine.`,
    stopped: (machine: string, pid: number) =>
      `Le dudove de ${machine} s'est arrêté (il tournait sous le pid ${pid}) : ses agents attendent sur le disque, rien n'est perdu, et reprennent quand il repart.`,
    startHere:
      "Pour en faire tourner un ici : lance « kestrune-dudove serve », ou installe son service systemd (en root : « kestrune-dudove install-service --system »). Voir",
    startMac: 'Pour en faire tourner un ici : « Démarrer » dans',
    machinesView: "l'onglet Machines.",
    others: 'Tes autres machines : ',
    noOther: "Aucune autre machine n'est enregistrée (ajoute un serveur dans l'onglet Machines).",
  },
  machines: {
    title: 'Machines',
    // This machine is a Mac only where the app says so.
    local: (mac: boolean | undefined) => (mac ? 'Ce Mac' : 'Cette machine'),
    service: (machine: string) => `dudove sur ${machine}`,
    serviceSaid: (machine: string, summary: string) => `dudove sur ${machine} : ${summary}`,
    carried: " (fourni par l'app)",
    reading: 'Lecture…',
    busy: 'En cours…',
    actions: {
      agents_service_status: 'Vérifier à nouveau',
      agents_service_ensure: 'Démarrer',
      agents_service_repair: 'Réparer',
      agents_service_update: 'Mettre à jour dudove sur cette machine',
    } satisfies Record<ServiceAction, string>,
    // Where the app does not drive the service, what the owner runs instead.
    noLaunchd:
      "Ici l'app ne démarre ni ne répare dudove : lance « kestrune-dudove serve », ou installe son service systemd (en root : « kestrune-dudove install-service --system »).",
    remote: 'Machines distantes',
    seen: (version: string) => ` · vu en ${version}`,
    checking: 'Vérification…',
    said: (label: string, summary: string) => `${label} : ${summary}`,
    check: (label: string) => `Vérifier ${label}`,
    install: (label: string) => `Installer ou mettre à jour ${label}`,
    remove: (label: string) => `Retirer ${label}`,
    removeAsk: (label: string) => `Retirer ${label} ?`,
    removeDoes: (label: string) => `Retirer ${label} du registre ? Son tunnel se ferme et ses demandes en attente sont closes.`,
    removeNow: 'Retirer maintenant',
    none: "Aucune machine distante pour l'instant.",
    addForm: 'Ajouter une machine',
    host: 'Hôte SSH',
    name: 'Nom',
    key: 'Clé SSH (facultative)',
    keyOf: 'Fichier de clé SSH',
    keyPlaceholder: '/home/…/.ssh/id_ed25519',
    add: 'Ajouter la machine',
    aliases: 'Hôtes de ta configuration SSH :',
    useAlias: (alias: string) => `Prendre l'hôte SSH ${alias}`,
    appCarries: (version: string) => `Cette app fournit dudove ${version}.`,
    status(s: MachineStatus): StatusWords {
      const version = s.version ? ` · dudove ${s.version}` : '';
      const claude = s.claude_version ? ` · Claude Code ${s.claude_version}` : '';
      const counts = s.agents !== null ? ` · ${plural(s.agents, 'agent', 'agents')}${s.pending ? `, ${s.pending} en attente` : ''}` : '';
      switch (s.state) {
        case 'online':
          return { summary: `En ligne${version}${claude}${counts}${s.update_available ? ' · mise à jour disponible' : ''}`, detail: null, tone: 'ok' };
        case 'error':
          return { summary: `Erreur${s.reason ? ` : ${s.reason}` : ''}${version}`, detail: s.error, tone: 'bad' };
        case 'not_installed':
          return { summary: 'dudove pas installé', detail: s.error, tone: 'warn' };
        case 'ssh_unreachable':
          return { summary: 'Injoignable par SSH', detail: s.error, tone: 'bad' };
        case 'dudove_down':
          return { summary: 'dudove arrêté ou tunnel perdu', detail: s.error, tone: 'bad' };
        default:
          return { summary: 'Pas encore vérifié', detail: s.error, tone: 'warn' };
      }
    },
    // Without launchd the app installs no service, so "installed" says nothing there.
    serviceState(s: ServiceStatus, launchd: boolean): StatusWords {
      if (s.reachable) {
        const claude = s.claude_version ? ` · Claude Code ${s.claude_version}` : '';
        const counts = s.agents !== null ? ` · ${plural(s.agents, 'agent', 'agents')}` : '';
        return {
          summary: `Répond${s.version ? ` · dudove ${s.version}` : ''}${claude}${counts}${s.update_available && launchd ? ' · mise à jour disponible' : ''}`,
          detail: s.claude_ok === false ? s.error : null,
          tone: s.claude_ok === false ? 'bad' : 'ok',
        };
      }
      // Where the app drives no service, no daemon running is a state said with what to do
      // (the line below the summary), not the link's raw error.
      if (!launchd) {
        const pid = stoppedPid(s.error);
        if (pid !== null) return { summary: `dudove s'est arrêté (pid ${pid}) : relance-le`, detail: null, tone: 'warn' };
        if (daemonAbsent(s.error)) return { summary: 'Aucun dudove ne tourne ici', detail: null, tone: 'warn' };
        return { summary: 'Ne répond pas', detail: s.error, tone: 'bad' };
      }
      if (!s.installed) return { summary: 'Pas installé', detail: s.error, tone: 'warn' };
      return { summary: 'Installé, ne répond pas', detail: s.repair ?? s.error, tone: 'bad' };
    },
    installer: {
      of: (label: string) => `Installer ou mettre à jour ${label}`,
      legend: (label: string) => `Installer ou mettre à jour dudove sur ${label}`,
      kind: 'Type',
      kindOf: (label: string) => `Type d'installation sur ${label}`,
      auto: 'Selon les besoins de la machine',
      full: 'Installation complète',
      update: 'Mise à jour de dudove installé',
      claude: 'Installer Claude Code',
      sandbox: 'Paquets du bac à sable (facultatif)',
      voice: 'Transcription de la voix (facultatif)',
      browser: 'Navigateur sans écran (facultatif)',
      elsewhere: (label: string) => `Une installation ou une mise à jour tourne déjà sur ${label}.`,
      checking: 'Vérification…',
      check: (label: string) => `Voir ce qu'il faut à ${label}`,
      probe: (label: string) => `Ce que ${label} a (sonde)`,
      blocks: 'Ce qui bloque le plan',
      sandboxLine: (packages: boolean, apparmor: boolean) =>
        `Bac à sable : ${[packages && 'bwrap ou socat manquant', apparmor && 'espaces de noms utilisateur restreints, pas de profil bwrap'].filter(Boolean).join(' · ')}`,
      extrasLine(r: PlanReport): string {
        const voice = r.voice.unsupported ?? ([r.voice.ffmpeg && 'ffmpeg', r.voice.whisper && 'whisper', r.voice.model && `modèle ${r.voice.model_file ?? ''}`].filter(Boolean).join(', ') || 'rien à installer');
        const browser = r.browser.unsupported ?? (r.browser.ready ? `prêt (${r.browser.version})` : `à installer (${r.browser.version})`);
        return `Voix : ${voice} · Navigateur : ${browser}`;
      },
      // Unknown for a run begun before this page: its plan was shown to another one.
      plan: (full: boolean | null, steps: number) => `${full === null ? 'Plan' : full ? 'Installation complète' : 'Mise à jour'} : ${plural(steps, 'étape', 'étapes')}`,
      progressOf: (label: string) => `Avancement sur ${label}`,
      steps: 'Étapes du plan',
      optional: ' (facultatif)',
      step: { waiting: 'en attente', running: 'en cours', done: 'fait', failed: 'échoué', skipped: 'sauté' } satisfies Record<StepStatus | 'waiting', string>,
      stepError: (label: string, error: string) => `${label} : ${error}`,
      stopped: (why: string) => `Le plan s'est arrêté : ${why}`,
      after: (summary: string) => `Après le plan : ${summary}`,
      running: 'En cours…',
      run: 'Lancer le plan',
      noPlan: "Pas de plan : rien ne tourne tant que ce qui le bloque n'est pas réglé.",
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
    analyseDoes: "Une passe Claude sans outils lit l'audit et recommande des changements ; rien ne change tant que tu n'en appliques aucun.",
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
    // The daemon's words for a recommendation's impact and risk.
    level: (word: string) => ({ high: 'élevé', medium: 'moyen', low: 'faible', none: 'aucun' })[word] ?? word,
    // The account key of the machine's own login, which no subscription names.
    machineLogin: 'Connexion de la machine',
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
    ownerMissing:
      " Aucun propriétaire Telegram n'est désigné sur ce dudove (ou il n'est plus parmi les comptes admis) : le Chef ne sait pas à qui demander ton accord. Désigne ton compte ci-dessous.",
    owner: 'Propriétaire Telegram',
    chooseOwner: 'Choisis ton compte Telegram',
    makeOwner: 'Désigner comme propriétaire',
    ownerSet: (who: string) => `${who} est le propriétaire Telegram de ce dudove.`,
    noTelegramUser:
      "Aucun compte Telegram n'est admis ici : écris d'abord à un bot d'un agent, puis laisse entrer ton compte depuis la Boîte de réception.",
    telegramUser: (id: number, username: string | null) => (username ? `@${username} (${id})` : `Compte ${id}`),
    decisionsOff: " Les décisions depuis l'app sont coupées : décide sur Telegram.",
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
  // The agents' browser of one machine, the relay of the extension, the live panel of a tab.
  browser: {
    title: 'Navigateur des agents',
    never: 'jamais',
    cutAll: 'Tout couper',
    cutAsk: 'Tout couper ?',
    cutDoes: 'Tout couper ? Chaque agent de chaque machine perd ses sites et ses sessions copiées.',
    cutNow: 'Couper maintenant',
    cutNote: "Tout couper : chaque agent de chaque machine perd d'un coup ses sites et ses sessions copiées.",
    cutDone: (cut: number, failed: number) => `Coupure générale : ${cut} machine(s) coupée(s)${failed ? `, ${failed} injoignable(s)` : ''}.`,
    notCutYet: (list: string) => `Pas encore coupées (nouvel essai) : ${list}`,
    backend: (backend: string, ready: boolean, error: string | null) => `Moteur ${backend} · ${ready ? 'prêt' : 'pas prêt'}${error ? ` — ${error}` : ''}`,
    cutPending: " · une coupure générale n'est pas finie",
    repair: (reasons: string) => ` · appairage à réparer : ${reasons}`,
    agents: 'Agents',
    agentsAndSites: 'Agents et leurs sites',
    browserOf: (name: string) => `Navigateur de ${name}`,
    switched: (on: boolean, name: string) => `Navigateur ${on ? 'activé' : 'coupé'} pour ${name}.`,
    journal: 'Journal',
    journalOf: (name: string) => `Journal de ${name}`,
    noSite: 'aucun site accordé',
    alone: (name: string, site: string) => `${name} agit seul sur ${site}`,
    autonomy: (site: string, name: string, on: boolean) => `${site} : ${name} ${on ? 'agit seul' : 'demande avant d’agir'}.`,
    revoke: 'Retirer',
    revokeLabel: (site: string, name: string) => `Retirer ${site} à ${name}`,
    revoked: (site: string, name: string) => `${site} retiré à ${name}.`,
    didAlone: (name: string) => `Ce que ${name} a fait seul`,
    noAction: 'Aucune action autonome.',
    actionsOf: (name: string) => `Actions autonomes de ${name}`,
    action: (when: string, site: string, tool: string, label: string, fromAgent: boolean, commit: boolean) =>
      `${when} · ${site} · ${tool} · ${label}${fromAgent ? ' (les mots de l’agent)' : ''}${commit ? ' · validée' : ''}`,
    shot: 'Capture',
    shotOf: (label: string) => `Capture de ${label}`,
    shotAlt: (title: string) => `Capture : ${title}`,
    closeShot: 'Fermer la capture',
    sites: 'Sites de cette machine',
    noSiteHere: 'Aucun site accordé ici.',
    site: (status: string, cookies: number, last: string, agents: string) => ` · ${status} · ${cookies} cookies · dernière copie ${last} · ${agents}`,
    removeLabel: (site: string) => `Retirer ${site} de cette machine`,
    removeAsk: (site: string) => `Retirer ${site} de cette machine ?`,
    removeDoes: (site: string) => `Retirer ${site} ? Ses agents le perdent et sa copie de session est effacée.`,
    removeNow: 'Retirer maintenant',
    removed: (site: string) => `${site} retiré de cette machine.`,
    refused: 'Refusés récemment',
    refusedUntil: (name: string, site: string, until: string) => `${name} · ${site} · jusqu'au ${until}`,
    relay: "Relais de l'extension du navigateur",
    relayState: (bridge: boolean, connected: boolean, version: string | null, disk: string | null, paired: string | null, cookies: boolean) =>
      `Pont ${bridge ? 'relié' : 'non relié'} · extension ${connected ? `connectée${version ? ` (${version})` : ''}` : 'non connectée'}` +
      `${disk ? ` · sur le disque ${disk}` : ''} · ${paired ? `appairée à ${paired}` : 'non appairée'}${cookies ? '' : ' · ne sait pas copier les cookies'}`,
    relayMachines: 'Machines du relais',
    pushed: (when: string, error: string | null, cut: boolean) => ` · poussé ${when}${error ? ` · ${error}` : ''}${cut ? ' · coupure en attente' : ''}`,
    copyLabel: (site: string, machine: string) => `Copier ${site} vers ${machine} maintenant`,
    copy: (site: string) => `Copier ${site} maintenant`,
    copied: (site: string, machine: string) => `${site} copié vers ${machine}.`,
    pair: "Appairer l'extension connectée",
    paired: (sid: string) => `Extension ${sid} appairée.`,
    round: 'Tour du relais maintenant',
    rounding: 'Le relais fait un tour maintenant.',
    extension: 'Extension du navigateur',
    exportZip: "Exporter l'extension",
    exported: (zip: string) => `Extension écrite dans ${zip}.`,
    findDir: "Trouver le dossier de l'extension",
    found: (dir: string) => `Dossier de l'extension : ${dir}`,
    openChrome: 'Ouvrir les extensions de Chrome',
    chromeOpen: 'La page des extensions de Chrome est ouverte.',
    skills: 'Skills entre machines',
    syncNow: 'Synchroniser les skills maintenant',
    synced: 'Skills synchronisés.',
    skillsSync: 'Synchro des skills',
    report: (sent: number, got: number, kept: number) => `envoyés ${sent} · reçus ${got} · gardés ${kept}`,
    incoming: (machine: string, author: string | null, conflict: boolean) => ` de ${machine}${author ? ` par ${author}` : ''}${conflict ? ' · changé des deux côtés' : ''}`,
    takeLabel: (name: string, machine: string) => `Prendre ${name} de ${machine}`,
    take: 'Le prendre',
    takeDoes: 'La copie de cette machine est remplacée par celle montrée.',
    keepLabel: (name: string) => `Garder le ${name} de cette machine`,
    keep: 'Garder le mien',
    keepDoes: (machine: string) => `La copie de cette machine est envoyée à ${machine} à la place.`,
    // The live panel of a tab.
    live: 'Onglet en direct',
    listTabs: 'Lister les onglets de Chrome',
    stopLive: 'Arrêter le direct',
    noTab: 'Aucun onglet ouvert dans Chrome.',
    noExtension:
      "L'extension Kestrune de Chrome n'est pas connectée : ouvre Chrome (l'extension doit y être installée et active, voir « Extension du navigateur » plus bas), puis liste de nouveau les onglets.",
    // No bridge to reach the extension through: nothing answers on its port, or the relay is not
    // linked to it yet.
    // The app installs that bridge on a Mac only: elsewhere the person is told so, not to start it.
    noBridge: (mac: boolean) =>
      mac
        ? "Le pont local du navigateur ne répond pas (rien n'écoute sur 127.0.0.1:8137) : l'extension et le direct passent par lui. Démarre le pont installé avec l'app, puis liste de nouveau les onglets."
        : "Le pont local du navigateur ne répond pas (rien n'écoute sur 127.0.0.1:8137) : l'extension, son appairage et le direct passent par lui, et l'app ne l'installe que sur Mac. Sur cette machine, ils restent indisponibles ; les agents gardent leur propre navigateur.",
    bridgeUnlinked:
      "Le pont du navigateur répond, mais le relais de l'app n'y est pas encore relié : presse « Tour du relais maintenant » plus bas, puis liste de nouveau les onglets.",
    extensionGone:
      "L'extension Chrome s'est déconnectée (Chrome fermé, ou l'extension arrêtée) : le direct s'est arrêté. Rouvre Chrome, puis liste de nouveau les onglets pour reprendre.",
    tabs: 'Onglets de Chrome',
    watch: 'Voir',
    watchLabel: (title: string) => `Voir ${title} en direct`,
    liveAlt: (title: string | null) => `En direct : ${title ?? 'onglet'}`,
    firstImage: "En attente de la première image de l'onglet…",
    // A sync of skills the app's watcher served for agents' requests, in one sentence.
    syncedTitle: 'Synchro des skills',
    syncedFor(asked: string[], machines: string[], failed: string[]): string {
      const who = asked.length > 0 ? ` à la demande de ${asked.join(', ')}` : '';
      if (machines.length === 0) return `Skills synchronisés${who} : aucune autre machine.`;
      if (failed.length === 0) return `Skills synchronisés${who} avec ${machines.join(', ')}.`;
      return `Skills synchronisés${who} ; en échec sur ${failed.join(', ')}.`;
    },
    asker: (name: string, machine: string) => `${name} (${machine === 'local' ? 'cette machine' : machine})`,
    thisMachine: 'cette machine',
  },
  // The owner's inbox and the requests of the app's Claude sessions.
  inbox: {
    title: 'Boîte de réception',
    waiting: (n: number) => `${n} en attente`,
    unknownOn: (machines: string) => `${machines} : non lu`,
    cannot: (machine: string) => `Indisponible tant que ${machine} ne répond pas.`,
    linkCut: 'flux coupé',
    barLabel: (title: string, n: number) => `${title} : ${n} en attente`,
    reread: 'Relire',
    unreadable: (where: string, why: string) => `${where} ne se lit pas : ${why}`,
    nothing: "Rien ne t'attend.",
    list: 'En attente de toi',
    item: (kind: string, title: string) => `${kind} : ${title}`,
    choice: (label: string, title: string) => `${label} : ${title}`,
    blankLines: (n: number) => `[${n} lignes vides]`,
    moreFollows: 'La suite est plus bas : fais défiler le cadre pour tout lire.',
    until: (when: string) => `jusqu'à ${when}`,
    shot: 'Capture',
    shotLabel: (title: string) => `Capture : ${title}`,
    shotAlt: (title: string) => `La page où le navigateur de l'agent agirait : ${title}`,
    closeShot: 'Fermer la capture',
    decided: 'Décidé',
    nothingDecided: 'Rien de décidé encore.',
    thisMachine: 'cette machine',
    theApp: "l'app",
    appChat: "chat de l'app",
    project: (name: string) => `projet ${name}`,
    kinds: {
      owner_request: 'Demande de session',
      chat_permission: 'Permission de chat',
      permission: 'Permission',
      site_request: 'Demande de site',
      browser_action: 'Action du navigateur',
      team_card: "Carte d'équipe",
      chief_request: 'Demande au Chef',
      chief_action: 'Carte du Chef',
      telegram_user: 'Compte Telegram inconnu',
      optimizer: 'Optimiseur',
    },
    chief: 'Chef',
    accept: 'Accepter',
    refuse: 'Refuser',
    allow: 'Autoriser',
    always: 'Toujours',
    seen: 'Marquer vue',
    letIn: 'Laisser entrer',
    block: 'Bloquer',
    requestOn: (tool: string, where: string) => `${tool} sur ${where}`,
    requestRuns: (summary: string) => `Lancé tout de suite : ${summary}`,
    requestRefused: "Rien n'est lancé ; la demande finit refusée.",
    chatAllows: 'La session lance cet outil une fois.',
    chatDenies: "La session apprend le refus et continue sans l'outil.",
    siteAllows: "Le site est accordé au navigateur de l'agent.",
    browserAllows: "Le navigateur de l'agent fait cette action sur la page montrée.",
    toolAllows: "Le claude de l'agent lance cet outil une fois.",
    alwaysDoes: 'Autorisé maintenant et, par une règle, désormais.',
    denyDoes: "L'agent apprend le refus et continue sans.",
    optimizerWhy: "Les recommandations d'une analyse du jour pas encore ouverte.",
    seenDoes: "L'analyse est marquée vue ; ses recommandations restent dans l'optimiseur.",
    telegramWho: (id: number) => `compte ${id}`,
    telegramTitle: (id: number, name: string) => `Compte Telegram ${id}${name ? ` (${name})` : ''} : a écrit aux bots, sans réponse`,
    telegramWhy: "Ses messages sont tenus à l'écart tant que tu ne le laisses pas entrer.",
    letInDoes: 'Le compte rejoint les comptes autorisés : les bots lui répondent.',
    blockDoes: 'Le compte est bloqué : ses messages restent sans réponse.',
    hosts: (list: string) => `hôtes : ${list}`,
    chiefMayTake: 'Le Chef peut prendre la demande et la mener.',
    chiefWillNot: 'La demande est refusée ; le Chef ne la mène pas.',
    teamCardDoes: "Le changement du chef d'équipe est fait (il s'annule depuis le journal de l'équipe).",
    teamCardDropped: "Le changement du chef d'équipe est abandonné.",
    chiefCardDoes: "L'action du Chef a lieu.",
    chiefCardDropped: "L'action du Chef est abandonnée.",
    states: {
      waiting: 'En attente de ta décision',
      running: 'Acceptée : en cours',
      done: 'Terminée',
      refused: 'Refusée',
      expired: "Expirée : rien n'a été lancé",
      failed: 'Échouée',
    },
    resolved: {
      allowed: "Autorisée : l'agent a sa réponse",
      refused: "Refusée : l'agent a sa réponse",
      expired: 'Expirée : refusée après 30 minutes',
      cut: 'Refusée par la coupure générale',
      gone: "Retirée : l'agent ne l'attend plus",
    } as Record<string, string>,
    answered: 'Répondue',
    markedSeen: 'Marquée vue',
    letInDone: 'Laissé entrer',
    blocked: 'Bloqué',
    accepted: 'Acceptée',
    refused: 'Refusée',
    alwaysAllowed: 'Toujours autorisée',
    allowed: 'Autorisée',
    // The requests of the app's Claude sessions.
    requests: 'Demandes des sessions Claude',
    noRequest: "Aucune demande des sessions depuis le lancement de l'app.",
    noSettled: 'Aucune demande acceptée ou close.',
    requestLabel: (summary: string) => `Demande : ${summary}`,
    progressLabel: (summary: string) => `Avancement : ${summary}`,
    planSteps: (summary: string) => `Étapes du plan : ${summary}`,
    exactCommands: 'Commandes exactes',
    stepsOver: (over: number, total: number) => `${over} / ${total} étapes`,
    steps: { waiting: 'à venir', running: 'en cours', done: 'fait', failed: 'échoué', skipped: 'sauté', unknown: 'inconnue' } as Record<string, string>,
    noteOf: (step: string, error: string) => `(${step} : ${error})`,
    // What a failed optional part means for the owner, and the button that installs it again.
    ownerNote: {
      // A machine removed since has no button left to name.
      voice_failed: (machine: string, listed: boolean) =>
        `Terminé, sauf les messages vocaux : les agents de ${machine} ne les comprennent pas encore.${listed ? ` Pour les installer de nouveau, clique « Installer ou mettre à jour ${machine} » dans l'onglet Machines.` : ''}`,
      faster_whisper_failed: () => 'Terminé. Les vocaux restent transcrits par whisper-cli, plus lent.',
      browser_failed: (machine: string, listed: boolean) =>
        `Terminé, sauf le navigateur des agents : le service tourne sans lui.${listed ? ` Corrige l'erreur ci-dessous, puis clique « Installer ou mettre à jour ${machine} » dans l'onglet Machines.` : ''}`,
    } satisfies Record<'voice_failed' | 'faster_whisper_failed' | 'browser_failed', (machine: string, listed: boolean) => string>,
  },

  // A session's report card, whose own words are French.
  reports: {
    unknownWidget: (kind: string) => (kind ? `Type de widget inconnu : « ${kind} » — rien à afficher.` : 'Widget sans type — rien à afficher.'),
  },

  // What the frame says around a French view: its notices and toasts.
  frame: {
    times: (n: number) => `${n} fois`,
    dismiss: 'Fermer',
    dismissLabel: (words: string) => `Fermer : ${words}`,
    allNotifications: 'Toutes les notifications',
    dismissNotification: (title: string) => `Fermer la notification : ${title}`,
    moreNotices: (n: number) => `${n} de plus`,
    allNotices: 'Voir en entier',
    fewerNotices: 'Moins',
  },
};
