// Pixel art as text: one character per pixel, "." for none; each run of one colour along a row
// becomes one rectangle.

export interface Run {
  x: number;
  y: number;
  w: number;
  c: string;
}

export function runs(rows: readonly string[], dx = 0, dy = 0): Run[] {
  const out: Run[] = [];
  rows.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      const c = row[x]!;
      let end = x + 1;
      while (end < row.length && row[end] === c) end++;
      if (c !== '.' && c !== ' ') out.push({ x: x + dx, y: y + dy, w: end - x, c });
      x = end;
    }
  });
  return out;
}

// The runs of each colour as one path of unit-high rectangles, in the order the colours first
// appear: the same pixels as a rectangle per run, in far fewer elements to style and paint.
export interface Shape {
  c: string;
  d: string;
}

export function shapes(list: readonly Run[]): Shape[] {
  const byColour = new Map<string, string>();
  for (const r of list) byColour.set(r.c, (byColour.get(r.c) ?? '') + `M${r.x} ${r.y}h${r.w}v1h-${r.w}z`);
  return [...byColour].map(([c, d]) => ({ c, d }));
}

// A person at a desk, seen from the side, 24 × 16. Rows 10 and 11 hold the arms, which change
// with what the person does.
const BODY = [
  '........................',
  '........................',
  '....hhhh................',
  '...hhhhhs.......mmmmmmm.',
  '...hhssss.......mgggggm.',
  '...hhsskss......mgggggm.',
  '....sssss.......mgggggm.',
  '.....ss.........mgggggm.',
  '..cbbbbbb.......mgggggm.',
  '..cbbbbbbb......mmmmmmm.',
  'ARMS1',
  'ARMS2',
  '..cpppppppppdddddddddddd',
  '..cc.....pp.D.........D.',
  '...c.....pp.D.........D.',
  '...c....kkk.D.........D.',
];

const EMPTY = [
  '........................',
  '........................',
  '........................',
  '................mmmmmmm.',
  '................mgggggm.',
  '................mgggggm.',
  '................mgggggm.',
  '................mgggggm.',
  '..c.............mgggggm.',
  '..c.............mmmmmmm.',
  '..c................m....',
  '..c............kkkkkk...',
  '..cccccc....dddddddddddd',
  '..c....c....D.........D.',
  '..c....c....D.........D.',
  '............D.........D.',
];

const ARMS: Record<Exclude<Pose, 'away'>, readonly [string, string]> = {
  reach: ['..cbbbbbbbbs.......m....', '..cbbbbb...ss..kkkkkk...'],
  type: ['..cbbbbbbbss.......m....', '..cbbbbb..ss...kkkkkk...'],
  rest: ['..cbbbbbbb.........m....', '..cbbbbbs.......kkkkkk..'],
  raise: ['..cbbbbbbb.........m....', '..cbbbbbs.......kkkkkk..'],
};

export type Pose = 'reach' | 'type' | 'rest' | 'raise' | 'away';

export function scene(pose: Pose): string[] {
  if (pose === 'away') return EMPTY;
  const [a, b] = ARMS[pose];
  const rows = BODY.map((r) => (r === 'ARMS1' ? a : r === 'ARMS2' ? b : r));
  // A raised hand: up beside the head.
  if (pose === 'raise') return rows.map((r, y) => (y >= 4 && y <= 8 ? r.slice(0, 9) + (y < 6 ? 's' : 'b') + r.slice(10) : r));
  return rows;
}

// Bubbles over the head, 7 × 7.
export const BUBBLES = {
  ask: ['.wwwww.', 'wwkkkww', 'wwwwkww', 'wwwkwww', 'wwwwwww', '.wwkww.', '..w....'],
  alarm: ['.wwwww.', 'wwwkwww', 'wwwkwww', 'wwwkwww', 'wwwwwww', '.wwkww.', '..w....'],
  wait: ['.wwwww.', 'wkkkkkw', 'wwkkkww', 'wwwkwww', 'wwkwkww', '.kkkkk.', '..w....'],
  sleep: ['.......', '.kkkk..', '...k...', '..k....', '.kkkk..', '.......', '.......'],
} as const;
