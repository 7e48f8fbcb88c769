// @ts-check
// Run at the start of every frame inside an app page, in the page's world: a frame's script never
// opens the microphone, which is lent to the window's own document only.
(() => {
  if (window === window.top) return;
  const media = globalThis.MediaDevices?.prototype;
  if (media) delete (/** @type {Partial<MediaDevices>} */ (media)).getUserMedia;
})();
