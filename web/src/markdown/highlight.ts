// highlight.js with the languages models write most; others stay plain (no guessing, which is slow).
// A language is set up on its first use, so that loading the page does not pay for all of them.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import csharp from 'highlight.js/lib/languages/csharp';
import css from 'highlight.js/lib/languages/css';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import ini from 'highlight.js/lib/languages/ini';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import kotlin from 'highlight.js/lib/languages/kotlin';
import markdown from 'highlight.js/lib/languages/markdown';
import php from 'highlight.js/lib/languages/php';
import plaintext from 'highlight.js/lib/languages/plaintext';
import powershell from 'highlight.js/lib/languages/powershell';
import python from 'highlight.js/lib/languages/python';
import ruby from 'highlight.js/lib/languages/ruby';
import rust from 'highlight.js/lib/languages/rust';
import shell from 'highlight.js/lib/languages/shell';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const LANGUAGES: Record<string, Parameters<typeof hljs.registerLanguage>[1]> = {
  bash, c, cpp, csharp, css, diff, go, ini, java, javascript, json, kotlin, markdown, php, plaintext,
  powershell, python, ruby, rust, shell, sql, typescript, xml, yaml,
};
const ALIASES: Record<string, string> = {
  js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', node: 'javascript', ts: 'typescript',
  tsx: 'typescript', py: 'python', python3: 'python', sh: 'bash', zsh: 'bash', console: 'shell', html: 'xml',
  xhtml: 'xml', svg: 'xml', vue: 'xml', yml: 'yaml', 'c++': 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp', h: 'c',
  cs: 'csharp', 'c#': 'csharp', ps1: 'powershell', ps: 'powershell', pwsh: 'powershell', rs: 'rust', golang: 'go',
  kt: 'kotlin', rb: 'ruby', md: 'markdown', patch: 'diff', toml: 'ini', jsonc: 'json', text: 'plaintext',
  txt: 'plaintext',
};

// Every bundled language, by its own name.
export const LANGUAGE_IDS = Object.keys(LANGUAGES);

// The language of a fence's info word, registered on first use; nothing for languages not bundled.
export function language(name: string): string | null {
  const id = LANGUAGES[name] ? name : ALIASES[name];
  if (!id) return null;
  if (!hljs.getLanguage(id)) hljs.registerLanguage(id, LANGUAGES[id]);
  return id;
}

export default hljs;
