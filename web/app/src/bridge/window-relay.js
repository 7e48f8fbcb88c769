// @ts-check
// The one script of the shell's own world. Only a message the top document posted to itself goes
// on: a frame inside it, whatever its origin, is another window and its messages are another source.
(() => {
  /** @type {{ postMessage(text: string): void }} */
  const channel = Reflect.get(window, 'webkit').messageHandlers.kestrune;
  window.addEventListener('message', (e) => {
    if (e.source !== window || window !== window.top) return;
    const text = e.data && e.data.kestrune;
    if (typeof text !== 'string') return;
    e.stopImmediatePropagation();
    channel.postMessage(text);
  }, true);
})();
