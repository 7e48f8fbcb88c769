// The page's address: "#/" is the office, "#/<view>/<param>…" any other view. Pure.

export interface Route {
  view: string;
  params: Record<string, string>;
}

export interface RouteShape {
  view: string;
  // "chat/:termId": fixed segments and named parameters.
  path: string;
}

export function parseRoute(hash: string, shapes: readonly RouteShape[]): Route | null {
  const path = hash.replace(/^#?\/?/, '').replace(/\/$/, '');
  const segments = path === '' ? [] : path.split('/');
  for (const shape of shapes) {
    const want = shape.path === '' ? [] : shape.path.split('/');
    if (want.length !== segments.length) continue;
    const params: Record<string, string> = {};
    let ok = true;
    want.forEach((w, i) => {
      const got = segments[i]!;
      if (w.startsWith(':')) {
        try {
          params[w.slice(1)] = decodeURIComponent(got);
        } catch {
          ok = false;
        }
      } else if (w !== got) ok = false;
    });
    if (ok) return { view: shape.view, params };
  }
  return null;
}

export function hrefOf(shape: RouteShape, params: Record<string, string> = {}): string {
  const path = shape.path
    .split('/')
    .map((w) => (w.startsWith(':') ? encodeURIComponent(params[w.slice(1)] ?? '') : w))
    .join('/');
  return `#/${path}`;
}
