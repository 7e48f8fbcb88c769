// @ts-check
// The one script of the shell's own world. Only a message the top document posted to itself goes
// on: a frame inside it, whatever its origin, is another window and its messages are another source.
// The shell's batches come in here too (`take`, called in this world alone) and go to the page's
// world the same way, so that no script of the page's world, a frame's included, can hand the page
// an answer or an event: each in a task of its own, behind which the person's clicks and keys are
// taken first. Each batch carries a key no other script sees, and the page's answer that it has
// taken it is an event of the window carrying that key, heard at once: a posted answer waited its
// turn behind the page's frames, and a long turn's events came that much slower.
(() => {
  /** @type {{ postMessage(text: string): void }} */
  const channel = Reflect.get(window, 'webkit').messageHandlers.kestrune;
  /** @type {Map<number, () => void>} */
  const waiting = new Map();
  let next = 1;
  const key = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16).padStart(8, '0')).join('');
  // Only this world listens to it before the page's scripts can: the answer stops here.
  window.addEventListener('kestrune-taken', (e) => {
    const answer = e instanceof CustomEvent ? e.detail : null;
    if (!answer || answer.key !== key || typeof answer.n !== 'number') return;
    e.stopImmediatePropagation();
    waiting.get(answer.n)?.();
  }, true);
  window.addEventListener('message', (e) => {
    if (e.source !== window || window !== window.top || !e.isTrusted) return;
    const text = e.data && e.data.kestrune;
    if (typeof text !== 'string') return;
    e.stopImmediatePropagation();
    channel.postMessage(text);
  }, true);
  // One batch: its messages in their order, in one string, each ended by the next's separator
  // (a character JSON text never holds raw), handed on whole: one copy to the page's world. It
  // settles once the page has taken them, or after `wait`: a page that never settles what it was
  // given must not hold every later batch.
  /**
   * @param {string} messages
   * @param {number} wait
   * @returns {Promise<null>}
   */
  const take = (messages, wait) => new Promise((resolve) => {
    const n = next++;
    const done = () => {
      waiting.delete(n);
      clearTimeout(timer);
      resolve(null);
    };
    const timer = setTimeout(done, wait);
    waiting.set(n, done);
    window.postMessage({ kestruneBatch: { key, n, messages: typeof messages === 'string' ? messages : '' } }, '*');
  });
  Object.defineProperty(window, '__kestruneTake', { value: take });
})();
