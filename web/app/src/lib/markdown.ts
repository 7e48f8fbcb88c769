// Model text as Markdown, drawn safely: raw HTML in the text stays text (html: false), links only
// of the kinds markdown-it lets through (no javascript: or data:), no images (they would load from
// wherever the model points), and code blocks coloured by highlight.js, which escapes what it colours.
import markdownIt, { type RendererRule, type StateCore } from 'markdown-it';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import diff from 'highlight.js/lib/languages/diff';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const LANGUAGES = { bash, cpp, diff, javascript, json, python, rust, typescript, xml, yaml };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);
for (const [alias, name] of [['sh', 'bash'], ['shell', 'bash'], ['c', 'cpp'], ['js', 'javascript'], ['ts', 'typescript'], ['html', 'xml'], ['py', 'python'], ['yml', 'yaml']] as const)
  hljs.registerAliases(alias, { languageName: name });

const md = markdownIt({
  html: false,
  linkify: false,
  breaks: false,
  highlight(code, lang) {
    const language = lang && hljs.getLanguage(lang) ? lang : null;
    if (!language) return '';
    return `<pre class="hljs"><code>${hljs.highlight(code, { language, ignoreIllegals: true }).value}</code></pre>`;
  },
});
md.disable('image');

const defaultLink: RendererRule = md.renderer.rules.link_open ?? ((tokens, i, options, _env, self) => self.renderToken(tokens, i, options));
const linkOpen: RendererRule = (tokens, i, options, env, self) => {
  tokens[i]!.attrSet('rel', 'noreferrer noopener');
  tokens[i]!.attrSet('target', '_blank');
  return defaultLink(tokens, i, options, env, self);
};
md.renderer.rules.link_open = linkOpen;

export function renderMarkdown(text: string): string {
  return md.render(text);
}

// How much settled HTML one piece of a streamed answer holds before the next piece starts: the
// view replaces only the last piece, so a frame costs at most this much HTML besides the open tail,
// all of it laid out again (at 64 KiB, every frame of a long answer took 50-80 ms).
const PIECE = 8 * 1024;
// How much of the last text's end a new text must repeat to be taken as its continuation.
const JUNCTION = 64;

export interface StreamedHtml {
  // The settled blocks' HTML, cut in pieces; each but the last is never redrawn.
  readonly pieces: readonly string[];
  // The blocks text still to come may change, drawn anew for each text.
  readonly tail: string;
}

// A streamed answer drawn as it grows: the blocks no later line can change (those before a blank
// line and a block whose first line is whole) are rendered once, and each new text renders only
// what follows them, so a frame costs what arrived since the last one. The HTML joined is the
// whole text's `renderMarkdown`. A reference definition ([a]: url) may change a link anywhere
// before it: an answer holding one is rendered whole each time. A text that does not end where
// the last one did (shorter, other words there) is drawn from scratch.
export class MarkdownStream {
  private text = '';
  private cut = 0; // where the settled blocks end in `text`
  private pieces: string[] = [];
  private whole = false;
  private last: StreamedHtml = { pieces: [], tail: '' };

  update(text: string): StreamedHtml {
    if (text === this.text) return this.last;
    if (!this.continues(text)) this.reset();
    this.text = text;
    if (this.whole) return (this.last = { pieces: [], tail: renderMarkdown(text) });
    const env: StateCore['env'] = {};
    const tail = text.slice(this.cut);
    const tokens = md.parse(tail, env);
    if (env.references && Object.keys(env.references).length > 0) {
      this.reset(true);
      return (this.last = { pieces: [], tail: renderMarkdown(text) });
    }
    let open = tokens;
    const settled = settledEnd(tail, tokens);
    if (settled) {
      this.settle(md.renderer.render(tokens.slice(0, settled.token), md.options, env));
      this.cut += settled.offset;
      open = tokens.slice(settled.token);
    }
    return (this.last = { pieces: this.pieces.slice(), tail: md.renderer.render(open, md.options, env) });
  }

  // A streaming row only grows at its end; comparing the whole prefix each frame would cost the
  // answer's length, so the text is taken as grown when it still holds the last one's end.
  private continues(text: string): boolean {
    const end = this.text.length;
    if (text.length < end) return false;
    const from = Math.max(0, end - JUNCTION);
    return text.slice(from, end) === this.text.slice(from, end);
  }

  private settle(html: string) {
    // Rendered text is cut out of the text parsed (a substring keeps its whole parent alive): a
    // piece kept for good is copied, or every frame's copy of the answer would stay behind it.
    html = (' ' + html).slice(1);
    const n = this.pieces.length;
    if (n > 0 && this.pieces[n - 1]!.length < PIECE) this.pieces[n - 1] += html;
    else this.pieces.push(html);
  }

  private reset(whole = false) {
    this.cut = 0;
    this.pieces = [];
    this.whole = whole;
  }
}

type Tokens = ReturnType<typeof md.parse>;

// The last place the text's top-level blocks can be cut for good: the index of the first token
// after the cut and the cut's offset in the text; none when no block is settled yet.
function settledEnd(text: string, tokens: Tokens): { token: number; offset: number } | null {
  // Line numbers of markdown-it's maps count "\n" after its own normalisation of "\r".
  if (text.includes('\r')) return null;
  const starts = [0];
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  const whole = starts.length - 1; // lines ended by a "\n"
  for (let i = tokens.length - 1; i > 0; i--) {
    const t = tokens[i]!;
    if (t.level !== 0 || t.nesting === -1 || !t.map) continue;
    const line = t.map[0];
    // The block's first line decided where the one before it ends: it must be whole, and a blank
    // line before it keeps a later line from reaching back (a list made loose, a setext heading).
    if (line < 1 || line >= whole) continue;
    if (text.slice(starts[line - 1], starts[line]).trim() !== '') continue;
    return { token: i, offset: starts[line]! };
  }
  return null;
}
