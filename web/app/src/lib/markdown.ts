// Model text as Markdown, drawn safely: raw HTML in the text stays text (html: false), links only
// of the kinds markdown-it lets through (no javascript: or data:), no images (they would load from
// wherever the model points), and code blocks coloured by highlight.js, which escapes what it colours.
import markdownIt, { type RendererRule } from 'markdown-it';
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
