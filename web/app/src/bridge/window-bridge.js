// @ts-check
// The window's command bridge, which the shell runs in the page's world before the page's own
// scripts. The page's module claims it once, before it draws anything (client.ts); from then on
// `window.__KESTRUNE__` holds nothing a frame could call, so no frame the page shows later can call
// a command through it. A window under automation keeps it whole for the driver's scripts. The
// shell's handler lives in a world of its own, whose one script (window-relay.js) forwards what
// this document posts to itself and hands it the shell's batches the same way: nothing of this
// world, which a same-origin frame reaches, can settle a call or deliver an event.
/**
 * @typedef {import('./client').Bridge & {
 *   claim(): import('./client').Bridge | null,
 *   settle(id: number, ok: boolean, value: unknown): void,
 *   deliver(event: string, payload: unknown): Promise<unknown> | undefined,
 * }} WindowBridge
 */
(() => {
  if (window.__KESTRUNE__) return;
  /** @param {string} text */
  const post = (text) => window.postMessage({ kestrune: text }, '*');
  /** @type {Map<number, { resolve: (value: unknown) => void, reject: (reason: unknown) => void }>} */
  const calls = new Map();
  /** @type {Map<string, Set<(payload: unknown) => unknown>>} */
  const listeners = new Map();
  let next = 1;
  /**
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    /** @type {{ id: number, cmd: string, bytes?: number[], args?: unknown }} */
    const message = { id, cmd };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.bytes = Array.from(bytes);
    } else {
      message.args = args;
    }
    calls.set(id, { resolve, reject });
    try {
      post(JSON.stringify(message));
    } catch (e) {
      calls.delete(id);
      reject(String(e));
    }
  });
  /**
   * @param {string} event
   * @param {(e: { event: string, payload: unknown }) => unknown} handler
   * @returns {Promise<() => void>}
   */
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    /** @param {unknown} payload */
    const entry = (payload) => handler({ event, payload });
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  };
  /**
   * @param {number} id
   * @param {boolean} ok
   * @param {unknown} value
   */
  const settle = (id, ok, value) => {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  /**
   * @param {unknown} value
   * @returns {value is PromiseLike<unknown>}
   */
  const thenable = (value) => !!value && typeof (/** @type {{ then?: unknown }} */ (value)).then === 'function';
  // A listener that takes the event later answers a promise: the window hears when it has.
  /**
   * @param {string} event
   * @param {unknown} payload
   */
  const deliver = (event, payload) => {
    /** @type {PromiseLike<unknown>[] | undefined} */
    let later;
    for (const entry of [...(listeners.get(event) || [])]) {
      try {
        const taken = entry(payload);
        if (thenable(taken)) (later ??= []).push(taken.then(undefined, (e) => console.error(e)));
      } catch (e) { console.error(e); }
    }
    return later && Promise.all(later);
  };
  // Kept from the document's start: a frame of the page's origin may change the window's own later.
  const own = (/** @type {any} */ proto, /** @type {string} */ name) => Function.prototype.call.bind(
    /** @type {Function} */ (Object.getOwnPropertyDescriptor(proto, name)?.get ?? proto[name]));
  const dataOf = own(MessageEvent.prototype, 'data');
  const sourceOf = own(MessageEvent.prototype, 'source');
  const stop = own(Event.prototype, 'stopImmediatePropagation');
  const dispatch = own(EventTarget.prototype, 'dispatchEvent');
  const indexOf = own(String.prototype, 'indexOf');
  const slice = own(String.prototype, 'slice');
  const parse = JSON.parse;
  // The batch's messages come in one string, each ended by the next's separator, a character JSON
  // text never holds raw; each is read on its own, so that one that fails does not stop the next.
  /**
   * @param {string} text
   * @returns {Promise<unknown>}
   */
  const take = (text) => {
    /** @type {(Promise<unknown> | undefined)[]} */
    const taken = [];
    for (let from = 0; from <= text.length;) {
      const end = indexOf(text, '\x1e', from);
      const one = slice(text, from, end < 0 ? text.length : end);
      from = end < 0 ? text.length + 1 : end + 1;
      if (one === '') continue;
      try {
        const m = parse(one);
        if (m[0] === 's') settle(m[1], m[2], m[3]);
        else if (m[0] === 'e') taken.push(deliver(m[1], m[2]));
      } catch (e) { console.error(e); }
    }
    return Promise.all(taken);
  };
  // One batch of the window's messages: ["s", id, ok, value] settles a call, ["e", event,
  // payload] delivers an event, in their order. The relay posts it to this document; only a message
  // the browser itself dispatched, from this very window, is one (a frame's post has the frame as
  // its source, an event it builds is not trusted). Once its listeners have taken it, an event of
  // the window carrying the relay's key tells the relay, which stops it before any other listener,
  // so the shell sends the next. A frame that changed the window's functions meanwhile learns
  // nothing of the key: what reads the batch and sends the answer is taken now.
  const Answer = CustomEvent;
  /** @type {string | null} */
  let key = null;
  window.addEventListener('message', (e) => {
    const data = dataOf(e);
    const batch = data && data.kestruneBatch;
    if (!batch || sourceOf(e) !== window || !e.isTrusted || window !== window.top) return;
    stop(e);
    const { n, messages } = batch;
    key ??= typeof batch.key === 'string' ? batch.key : null;
    if (typeof n !== 'number' || typeof messages !== 'string') return;
    // No prototype: the event's other options are not looked up where a frame could read the key.
    const init = /** @type {CustomEventInit} */ ({ __proto__: null, detail: { __proto__: null, key, n } });
    const done = () => { dispatch(window, new Answer('kestrune-taken', init)); };
    take(messages).then(done, done);
  }, true);
  // The microphone is the top document's alone: a frame's own getUserMedia is taken away as the
  // frame starts (window-frames.js), and this one refuses to open it for any other document.
  const media = globalThis.MediaDevices?.prototype;
  const open = media?.getUserMedia;
  if (media && open) {
    const own = navigator.mediaDevices;
    Object.defineProperty(media, 'getUserMedia', {
      /** @this {MediaDevices} @param {MediaStreamConstraints} [constraints] */
      value: function getUserMedia(constraints) {
        if (this !== own) return Promise.reject(new DOMException('The microphone is the window\'s own.', 'NotAllowedError'));
        return open.call(this, constraints);
      },
    });
  }
  const automated = navigator.webdriver === true;
  let claimed = false;
  /** @returns {import('./client').Bridge | null} */
  const claim = () => {
    if (claimed) return null;
    claimed = true;
    if (!automated) Object.defineProperty(window, '__KESTRUNE__', { value: Object.freeze({ claim }) });
    return Object.freeze({ invoke, listen });
  };
  /** @satisfies {WindowBridge} */
  const bridge = { invoke, listen, settle, deliver, claim };
  Object.defineProperty(window, '__KESTRUNE__', {
    value: Object.freeze(bridge),
    configurable: true,
  });
})();
