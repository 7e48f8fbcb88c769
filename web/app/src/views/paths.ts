// The page's addresses: "#/" is the office, "#/<view>/<param>…" any other view. A view is added
// here by its name and address, and in routes.ts by its component.
import { hrefOf, type RouteShape } from '../stores/route';

export const PATHS = [
  { view: 'office', path: '' },
  { view: 'projects', path: 'projects' },
  { view: 'new-chat', path: 'chat' },
  { view: 'chat', path: 'chat/:termId' },
  { view: 'session', path: 'session/:sessionId' },
  { view: 'conversations', path: 'conversations' },
  { view: 'usage', path: 'usage' },
  { view: 'workspace', path: 'workspace' },
  { view: 'workspace-section', path: 'workspace/:section' },
  { view: 'automation', path: 'automation' },
  { view: 'automation-section', path: 'automation/:section' },
] as const satisfies readonly RouteShape[];

export type ViewName = (typeof PATHS)[number]['view'];

export function link(view: ViewName, params: Record<string, string> = {}): string {
  return hrefOf(PATHS.find((p) => p.view === view)!, params);
}
