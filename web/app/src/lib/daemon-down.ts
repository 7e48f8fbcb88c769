// A daemon that does not run, as the link's error says it: never started (no dudove.json), or
// stopped with its file left behind (the pid it had). Pure.
export function stoppedPid(error: string | null | undefined): number | null {
  const m = /dudove arrêté \(pid (\d+)\)/.exec(error ?? '');
  return m ? Number(m[1]) : null;
}

export function daemonAbsent(error: string | null | undefined): boolean {
  return !!error && (error.includes('dudove.json introuvable') || stoppedPid(error) !== null);
}
