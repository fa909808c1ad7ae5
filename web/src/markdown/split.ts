// Splits a growing Markdown text into blocks that render the same on their own as inside the whole
// text, so that a streamed answer re-renders only its last, still open block. A split is made only
// at a blank line followed by a line that starts a new top-level block (not indented, not a list
// item, not a quote), outside fenced code and raw HTML blocks that may hold blank lines. A text with
// link reference definitions is never split, since a definition anywhere changes links everywhere.

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^([*+-]|\d{1,9}[.)])(\s|$)/;
const REF_DEF = /^ {0,3}\[[^\]\n]+\]:/m;
// Raw HTML blocks that end at a closing marker rather than at a blank line: opening and closing pattern.
const HTML_OPEN: [RegExp, RegExp][] = [
  [/^ {0,3}<(script|pre|style|textarea)(\s|>|$)/i, /<\/(script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
  [/^ {0,3}<![A-Za-z]/, />/],
];

export class BlockSplitter {
  private text = '';
  private scan = 0; // start of the first line not yet looked at
  private open = 0; // start of the open block
  private closed: number[] = []; // ends of the closed blocks (each block starts where the previous ended)
  private fence: { char: string; len: number } | null = null;
  private html: RegExp | null = null; // closing pattern of an open raw HTML block
  private prevBlank = false;
  private noSplit = false;

  // Feeds the whole text so far (it must extend what was fed before; otherwise call reset first).
  update(text: string): void {
    if (!text.startsWith(this.text)) this.reset();
    // Only the lines not looked at yet can hold a new definition.
    const fresh = text.slice(this.scan);
    this.text = text;
    if (!this.noSplit && REF_DEF.test(fresh)) {
      // Definitions apply to the whole text: fall back to one block from the start.
      this.noSplit = true;
      this.closed = [];
      this.open = 0;
    }
    if (this.noSplit) return;
    let nl: number;
    while ((nl = text.indexOf('\n', this.scan)) !== -1) {
      this.line(text.slice(this.scan, nl), this.scan);
      this.scan = nl + 1;
    }
  }

  reset(): void {
    this.text = '';
    this.scan = 0;
    this.open = 0;
    this.closed = [];
    this.fence = null;
    this.html = null;
    this.prevBlank = false;
    this.noSplit = false;
  }

  // The closed blocks, oldest first; they never change once closed.
  closedBlocks(from = 0): string[] {
    const out: string[] = [];
    for (let i = from; i < this.closed.length; ++i) {
      const start = i === 0 ? 0 : this.closed[i - 1];
      out.push(this.text.slice(start, this.closed[i]));
    }
    return out;
  }

  // Consecutive closed blocks from index `from` as one text (they render together as they do apart):
  // as many as fit in `maxChars`, at least one. Answers the text and how many blocks it holds.
  closedRun(from: number, maxChars: number): [string, number] {
    if (from >= this.closed.length) return ['', 0];
    const start = from === 0 ? 0 : this.closed[from - 1];
    let end = from;
    while (end + 1 < this.closed.length && this.closed[end + 1] - start <= maxChars) end += 1;
    return [this.text.slice(start, this.closed[end]), end - from + 1];
  }

  closedCount(): number {
    return this.closed.length;
  }

  // The open block: everything after the last closed block.
  openBlock(): string {
    return this.text.slice(this.open);
  }

  // Whether the open block is, so far, a fenced code block that has not been closed.
  openIsFence(): boolean {
    return this.fence !== null && !this.noSplit;
  }

  private line(line: string, start: number): void {
    if (this.fence) {
      const m = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
      if (m && m[1][0] === this.fence.char && m[1].length >= this.fence.len) this.fence = null;
      this.prevBlank = false;
      return;
    }
    if (this.html) {
      if (this.html.test(line)) this.html = null;
      this.prevBlank = false;
      return;
    }
    if (line.trim() === '') {
      this.prevBlank = true;
      return;
    }
    if (this.prevBlank && start > this.open && this.startsBlock(line)) {
      this.closed.push(start);
      this.open = start;
    }
    this.prevBlank = false;
    const f = FENCE_OPEN.exec(line);
    if (f && !(f[1][0] === '`' && f[2].includes('`'))) {
      this.fence = { char: f[1][0], len: f[1].length };
      return;
    }
    for (const [open, close] of HTML_OPEN) {
      const m = open.exec(line);
      if (!m) continue;
      if (!close.test(line.slice(m[0].length))) this.html = close;
      break;
    }
  }

  private startsBlock(line: string): boolean {
    const c = line[0];
    if (c === ' ' || c === '\t' || c === '>') return false;
    return !LIST_ITEM.test(line);
  }
}
