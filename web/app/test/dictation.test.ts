// Dictation without MediaRecorder: Web Audio's samples as a WAV the app's transcription takes, and
// the microphone released whether the capture works or not.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge } from '../src/bridge/client';
import { wavBytes } from '../src/lib/wav';
import { dictation } from '../src/stores/dictation.svelte';

describe('wavBytes', () => {
  it('writes one channel of 16-bit PCM at the capture rate, clamped', () => {
    const wav = wavBytes([new Float32Array([0, 1, -1]), new Float32Array([2, -0.5])], 48000);
    const v = new DataView(wav.buffer);
    const text = (at: number, n: number) => String.fromCharCode(...wav.subarray(at, at + n));
    expect([text(0, 4), text(8, 4), text(12, 4), text(36, 4)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect([v.getUint32(4, true), v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(34, true)]).toEqual([36 + 10, 1, 1, 48000, 96000, 16]);
    expect(v.getUint32(40, true)).toBe(10);
    expect([0, 1, 2, 3, 4].map((i) => v.getInt16(44 + i * 2, true))).toEqual([0, 32767, -32768, 32767, -16384]);
  });
});

// A microphone whose tracks tell when they are stopped, and an audio graph that plays `samples`.
function fakeAudio(samples: number[][], failing = false) {
  const stopped: string[] = [];
  const stream = { getTracks: () => [{ stop: () => stopped.push('mic') }] };
  Object.defineProperty(globalThis, 'navigator', { value: { mediaDevices: { getUserMedia: async () => stream } }, configurable: true });
  let node: { onaudioprocess: ((e: unknown) => void) | null } | null = null;
  class Context {
    sampleRate = 16000;
    destination = {};
    constructor() {
      if (failing) throw new Error('no audio output');
    }
    createMediaStreamSource() {
      return { connect: () => undefined, disconnect: () => undefined };
    }
    createScriptProcessor() {
      node = { onaudioprocess: null, connect: () => undefined, disconnect: () => undefined } as never;
      return node;
    }
    close() {
      stopped.push('context');
      return Promise.resolve();
    }
  }
  (globalThis as { AudioContext?: unknown }).AudioContext = Context;
  const play = () => {
    for (const s of samples) node?.onaudioprocess?.({ inputBuffer: { getChannelData: () => new Float32Array(s) } });
  };
  return { stopped, play };
}

afterEach(() => useBridge(undefined));

it('sends what was captured as WAV, gives the text back and releases the microphone', async () => {
  const sent: { cmd: string; args: Record<string, string> }[] = [];
  useBridge({
    invoke: async (cmd, args) => {
      sent.push({ cmd, args: args as Record<string, string> });
      return { text: 'bonjour', elapsed_ms: 127 };
    },
    listen: async () => () => undefined,
  });
  const audio = fakeAudio([[0.5, -0.5], [0.25]]);
  await dictation.start();
  expect(dictation.recording).toBe(true);
  audio.play();
  expect(await dictation.stop()).toBe('bonjour');
  expect(audio.stopped).toEqual(['mic', 'context']);
  expect(dictation.recording).toBe(false);
  expect(sent.map((s) => [s.cmd, s.args.mime])).toEqual([['transcribe_audio', 'audio/wav']]);
  const wav = Uint8Array.from(atob(sent[0]!.args.audioBase64!), (c) => c.charCodeAt(0));
  expect(wav).toEqual(wavBytes([new Float32Array([0.5, -0.5]), new Float32Array([0.25])], 16000));
});

it('releases the microphone when the capture cannot start', async () => {
  const audio = fakeAudio([], true);
  await dictation.start();
  expect(dictation.recording).toBe(false);
  expect(audio.stopped).toEqual(['mic']);
  expect(dictation.said).toBe('This window cannot record sound: no audio output');
});
