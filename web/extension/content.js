// Kestrune — the content script: the two page actions answered from inside the page.
"use strict";
console.debug("[kestrune] content script loaded on", location.hostname);

chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  if (!msg || typeof msg.action !== "string" || msg.relay || msg.emit) return false;
  try {
    const p = msg.payload || {};
    if (msg.action === "scroll") {
      const step = (Number(p.amount) || 3) * 100;
      const d = { down: [0, step], up: [0, -step], right: [step, 0], left: [-step, 0] }[p.direction] || [0, 0];
      let target = null;
      if (p.x !== undefined && p.y !== undefined) {
        const el = document.elementFromPoint(Number(p.x), Number(p.y));
        if (el && typeof el.scrollBy === "function" && (el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth)) target = el;
      }
      (target || window).scrollBy(d[0], d[1]);
      sendResponse({ ok: true });
    } else if (msg.action === "read_page") {
      const text = document.body ? Array.from(document.body.innerText || "").slice(0, 20000).join("") : "";
      sendResponse({ url: location.href, title: document.title, text });
    } else {
      sendResponse({ error: "unknown content action: " + msg.action });
    }
  } catch (e) {
    sendResponse({ error: (e && e.message) || String(e) });
  }
  return false;
});
