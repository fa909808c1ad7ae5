// Markdown to safe DOM. Model output is untrusted: raw HTML in it is shown as text, and everything
// marked produces passes DOMPurify before it reaches the page. Code blocks are highlighted (up to a
// size) and get a copy button; inline code that looks like a file path becomes a link that the chat
// resolves through the service.
import DOMPurify from 'dompurify';
import { Marked, type Tokens } from 'marked';
import hljs, { LANGUAGE_IDS, language as hljsLanguage } from './highlight';
import { BlockSplitter } from './split';

const HIGHLIGHT_LIMIT = 20000; // characters; larger code blocks stay plain

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// A path-like inline code: an optional root or drive, segments, and a file name with an extension,
// or at least one separator; no spaces or call parentheses.
const PATH_LIKE = /^(?:[A-Za-z]:[\\/]|~[\\/]|\.{1,2}[\\/]|[\\/]|…[\\/]?|\.\.\.[\\/]?)?(?:[\w.\-…\u4e00-\u9fff]+[\\/])*[\w\-…\u4e00-\u9fff][\w.\-…\u4e00-\u9fff]*$/;
export function looksLikePath(text: string): boolean {
  if (text.length < 3 || text.length > 300 || !PATH_LIKE.test(text)) return false;
  const hasSep = /[\\/]/.test(text);
  const hasExt = /\.[A-Za-z][A-Za-z0-9]{0,7}$/.test(text);
  return hasSep ? /[\w\u4e00-\u9fff]/.test(text) && !/^[\\/]+$/.test(text) : hasExt && !/^\d/.test(text);
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    html({ text }: Tokens.HTML | Tokens.Tag): string {
      return escapeHtml(text);
    },
    code({ text, lang }: Tokens.Code): string {
      const language = (lang || '').trim().split(/\s+/)[0].toLowerCase();
      let body = escapeHtml(text);
      let cls = language ? `language-${escapeHtml(language)}` : '';
      const known = language && text.length <= HIGHLIGHT_LIMIT ? hljsLanguage(language) : null;
      if (known) {
        body = hljs.highlight(text, { language: known, ignoreIllegals: true }).value;
        cls = `hljs ${cls}`;
      }
      return `<pre><code${cls ? ` class="${cls}"` : ''}>${body}${text.endsWith('\n') || !text ? '' : '\n'}</code></pre>\n`;
    },
    codespan({ text }: Tokens.Codespan): string {
      // marked hands the code span already escaped.
      const raw = text.replace(/&(amp|lt|gt|quot|#39);/g, (_m, e: string) =>
        ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e] as string);
      if (looksLikePath(raw)) return `<code class="path-link" data-path="${escapeHtml(raw)}" tabindex="0" role="link">${text}</code>`;
      return `<code>${text}</code>`;
    },
  },
});

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    hooked = true;
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.nodeName === 'A' && node.getAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
      if (node.nodeName === 'INPUT' && node.getAttribute('type') !== 'checkbox') node.remove();
    });
  }
  return DOMPurify;
}

const PURIFY_CONFIG = {
  FORBID_ATTR: ['style'],
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'option', 'iframe', 'object', 'embed'],
};

// Markdown text to sanitised HTML.
export function renderHtml(markdown: string): string {
  const html = marked.parse(markdown, { async: false }) as string;
  return purifier().sanitize(html, PURIFY_CONFIG) as string;
}

// Markdown text to a sanitised fragment of this document, decorated (no second HTML parse).
function renderFragment(markdown: string): DocumentFragment {
  if (!markdown) return document.createDocumentFragment();
  const html = marked.parse(markdown, { async: false }) as string;
  const frag = purifier().sanitize(html, { ...PURIFY_CONFIG, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
  decorate(frag);
  return frag;
}

let copyLabel = '复制';
export function setCopyLabel(label: string): void {
  copyLabel = label;
}

// Adds what the sanitised HTML may not carry itself: the copy button of each code block.
export function decorate(root: ParentNode): void {
  for (const pre of Array.from(root.querySelectorAll('pre'))) {
    if (pre.querySelector(':scope > button.copy-code')) continue;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'copy-code';
    b.title = copyLabel;
    b.setAttribute('aria-label', copyLabel);
    b.textContent = copyLabel;
    pre.appendChild(b);
  }
}

// The rendered blocks sit in parts of at most PART_SIZE elements each (`div.md-part`), filled in
// order, so the grouping depends only on the sequence of rendered nodes: a streamed rendering and a
// one-shot rendering of the same text group alike. The page skips the layout of parts out of view
// (content-visibility), and a few dozen parts cost it far less to track than thousands of blocks.
const PART_SIZE = 40;

// Appends the fragment's nodes to the parts of `el`, opening parts as they fill; answers the nodes.
function appendToParts(el: HTMLElement, frag: DocumentFragment): Node[] {
  const nodes = Array.from(frag.childNodes);
  let part = el.lastElementChild as HTMLElement | null;
  let run: Node[] = [];
  const flush = () => {
    if (run.length && part) part.append(...run);
    run = [];
  };
  let count = part ? part.childElementCount : 0;
  for (const node of nodes) {
    if (!part || (node.nodeType === Node.ELEMENT_NODE && count >= PART_SIZE)) {
      flush();
      part = document.createElement('div');
      part.className = 'md-part';
      el.appendChild(part);
      count = 0;
    }
    run.push(node);
    if (node.nodeType === Node.ELEMENT_NODE) count += 1;
  }
  flush();
  return nodes;
}

// Removes nodes added by appendToParts, and the parts they leave empty.
function removeFromParts(el: HTMLElement, nodes: Node[]): void {
  for (const n of nodes) n.parentNode?.removeChild(n);
  while (el.lastElementChild && !el.lastElementChild.firstChild) el.lastElementChild.remove();
}

// The whole text rendered in one pass: what a streamed rendering must end up equal to.
export function renderOnce(el: HTMLElement, markdown: string): void {
  el.replaceChildren();
  appendToParts(el, renderFragment(markdown));
}

// What answers hold most, for warmUp: headings, emphasis, paths, links, lists, a quote, a table, code.
const WARM_SAMPLE = '# 标题 Title\n\n## 第 1 节：说明\n\n段落 **加粗 bold**、*斜体 italic*、`src/module_1.py` 与 [链接](https://example.invalid/)。\n\n' +
  '- 第一项\n  - 嵌套项\n\n1. 第一步\n\n> 引用的文字\n\n| 列 A | 列 B |\n|---|---|\n| 一 | 2 |\n\n### 小标题\n';
const WARM_FENCE = '```python\n# 计算第 1 步\ndef step(x):\n    return x * 2 + 1\n```\n';
const WARM_CODE = 'x = 1 # 注释\nfunction f(a) { return "text" + a; }\n';

// Pays, while the page is idle, what the first answer would otherwise pay in one long task: the
// renderer's first runs, each bundled language's grammar, and the fonts and text shaping of each
// kind of block (laid out once, off screen). One small piece of work per step; the caller runs
// each step in a task of its own.
export function* warmUp(): Generator<void, void, void> {
  const frag = renderFragment(WARM_SAMPLE);
  for (const id of LANGUAGE_IDS) {
    yield;
    hljs.highlight(WARM_CODE, { language: hljsLanguage(id) as string, ignoreIllegals: true });
  }
  yield;
  frag.append(renderFragment(WARM_FENCE));
  yield;
  const box = document.createElement('div');
  box.className = 'md-warmup';
  box.setAttribute('aria-hidden', 'true');
  const md = document.createElement('div');
  md.className = 'md answer';
  box.appendChild(md);
  document.body.appendChild(box);
  try {
    for (const node of Array.from(frag.childNodes)) {
      yield;
      md.appendChild(node);
      box.getBoundingClientRect(); // lays the new block out now
    }
  } finally {
    box.remove();
  }
}

// Renders that can wait (messages of a conversation being opened) share one queue, worked off in
// slices of a few milliseconds, newest first, so that opening a long conversation never holds the
// page in one long task and the visible end of it appears first.
const waiting: (() => void)[] = [];
const idleWaiters: (() => void)[] = [];
let working = false;
const SLICE_MS = 6;
const BATCH_CHARS = 1500; // characters of closed blocks rendered in one pass

function deferRender(job: () => void): void {
  waiting.push(job);
  if (!working) {
    working = true;
    setTimeout(work, 0);
  }
}

function work(): void {
  const start = performance.now();
  while (waiting.length && performance.now() - start < SLICE_MS) (waiting.pop() as () => void)();
  if (waiting.length) setTimeout(work, 0);
  else {
    working = false;
    for (const f of idleWaiters.splice(0)) f();
  }
}

// Calls `f` once every waiting render is done.
export function whenRendered(f: () => void): void {
  if (!working && !waiting.length) f();
  else idleWaiters.push(f);
}

// Renders a text that grows at its end (a streamed answer) into one element: blocks that are closed
// are rendered once and kept, only the open block is rendered again. A large text is rendered in
// slices of a few milliseconds so that no single task holds the page for long.
export class MarkdownView {
  private splitter = new BlockSplitter();
  private text = '';
  private streaming = false;
  private done = 0; // closed blocks in the element
  private openNodes: Node[] = [];
  private openKey: string | null = null; // what the open nodes show
  private timer: ReturnType<typeof setTimeout> | null = null;
  private queued = false;
  private pendingText: string | null = null;

  constructor(private readonly el: HTMLElement, private readonly onSettled?: () => void) {}

  set(text: string, streaming: boolean): void {
    if (text === this.text && streaming === this.streaming && !this.timer) return;
    if (!streaming && !this.text && !this.queued && !this.el.firstChild) {
      // A first rendering of a finished text waits its turn in the shared queue.
      this.queued = true;
      this.text = '';
      this.pendingText = text;
      deferRender(() => {
        this.queued = false;
        if (this.pendingText !== null) this.apply(this.pendingText, false);
        this.pendingText = null;
      });
      return;
    }
    if (this.queued) {
      this.pendingText = text;
      if (!streaming) return;
      this.pendingText = null; // streaming starts: render now
    }
    this.apply(text, streaming);
  }

  private apply(text: string, streaming: boolean): void {
    if (!text.startsWith(this.text)) this.clear();
    this.text = text;
    this.streaming = streaming;
    this.splitter.update(text);
    if (this.splitter.closedCount() < this.done) {
      // The text stopped splitting (a link definition arrived): render it again from the start.
      this.el.replaceChildren();
      this.done = 0;
      this.openNodes = [];
      this.openKey = null;
    }
    // A growing text is rendered in a task of its own, not in the frame that brought it (where the
    // page's own rendering of the new blocks follows), and at most once per task however many
    // pieces arrive meanwhile.
    if (streaming) this.later();
    else this.pump();
  }

  private later(): void {
    if (!this.timer) this.timer = setTimeout(() => this.pump(), 0);
  }

  // Whether everything of the current text is in the element.
  settled(): boolean {
    return this.timer === null && !this.queued;
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private clear(): void {
    this.el.replaceChildren();
    this.splitter.reset();
    this.text = '';
    this.done = 0;
    this.openNodes = [];
    this.openKey = null;
  }

  private pump(): void {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const start = performance.now();
    const total = this.splitter.closedCount();
    if (this.done < total) {
      this.removeOpen();
      while (this.done < total) {
        // Several closed blocks per pass: each pass of the renderer has a fixed cost of its own.
        const [text, count] = this.splitter.closedRun(this.done, BATCH_CHARS);
        appendToParts(this.el, renderFragment(text));
        this.done += count;
        if (performance.now() - start > SLICE_MS && this.done < total) {
          this.timer = setTimeout(() => this.pump(), 0);
          return;
        }
      }
    }
    this.renderOpen();
    this.onSettled?.();
  }

  private removeOpen(): void {
    removeFromParts(this.el, this.openNodes);
    this.openNodes = [];
    this.openKey = null;
  }

  private renderOpen(): void {
    const open = this.splitter.openBlock();
    const plain = this.streaming && this.splitter.openIsFence();
    const key = (plain ? 'p' : 'm') + open;
    if (key === this.openKey) return;
    this.removeOpen();
    let frag: DocumentFragment;
    if (plain) {
      // An unfinished code fence: shown as plain text until it closes, without highlighting.
      frag = document.createDocumentFragment();
      const pre = document.createElement('pre');
      const code = document.createElement('code');
      code.textContent = open.replace(/^ {0,3}(`{3,}|~{3,})[^\n]*\n?/, '');
      pre.appendChild(code);
      frag.appendChild(pre);
    } else {
      frag = renderFragment(open);
    }
    this.openNodes = appendToParts(this.el, frag);
    this.openKey = key;
  }
}
