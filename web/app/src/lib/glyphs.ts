// Whether a font of this machine draws `text`: a machine with no emoji font draws an empty box in
// its place, the same box as for a character no font has.
const known = new Map<string, boolean>();

export function drawable(text: string): boolean {
  const seen = known.get(text);
  if (seen !== undefined) return seen;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 40;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  // Nothing to judge by: drawn as it comes.
  if (!g) return true;
  const paint = (s: string) => {
    g.clearRect(0, 0, 40, 40);
    g.font = '28px sans-serif';
    g.textBaseline = 'top';
    g.fillStyle = '#000';
    g.fillText(s, 2, 2);
    return g.getImageData(0, 0, 40, 40).data;
  };
  // A private-use character of the last plane: no font has it.
  const missing = paint('\u{10FFFD}');
  const drawn = paint(text);
  let blank = true;
  let same = true;
  for (let i = 0; i < drawn.length; i++) {
    if (drawn[i] !== 0) blank = false;
    if (drawn[i] !== missing[i]) same = false;
  }
  const ok = !blank && !same;
  known.set(text, ok);
  return ok;
}
