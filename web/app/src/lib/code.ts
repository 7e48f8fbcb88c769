// A file's text coloured by highlight.js, which escapes what it colours; the languages are those
// the chat's code blocks know.
import hljs from 'highlight.js/lib/core';
import './markdown';

export function highlighted(text: string, language: string | null): string | null {
  if (!language || !hljs.getLanguage(language)) return null;
  return hljs.highlight(text, { language, ignoreIllegals: true }).value;
}
