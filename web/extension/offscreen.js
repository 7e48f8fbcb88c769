// Kestrune — the offscreen document: it does not sleep, so it holds the one WebSocket to the local
// bridge and relays every command to the service worker. Each link opens with a fresh nonce, which
// the bridge must answer with the paired app's signature: until then no command runs and no event
// but the hello leaves, whoever holds the port. The one exception is the offer of an app key, which
// only the owner's answer on the pairing page makes the paired one.
"use strict";

const BRIDGE = "ws://127.0.0.1:8137/?role=extension";
const RETRY_MS = 2000;
const OFFER = "cookie_sync_pair";
let socket = null;
let open = false;
// This link's nonce, whether the bridge's answer was already looked at, whether it proved the key.
let nonce = null;
let answered = false;
let proved = false;
let refusalLogged = false;

function newNonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes));
}

function tell(state) {
  chrome.runtime.sendMessage({ link: state, at: Date.now() }).catch((e) => {
    console.warn("[kestrune-ext] état du lien non transmis au service worker", state, e && e.message);
  });
}

function send(frame) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
}

// The bridge's answer to this link's nonce goes to the service worker, which holds the paired key
// and the extension's own; only a proven bridge gets the extension's signature back.
async function onProof(ws, frame) {
  if (answered || socket !== ws) return;
  answered = true;
  let r;
  try {
    r = await chrome.runtime.sendMessage({ link_auth: true, nonce, proof: { nonce: frame.nonce, app_kid: frame.app_kid, sig: frame.sig } });
  } catch (e) {
    r = { ok: false, reason: (e && e.message) || String(e) };
  }
  if (socket !== ws) return;
  if (!r || r.ok !== true) {
    console.warn("[kestrune-ext] pont non authentifié — aucun ordre exécuté", r && r.reason);
    return;
  }
  proved = true;
  send({ type: "auth", sid: r.sid, sig: r.sig });
  console.info("[kestrune-ext] pont authentifié par la clé de l'app appairée");
}

async function command(frame) {
  const { id, action } = frame;
  const payload = frame.payload === undefined ? {} : frame.payload;
  if (!proved && action !== OFFER) {
    if (!refusalLogged) console.warn("[kestrune-ext] ordre refusé : pont non authentifié", action);
    refusalLogged = true;
    return send({ id, type: "error", payload: { message: "unauthenticated" } });
  }
  if (action === "echo") return send({ id, type: "result", payload: { text: payload && payload.text } });
  if (action === "status") return send({ id, type: "result", payload: { connected: true } });
  let answer;
  try {
    answer = await chrome.runtime.sendMessage({ relay: true, action, payload });
  } catch (e) {
    return send({ id, type: "error", payload: { message: (e && e.message) || String(e) } });
  }
  const r = answer && typeof answer === "object" ? answer : {};
  if (r.error !== undefined && r.id === undefined) return send({ id, type: "error", payload: { message: r.error } });
  if (r.error !== undefined) console.warn("[kestrune-ext] onglet à fermer laissé au pont", action, r.id);
  send({ id, type: "result", payload: r });
}

function connect() {
  let ws;
  try {
    ws = new WebSocket(BRIDGE);
  } catch (_) {
    setTimeout(connect, RETRY_MS);
    return;
  }
  socket = ws;
  nonce = newNonce();
  answered = proved = refusalLogged = false;
  ws.onopen = () => {
    open = true;
    console.info("[kestrune-ext] lien avec le pont ouvert");
    send({ type: "auth", nonce });
    tell("open");
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== "string") return;
    let frame;
    try {
      frame = JSON.parse(ev.data);
    } catch (_) {
      return;
    }
    if (frame && frame.type === "auth") onProof(ws, frame);
    if (!frame || frame.type !== "command") return;
    command(frame);
  };
  ws.onerror = () => {
    try {
      ws.close();
    } catch (_) {
      // Already closed.
    }
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    if (open) {
      open = false;
      console.info("[kestrune-ext] lien avec le pont perdu — reconnexion");
      tell("closed");
    }
    setTimeout(connect, RETRY_MS);
  };
}

chrome.runtime.onMessage.addListener((msg, sender) => {
  if (!msg || (msg.emit !== true && msg.relink !== true)) return false;
  if (sender.id !== chrome.runtime.id || sender.tab) {
    console.warn("[kestrune-ext] événement refusé : expéditeur hors service worker", msg.event, !!sender.tab);
    return false;
  }
  // A key just paired: the link starts again, to be proved with it.
  if (msg.relink === true) {
    if (socket) socket.close();
    return false;
  }
  if (proved || msg.event === "hello") send({ type: "event", event: msg.event, payload: msg.payload });
  return false;
});

connect();
