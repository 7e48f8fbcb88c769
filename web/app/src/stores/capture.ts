// Screen capture as the app reports it: whether it waits for a recording, and the recordings it
// delivered, which the chat attaches to its next message. Pure.
import type { CaptureDoneEvent } from '../bridge/workspace-types';

export interface CaptureState {
  recording: boolean;
  // Delivered and not yet attached, oldest first.
  delivered: CaptureDoneEvent[];
}

export const emptyCapture: CaptureState = { recording: false, delivered: [] };

export type CaptureAction =
  | { type: 'state'; recording: boolean }
  | { type: 'done'; done: CaptureDoneEvent }
  | { type: 'taken' };

export function reduceCapture(s: CaptureState, a: CaptureAction): CaptureState {
  switch (a.type) {
    case 'state':
      return { ...s, recording: a.recording };
    case 'done':
      return { ...s, delivered: [...s.delivered, a.done] };
    case 'taken':
      return { ...s, delivered: [] };
  }
}

// The files a delivered recording adds to a message: its frames, else the movie alone.
export function attachmentsOf(done: readonly CaptureDoneEvent[]): string[] {
  return done.flatMap((d) => (d.frames.length > 0 ? [d.path, ...d.frames] : [d.path]));
}
