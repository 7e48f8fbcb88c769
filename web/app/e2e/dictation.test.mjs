// Dictation in the real window: the window's synthetic microphone is recorded, the app converts
// the recording with the real ffmpeg and hands it to the whisper stand-in, and the words it
// answers join the message. The microphone is closed once the person stops, whatever the app
// answered.
import assert from 'node:assert/strict';
import { closeSync, mkdirSync, openSync, readFileSync, ftruncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { byRole, folder, invoke, newChatRead, openWindow, shot, until } from './window.mjs';

const BOUND = { timeout: 240000 };
const out = (v) => `out ${JSON.stringify(v)}`;
const RECORD_MS = 1500;

// Every stream the page opens, kept where the test can read its tracks' state, and the sound its
// recorder was handed: frames at the recorder's rate, counted again when a track is stopped, as the
// page stops them once it has let go of the sound. The page's own code is left as it is. On the
// prototypes: the engine may drop what is set on its `navigator.mediaDevices` object and give the
// page a new one.
const WATCH = `
  const open = MediaDevices.prototype.getUserMedia;
  window.__opened = [];
  MediaDevices.prototype.getUserMedia = async function (c) { const s = await open.call(this, c); window.__opened.push(s); return s; };
  const heard = (window.__heard = { frames: 0, rate: 0, atStop: [] });
  let owner = AudioContext.prototype;
  while (!Object.prototype.hasOwnProperty.call(owner, 'createScriptProcessor')) owner = Object.getPrototypeOf(owner);
  const make = owner.createScriptProcessor;
  owner.createScriptProcessor = function (...args) {
    const node = make.apply(this, args);
    heard.frames = 0;
    heard.rate = this.sampleRate;
    node.addEventListener('audioprocess', (e) => { heard.frames += e.inputBuffer.length; });
    return node;
  };
  const stop = MediaStreamTrack.prototype.stop;
  MediaStreamTrack.prototype.stop = function () { heard.atStop.push(heard.frames); return stop.call(this); };`;
const tracks = (d) =>
  d.executeScript('return window.__opened.flatMap((s) => s.getTracks()).map((t) => ({ kind: t.kind, state: t.readyState }));');

const status = (d) => d.executeScript(`return [...document.querySelectorAll('[role="status"]')].map((e) => e.textContent.trim());`);

async function dictate(d) {
  const before = await tracks(d);
  await (await byRole(d, 'button', 'Dictate')).click();
  await byRole(d, 'button', 'Stop dictation').catch(async (e) => {
    throw new Error(`${e.message}; the page said ${JSON.stringify(await status(d))}`);
  });
  const live = (await tracks(d)).slice(before.length);
  assert.deepEqual(live, [{ kind: 'audio', state: 'live' }], 'the microphone is open while recording');
  // The person speaks until the recorder has been handed that long a sound, however slowly a busy
  // machine runs the window's audio.
  await until(`${RECORD_MS} ms of sound recorded`, () => d.executeScript(`const h = window.__heard; return h.rate > 0 && h.frames >= h.rate * ${RECORD_MS / 1000}`), 60000);
}

test('dictated words join the message, and the microphone closes after, answered or refused', BOUND, async (t) => {
  const w = await openWindow({ programs: { 'whisper-cli': process.env.FAKE_WHISPER_BIN }, env: { KESTRUNE_MOCK_MICROPHONE: '1' } });
  t.after(() => w.close());
  const d = w.driver;
  // A model file of the size the app asks of a base model; sparse, it takes no room.
  const models = join(w.home, '.cache', 'whisper');
  mkdirSync(models, { recursive: true });
  const model = join(models, 'ggml-base.bin');
  const fd = openSync(model, 'w');
  ftruncateSync(fd, 130_000_000);
  closeSync(fd);
  const whisper = join(w.scratch, 'bin', 'whisper-cli');
  writeFileSync(`${whisper}.json`, JSON.stringify({ text: '  the lexer is fixed \n' }));

  const proj = folder(w.scratch, 'mu', [
    out({ type: 'system', subtype: 'init', session_id: '7c2e4a10-3b5d-4f6e-8a9b-0c1d2e3f4a5b', model: 'claude-sonnet-4-5', tools: [] }),
    'hang',
  ]);
  await invoke(d, 'add_project', { path: proj });
  await d.navigate().refresh();
  await (await byRole(d, 'link', 'New chat')).click();
  await newChatRead(d);
  await (await byRole(d, 'button', 'Open chat')).click();
  const box = await byRole(d, 'textbox', 'Message');
  await box.sendKeys('Please note:');
  await d.executeScript(WATCH);

  await dictate(d);
  await shot(d, 'dictation-recording');
  await (await byRole(d, 'button', 'Stop dictation')).click();
  await until('the dictated words in the message', async () => (await box.getAttribute('value')) === 'Please note: the lexer is fixed');
  await byRole(d, 'button', 'Dictate');
  await shot(d, 'dictation-done');
  assert.deepEqual(await tracks(d), [{ kind: 'audio', state: 'ended' }]);
  assert.deepEqual(await status(d), []);
  // The app ran whisper on what ffmpeg made of the recording, with the model found in the cache.
  const runs = readFileSync(`${whisper}.record`, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(runs.length, 1);
  const { args, audio } = runs[0];
  assert.deepEqual(args.slice(0, 2), ['-m', model]);
  assert.match(args[2], /kestrune-vox-[0-9a-f-]{36}\.wav$/);
  assert.deepEqual(args.slice(-2), ['-l', 'auto']);
  // What whisper was given is the microphone's sound, as long as the person spoke: all the recorder
  // was handed until the stop, at 16 kHz, within a millisecond.
  assert.equal(audio.rate, 16000);
  const heard = await d.executeScript('return window.__heard');
  assert.equal(heard.atStop.length, 1);
  const spoken = (heard.atStop[0] * 16000) / heard.rate;
  assert.ok(spoken >= 16 * RECORD_MS, `heard ${Math.round(spoken)} samples`);
  assert.ok(Math.abs(audio.samples - spoken) <= 16, `recorded ${audio.samples} samples of the ${Math.round(spoken)} heard`);
  assert.ok(audio.peak > 1000, `the recording is silent (peak ${audio.peak})`);

  // whisper fails: its words are shown, nothing joins the message, the microphone is closed.
  writeFileSync(`${whisper}.json`, JSON.stringify({ exit: 3, stderr: 'failed to load model' }));
  await dictate(d);
  await (await byRole(d, 'button', 'Stop dictation')).click();
  await until('the refusal shown', async () => (await status(d)).includes('Dictation is not available: whisper-cli failed: failed to load model'));
  await byRole(d, 'button', 'Dictate');
  await shot(d, 'dictation-refused');
  assert.deepEqual(await tracks(d), [{ kind: 'audio', state: 'ended' }, { kind: 'audio', state: 'ended' }]);
  assert.equal(await box.getAttribute('value'), 'Please note: the lexer is fixed');
});
