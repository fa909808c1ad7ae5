// The Markdown renderer in a real browser: a streamed rendering, fed in pieces of any size, ends equal
// to rendering the whole text at once; raw HTML from a model is text; links and paths are made safe
// and clickable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { launchBrowser, skipReason, WEB_DIR } from './harness.mjs';

const require = createRequire(join(WEB_DIR, 'package.json'));
const skip = skipReason() || false;
let browser, page;

before(async () => {
  if (skip) return;
  const esbuild = require('esbuild');
  const bundle = await esbuild.build({
    stdin: {
      contents: `import { MarkdownView, renderOnce, looksLikePath, warmUp } from './markdown/render';
        import { BlockSplitter } from './markdown/split';
        window.md = { MarkdownView, renderOnce, looksLikePath, BlockSplitter, warmUp };`,
      resolveDir: join(WEB_DIR, 'src'),
      loader: 'ts',
    },
    bundle: true, write: false, format: 'iife', target: 'chrome110',
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
});

after(async () => {
  await browser?.close();
});

const SAMPLES = [
  '# 标题\n\n段落一，**加粗**与 `code`。\n第二行。\n\n- a\n- b\n\n之后\n\n```js\nconst x = 1;\n\nconsole.log(x);\n```\n\n结尾',
  '- a\n\n- b\n\ntext after a loose list',
  '1. one\n\n   continued\n\n2. two\n\n   ```py\n   print(1)\n   ```\n\nafter',
  '> quote\n\n> second quote\n\nplain',
  'para\n\n    indented code\n\n    more\n\nend',
  '<script>\nwindow.__x = 1\n\nstill script\n</script>\n\nafter the script',
  '<!-- a comment\n\nthat spans -->\n\ntext',
  '| a | b |\n|---|---|\n| 1 | 2 |\n\n**bold** after the table',
  'Setext\n======\n\nsub\n---\n\nend',
  '~~~\nfenced with tildes\n\n```\nnot a close\n~~~\n\nafter',
  'a link [x][r] to a reference\n\n[r]: https://example.invalid/x\n\nmore',
  '```\nnever closed\n\nstill code',
  '- [ ] task\n- [x] done\n\nok\n\n\n\n',
  '* a\n\n  * nested\n\n    deeper\n\nz\n\n***\n\nlast',
  'x'.repeat(3000) + '\n\n' + '## h\n\n' + '- item\n'.repeat(200) + '\nend',
  // More blocks than one part holds: the open block moves across part boundaries as it grows.
  Array.from({ length: 130 }, (_, i) => (i % 3 ? `段落 ${i}，**加粗** 与 \`f${i}.py\`。` : `### 标题 ${i}`)).join('\n\n') + '\n\n```js\nlet x;\n```',
];

test('a streamed rendering equals the one-shot rendering, whatever the piece sizes', { skip }, async () => {
  const results = await page.evaluate(async (samples) => {
    const task = () => new Promise((r) => setTimeout(r, 0));
    const out = [];
    for (const text of samples) {
      const whole = document.createElement('div');
      window.md.renderOnce(whole, text);
      for (const step of text.length < 1000 ? [1, 2, 7, 64, 100000] : [7, 64, 333, 100000]) {
        // Pieces come faster than frames (several per task) or one per task, when the view renders each.
        for (const perTask of step < 7 ? [5] : [1, 5]) {
          const el = document.createElement('div');
          const view = new window.md.MarkdownView(el);
          let n = 0;
          for (let i = step; i < text.length + step; i += step) {
            view.set(text.slice(0, Math.min(i, text.length)), true);
            if (++n % perTask === 0) await task();
          }
          view.set(text, false);
          // Large texts are rendered in slices; equality is asked of the settled element.
          for (let wait = 0; wait < 200 && !view.settled(); ++wait) await task();
          if (!view.settled()) out.push({ text, step, perTask, error: 'not settled' });
          else if (el.innerHTML !== whole.innerHTML) out.push({ text, step, perTask, streamed: el.innerHTML, once: whole.innerHTML });
        }
      }
    }
    return out;
  }, SAMPLES);
  assert.deepEqual(results, []);
});

test('a long answer is grouped in parts of at most 40 blocks', { skip }, async () => {
  const parts = await page.evaluate((text) => {
    const el = document.createElement('div');
    window.md.renderOnce(el, text);
    return Array.from(el.children).map((p) => [p.className, p.childElementCount]);
  }, SAMPLES.at(-1));
  assert.deepEqual(parts, [['md-part', 40], ['md-part', 40], ['md-part', 40], ['md-part', 11]]);
});

test('texts with several blocks are split, so streaming re-renders only the last one', { skip }, async () => {
  const counts = await page.evaluate((samples) => samples.map((t) => {
    const s = new window.md.BlockSplitter();
    s.update(t + '\n'); // a last line counts once it is ended
    return s.closedCount();
  }), [SAMPLES[0], SAMPLES[1], SAMPLES[10], SAMPLES[14]]);
  assert.equal(counts[0], 4, 'title, paragraph with its list, paragraph, code block');
  assert.equal(counts[1], 1, 'a loose list stays one block, the paragraph after it is the open one');
  assert.equal(counts[2], 0, 'a text with a link definition is never split');
  assert.ok(counts[3] >= 2);
});

test('raw HTML in a model answer is shown as text and runs nothing', { skip }, async () => {
  const r = await page.evaluate(() => {
    window.__pwned = 0;
    const el = document.createElement('div');
    document.body.appendChild(el);
    window.md.renderOnce(el, 'hi <img src=x onerror="window.__pwned=1"> there\n\n<script>window.__pwned=2</script>\n\n' +
      '<iframe src="javascript:alert(1)"></iframe>\n\n[click](javascript:window.__pwned=3) and [ok](https://example.invalid/)');
    const links = Array.from(el.querySelectorAll('a')).map((a) => [a.getAttribute('href'), a.target, a.rel]);
    return {
      elements: el.querySelectorAll('img, script, iframe').length,
      handlers: Array.from(el.querySelectorAll('*')).filter((n) => Array.from(n.attributes).some((a) => a.name.startsWith('on'))).length,
      text: el.textContent,
      links,
    };
  });
  await new Promise((res) => setTimeout(res, 100));
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  assert.equal(r.elements, 0);
  assert.equal(r.handlers, 0);
  assert.match(r.text, /<img src=x onerror="window.__pwned=1">/);
  assert.match(r.text, /<script>window.__pwned=2<\/script>/);
  const ok = r.links.find((l) => l[0] === 'https://example.invalid/');
  assert.deepEqual(ok, ['https://example.invalid/', '_blank', 'noopener noreferrer']);
  assert.ok(!r.links.some((l) => String(l[0]).startsWith('javascript:')), JSON.stringify(r.links));
});

test('code blocks are highlighted with a copy button; path-like inline code becomes a link', { skip }, async () => {
  const r = await page.evaluate(() => {
    const el = document.createElement('div');
    window.md.renderOnce(el, '见 `src/app/main.py`、`…/utils/helpers.ts`、`README.md` 与 `x = 1`、`foo()`。\n\n```python\ndef f():\n    return 1\n```');
    return {
      paths: Array.from(el.querySelectorAll('code.path-link')).map((c) => c.dataset.path),
      plain: Array.from(el.querySelectorAll('code:not(.path-link)')).map((c) => c.textContent).filter((s) => s.length < 20),
      highlighted: el.querySelectorAll('pre code.hljs .hljs-keyword').length,
      copy: el.querySelectorAll('pre > button.copy-code').length,
    };
  });
  assert.deepEqual(r.paths, ['src/app/main.py', '…/utils/helpers.ts', 'README.md']);
  assert.deepEqual(r.plain, ['x = 1', 'foo()']);
  assert.ok(r.highlighted >= 2);
  assert.equal(r.copy, 1);
});

test('the warm-up lays its sample out a block per step and leaves nothing behind', { skip }, async () => {
  const r = await page.evaluate(() => {
    const before = document.body.innerHTML;
    let steps = 0;
    let most = 0;
    for (const _ of window.md.warmUp()) {
      steps += 1;
      most = Math.max(most, document.querySelectorAll('.md-warmup .md > *').length);
    }
    return { steps, most, hidden: document.querySelector('.md-warmup') === null, same: document.body.innerHTML === before };
  });
  assert.ok(r.steps > 20, `${r.steps} steps`);
  assert.ok(r.most >= 8, `the sample was in the page (${r.most} blocks at most)`);
  assert.ok(r.hidden && r.same, 'and is gone again');
});
