// Kestrune — the offscreen document: it does not sleep, so it holds the one WebSocket to the local
// bridge and relays every command to the service worker.
"use strict";

const BRIDGE = "ws://127.0.0.1:8137/?role=extension";
const RETRY_MS = 2000;
let socket = null;
let open = false;

function tell(state) {
  chrome.runtime.sendMessage({ link: state, at: Date.now() }).catch((e) => {
    console.warn("[kestrune-ext] état du lien non transmis au service worker", state, e && e.message);
  });
}

function send(frame) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
}

async function command(frame) {
  const { id, action } = frame;
  const payload = frame.payload === undefined ? {} : frame.payload;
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
  ws.onopen = () => {
    open = true;
    console.info("[kestrune-ext] lien avec le pont ouvert");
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
  if (!msg || msg.emit !== true) return false;
  if (sender.id !== chrome.runtime.id || sender.tab) {
    console.warn("[kestrune-ext] événement refusé : expéditeur hors service worker", msg.event, !!sender.tab);
    return false;
  }
  send({ type: "event", event: msg.event, payload: msg.payload });
  return false;
});

connect();
