// The view on show, from the page's address.
import { PATHS } from './paths';
import { parseRoute, type Route } from './route';

class Router {
  #route = $state.raw<Route | null>(parseRoute(location.hash, PATHS));
  get route() { return this.#route; }

  listen(): void {
    window.addEventListener('hashchange', () => {
      this.#route = parseRoute(location.hash, PATHS);
    });
  }
}

export const router = new Router();
