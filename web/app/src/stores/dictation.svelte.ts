// Dictation: the microphone captured through Web Audio (this window's engine has no MediaRecorder)
// into PCM, sent to the app as WAV when the person stops, the app's text given back. The
// microphone is released whatever happens.
import { call } from '../bridge/client';
import { toCommandError } from '../bridge/errors';
import { bytesToBase64 } from '../lib/base64';
import { wavBytes } from '../lib/wav';

interface Capture {
  stream: MediaStream;
  context: AudioContext;
  node: ScriptProcessorNode;
  source: MediaStreamAudioSourceNode;
  chunks: Float32Array[];
}

class DictationStore {
  #recording = $state(false);
  get recording() { return this.#recording; }
  #working = $state(false);
  get working() { return this.#working; }
  #said = $state('');
  get said() { return this.#said; }
  #capture: Capture | null = null;

  async start(): Promise<void> {
    this.#said = '';
    if (this.#capture) return;
    const Context = globalThis.AudioContext;
    if (!Context || !navigator.mediaDevices?.getUserMedia) {
      this.#said = 'This window cannot record sound.';
      return;
    }
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      this.#said = `The microphone is not available: ${(e as Error).message || e}`;
      return;
    }
    try {
      const context = new Context();
      const source = context.createMediaStreamSource(stream);
      const node = context.createScriptProcessor(4096, 1, 1);
      const chunks: Float32Array[] = [];
      node.onaudioprocess = (e) => chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      source.connect(node);
      // The node runs only when connected; what it outputs is silence.
      node.connect(context.destination);
      this.#capture = { stream, context, node, source, chunks };
      this.#recording = true;
    } catch (e) {
      for (const track of stream.getTracks()) track.stop();
      this.#said = `This window cannot record sound: ${(e as Error).message || e}`;
    }
  }

  // The words heard, or null when nothing came of it (and `said` tells why).
  async stop(): Promise<string | null> {
    const c = this.#capture;
    if (!c) return null;
    this.#capture = null;
    this.#recording = false;
    c.node.onaudioprocess = null;
    c.source.disconnect();
    c.node.disconnect();
    for (const track of c.stream.getTracks()) track.stop();
    const rate = c.context.sampleRate;
    void c.context.close();
    this.#working = true;
    this.#said = 'Turning the recording into text…';
    try {
      const out = await call('transcribe_audio', { audioBase64: bytesToBase64(wavBytes(c.chunks, rate)), mime: 'audio/wav' });
      this.#said = out.text ? '' : 'Nothing was heard.';
      return out.text || null;
    } catch (e) {
      this.#said = `Dictation is not available: ${toCommandError('transcribe_audio', e).words}`;
      return null;
    } finally {
      this.#working = false;
    }
  }
}

export const dictation = new DictationStore();
