// The page's addresses: "#/" is the office, "#/<view>/<param>…" any other view. A view is added
// here by its name and address, and in routes.ts by its component.
import { hrefOf, type RouteShape } from './route';

export const PATHS = [
  { view: 'office', path: '' },
  { view: 'projects', path: 'projects' },
  { view: 'new-chat', path: 'chat' },
  { view: 'chat', path: 'chat/:termId' },
  { view: 'session', path: 'session/:sessionId' },
  { view: 'conversations', path: 'conversations' },
  { view: 'usage', path: 'usage' },
  { view: 'tabs', path: 'tabs' },
  { view: 'files', path: 'files' },
  { view: 'inbox', path: 'inbox' },
  { view: 'chief', path: 'chief' },
  { view: 'browser', path: 'browser' },
  { view: 'optimizer', path: 'optimizer' },
  { view: 'agents', path: 'agents' },
  { view: 'agents-of', path: 'agents/:machine' },
  { view: 'agent', path: 'agents/:machine/:agent' },
  { view: 'machines', path: 'machines' },
  { view: 'workspace', path: 'workspace' },
  { view: 'workspace-section', path: 'workspace/:section' },
  { view: 'automation', path: 'automation' },
  { view: 'automation-section', path: 'automation/:section' },
] as const satisfies readonly RouteShape[];

export type ViewName = (typeof PATHS)[number]['view'];

export function link(view: ViewName, params: Record<string, string> = {}): string {
  return hrefOf(PATHS.find((p) => p.view === view)!, params);
}
