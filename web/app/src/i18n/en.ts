// The page's own words in English: the views of sessions, chat, engines and usage.
import type { ClaudeActivity } from '../bridge/usage-types';

const plural = (n: number, one: string, many: string) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;

export const en = {
  common: {
    refresh: 'Refresh',
    when: (ms: number | null) => (ms ? new Date(ms).toLocaleString('en-GB', { dateStyle: 'short', timeStyle: 'short' }) : ''),
    whenLong: (ms: number) => (ms ? new Date(ms).toLocaleString('en-GB', { dateStyle: 'medium', timeStyle: 'short' }) : ''),
  },

  // What to do about an engine that answers it has no login: said beside its own words.
  engines: {
    claudeSignIn: 'Log in to Claude Code: open a Claude terminal (New chat offers it) and follow its login, then open Usage again.',
    codexSignIn: 'Sign in to Codex: run codex login in a terminal, then choose Codex again.',
    grokSignIn: 'Sign in to Grok: run grok in a terminal and follow its login, then choose Grok again.',
    codexInstall: 'Install Codex on this machine, then choose it again.',
    grokInstall: 'Install Grok on this machine, then choose it again.',
    withAdvice: (raw: string | null | undefined, advice: string) => (raw ? `${raw}. ${advice}` : advice),
  },

  usage: {
    title: 'Usage',
    claude: 'Claude',
    signedIn: (type: string | null, tier: string | null) => `Signed in · ${type || 'subscription unknown'}${tier ? ` · ${tier}` : ''}`,
    noLogin: 'No Claude Code login on this machine.',
    windowsUnread: (error: string) => `The usage windows cannot be read: ${error}`,
    windowsLabel: 'Claude usage windows',
    buckets: { five_hour: 'Five hours', seven_day: 'Seven days', seven_day_sonnet: 'Seven days, Sonnet' },
    used: (name: string) => `${name} used`,
    resets: (when: string) => ` · resets ${when}`,
    limits: 'Limits',
    limitCols: ['Kind', 'Group', 'Label', 'Model', 'Used', 'Resets', 'Active'],
    yes: 'yes',
    no: 'no',
    seen: (five: string, fiveResets: string, seven: string, overage: string | null) =>
      `Seen in the sessions: five hours ${five}${fiveResets ? `, resets ${fiveResets}` : ''} · seven days ${seven}${overage ? ` · overage ${overage}` : ''}`,
    tokensCaption: (n: number) => `Tokens per model (${plural(n, 'transcript', 'transcripts')})`,
    tokenCols: ['Model', 'Today in', 'Today out', 'All time in', 'All time out', 'Cache read'],
    noTokens: 'No token use recorded in the transcripts.',
    // Claude Code counts its messages only now and then: a tally of an earlier day is not today's.
    activity(a: ClaudeActivity): string | null {
      if (!a.last_computed_date) return null;
      const all = `${plural(a.all_time.message_count, 'message', 'messages')}, ${plural(a.all_time.session_count, 'session', 'sessions')}`;
      if (a.last_computed_date !== a.today.date) return `Claude Code last counted its activity on ${a.last_computed_date}: ${all} over all days until then.`;
      return `Today: ${plural(a.today.message_count, 'message', 'messages')}, ${plural(a.today.session_count, 'session', 'sessions')}, ${plural(a.today.tool_call_count, 'tool call', 'tool calls')} · all days: ${all}`;
    },
    live: (when: string) => `Live status of the sessions (${when})`,
    accounts: 'Accounts',
    rotate: 'Move to the next account when one hits its limit',
    order: 'Accounts in rotation order',
    account: (kind: string, token: boolean, chosen: boolean) => `(${kind}${token ? '' : ', no token'}${chosen ? ', chosen' : ''})`,
    atLimit: (when: string) => ` · at its limit until ${when}`,
    accountSeen: (five: string, week: string) => ` · five hours ${five} · week ${week}`,
    up: (label: string) => `Move ${label} up`,
    down: (label: string) => `Move ${label} down`,
    codex: 'Codex',
    codexLabel: 'Codex usage windows',
    primary: 'Primary',
    secondary: 'Secondary',
    minutes: (n: number) => ` (${n} min)`,
    plan: (p: string | null, credits: number | null) => `${p ? `Plan ${p}` : ''}${credits !== null ? ` · ${credits} reset credits` : ''}`,
    codexMissing: 'Codex is not installed on this machine.',
    codexNone: 'No Codex rate limits read.',
    codexSignedOut: 'Codex is installed but signed in to no account.',
    grok: 'Grok',
    grokPlan: (plan: string | null, used: string, resets: string | null) => `${plan ?? 'Plan unknown'} · ${used} used${resets ? ` · resets ${resets}` : ''}`,
    grokMissing: 'No Grok login on this machine.',
    grokExpired: 'The Grok login has expired.',
    grokUnread: 'Grok usage cannot be read now.',
    updates: 'Engine updates',
    updateCols: ['Engine', 'Installed', 'Latest', 'Status', ''],
    notInstalled: 'not installed',
    updating: 'updating…',
    notChecked: 'not checked',
    run: 'Run',
    check: (engine: string) => `Check ${engine} for an update`,
    checking: 'Checking…',
    checkNow: 'Check and update',
  },

  conversations: {
    title: 'Conversations',
    show: 'Show',
    thisProject: 'This project',
    everyProject: 'Every project',
    engine: 'Engine',
    all: 'All',
    search: 'Search',
    reading: 'Reading the conversations…',
    none: (project: string | null) => (project ? `No conversation in ${project}.` : 'No conversation yet.'),
    inTab: ' · in a tab',
    resume: 'Resume',
    resumeMore: 'Resume…',
    resumeLabel: (title: string) => `Resume ${title}`,
  },

  newChat: {
    title: 'New chat',
    noProject: 'No project is open.',
    chooseProject: 'Choose or add a project',
    noProjectAfter: 'first: a chat works in its folder.',
    in: 'In',
    engine: 'Engine',
    notInstalled: (engine: string) => `${engine} is not installed on this machine.`,
    notSignedIn: (engine: string) => `${engine} is installed but signed in to no account.`,
    account: 'Account',
    nextInRotation: 'Next in the rotation',
    appLogin: 'The app’s login',
    atLimit: ' (at its limit)',
    accountIsApps:
      'The account is the app’s, not this chat’s: opening the chat changes it for every chat and terminal started after it, and links this machine’s agents to the account chosen.',
    fast: 'Fast mode',
    skip: 'Run tools without asking me',
    tabName: 'Tab name',
    open: 'Open chat',
  },
};
