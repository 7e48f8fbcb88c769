// Kestrune — the pairing page: shows the fingerprint of the app key offered through the bridge and
// of the one already paired; only the owner's answer here makes an offered key the paired one.
"use strict";

const $ = (id) => document.getElementById(id);
let shown = null;

function pairedText(fingerprint) {
  return fingerprint
    ? "App appairée : empreinte " + fingerprint + "."
    : "Aucune app appairée : la copie des cookies est arrêtée jusqu'à l'appairage.";
}

async function show() {
  const state = await chrome.runtime.sendMessage({ pairing: "show" });
  if (!state || state.error) {
    $("paired").textContent = "Copie des cookies indisponible dans cette extension.";
    return;
  }
  $("paired").textContent = pairedText(state.paired);
  shown = state.offer;
  $("offer").hidden = !shown;
  $("idle").hidden = !!shown;
  $("fingerprint").textContent = shown ? shown.fingerprint : "";
}

async function answer(pairing) {
  if (!shown) return;
  const r = await chrome.runtime.sendMessage({ pairing, kid: shown.kid });
  $("result").textContent = r && r.ok
    ? (pairing === "confirm" ? "Appairage fait. La copie reprend au prochain tour de l'app." : "Demande refusée : rien n'a changé.")
    : "Réponse non prise en compte (" + ((r && r.error) || "erreur") + ").";
  await show();
}

$("accept").addEventListener("click", () => answer("confirm"));
$("refuse").addEventListener("click", () => answer("refuse"));
// A newer offer replaces the one on screen.
chrome.storage.onChanged.addListener((changes, area) => {
  if (area === "session" && changes.kestruneAppOffer) show();
});
show();
