#!/usr/bin/env node
// Front-end figures in headless Chromium against the real service and the fake chat endpoint:
//   1. the bundle the browser loads, compressed;
//   2. loading / to the first usable screen with 200 projects and 2000 conversations;
//   3. a 200 KB answer streamed as 20000 deltas at full speed: long main-thread tasks while it
//      streams, and the final DOM against a one-shot rendering of the same text;
//   4. a conversation of 2000 stored messages: time to open it, long tasks while opening and while
//      scrolling back through it.
// Usage: node bench/web_bench.mjs [--build DIR] [--runs N] [--parts bundle,first,stream,long]
// (DIR holds nimbra and tests/nimbra_fake_chat;
// default out-rel). Talks to 127.0.0.1 only. Figures are printed as one table; see bench/README.md.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';
import { loadavg, cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync, brotliCompressSync } from 'node:zlib';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const build = resolve(arg('--build', join(root, 'out-rel')));
const runs = Number(arg('--runs', 5));
const parts = arg('--parts', 'bundle,first,stream,long').split(',');
// --compare WEBDIR: the bundle and the long conversation, run for run, also for the front end built in
// WEBDIR (an older one); both front ends are then served by a small proxy of their own in front of the
// same service, so that they meet the same load. (The first screen is not compared: through the proxy
// the bootstrap answer, the largest, takes several times as long as from the service itself.)
const compare = arg('--compare', '');
process.env.NIMBRA_BINARY ||= join(build, 'nimbra');
process.env.NIMBRA_FAKE_CHAT ||= join(build, 'tests', 'nimbra_fake_chat');
process.env.NIMBRA_SCREENSHOTS ||= join(build, 'screenshots');
const { FakeChat, Service, launchBrowser, openPage, WEB_DIR, screenshot } = await import('../tests/browser/harness.mjs');
const require = createRequire(join(WEB_DIR, 'package.json'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

// The front ends measured: this tree's as the service serves it, and with --compare the older one.
const main = { label: '', web: WEB_DIR };
const allVariants = [main];
if (compare) allVariants.push({ label: ' [older front end]', web: resolve(compare) });
// Whether the page loads part of itself later (then it marks nimbra:renderer-ready).
for (const v of allVariants) {
  const meta = JSON.parse(readFileSync(join(v.web, 'dist', 'meta.json'), 'utf8'));
  v.lazy = Object.values(meta.outputs).some((o) => o.imports?.some((i) => i.kind === 'dynamic-import'));
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.map': 'application/json' };

// Serves `web` at / and /assets/ with the service's own headers and passes everything else to it.
async function frontProxy(service, web) {
  const head = await fetch(service.url + '/');
  const policy = head.headers.get('content-security-policy') || '';
  const server = createServer((req, res) => {
    const path = decodeURIComponent(req.url.split('?')[0]);
    const file = path === '/' ? 'index.html' : path.startsWith('/assets/') && !path.includes('..') ? path.slice(8) : '';
    if (file) {
      try {
        const body = readFileSync(join(web, file));
        res.writeHead(200, { 'Content-Type': TYPES[file.slice(file.lastIndexOf('.'))] || 'application/octet-stream', 'Content-Security-Policy': policy, 'Cache-Control': 'no-cache' });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
      return;
    }
    const up = httpRequest(service.url + req.url, { method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => { server.closeAllConnections(); server.close(); } };
}

// The address of each front end's page for one service; close() ends the proxies.
async function pages(service, variants = allVariants) {
  const out = [];
  // When two front ends are compared, both go through a proxy of their own, so that neither pays for it alone.
  for (const v of variants) {
    const proxy = variants.length > 1 ? await frontProxy(service, v.web) : null;
    out.push({ ...v, proxy, url: proxy ? proxy.url : service.url });
  }
  return { list: out, close: () => out.forEach((v) => v.proxy?.close()) };
}
const rows = [];
const report = (what, figure, target, pass) => rows.push({ what, figure, target, verdict: pass === undefined ? '' : pass ? 'ok' : 'MISSED' });

// Records long tasks (over 50 ms) from the start of the page.
async function observeLongTasks(page) {
  await page.addInitScript(() => {
    window.__long = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
}
const longTasks = (page, from = 0) => page.evaluate((t) => window.__long.filter((e) => e.start + e.duration >= t), from);

// The page's main-thread tasks of every length (the observer above sees only those over 50 ms), from
// a trace of the renderer's top-level tasks between two marks the caller sets (`<name>:start` and
// `<name>:end`). start() begins the trace; stop() ends it and answers the task lengths in ms.
async function traceTasks(context, page, name) {
  const cdp = await context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: ['toplevel', 'blink.user_timing'] }, transferMode: 'ReportEvents' });
  return async () => {
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    const mark = (n) => events.find((e) => e.name === `${name}:${n}` && e.cat.includes('user_timing'));
    const start = mark('start');
    const end = mark('end');
    if (!start || !end) return [];
    const main = events.filter((e) => e.pid === start.pid && e.tid === start.tid);
    return main.filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && e.ts + e.dur >= start.ts && e.ts <= end.ts)
      .map((e) => e.dur / 1000);
  };
}

// ---- 1. bundle ----
// What the page loads at first (index.html, app.css, app.js and the chunks app.js imports) and
// everything it may load (the chunks it imports on demand too), from the bundler's own account.
function bundle(web, label) {
  const meta = JSON.parse(readFileSync(join(web, 'dist', 'meta.json'), 'utf8'));
  const first = new Set(['dist/app.js', 'dist/app.css']);
  const all = new Set(first);
  const follow = (file, set, kinds) => {
    for (const i of meta.outputs[file]?.imports ?? []) {
      if (!kinds.includes(i.kind) || set.has(i.path)) continue;
      set.add(i.path);
      follow(i.path, set, kinds);
    }
  };
  follow('dist/app.js', first, ['import-statement']);
  follow('dist/app.js', all, ['import-statement', 'dynamic-import']);
  const size = (files) => {
    const bytes = ['index.html', ...files].map((f) => readFileSync(join(web, f)));
    const kb = (n) => (n / 1024).toFixed(1);
    return {
      gz: bytes.reduce((n, b) => n + gzipSync(b, { level: 9 }).length, 0),
      text: `${kb(bytes.reduce((n, b) => n + b.length, 0))} KB raw, ${kb(bytes.reduce((n, b) => n + gzipSync(b, { level: 9 }).length, 0))} KB gzip, ` +
        `${kb(bytes.reduce((n, b) => n + brotliCompressSync(b).length, 0))} KB brotli`,
    };
  };
  const a = size([...first]);
  const b = size([...all]);
  report(`bundle of the first screen (index.html, app.css, app.js and ${first.size - 2} chunks it imports)${label}`, a.text, '< 400 KB compressed', a.gz < 400 * 1024);
  if (all.size > first.size) report(`everything the page may load (with ${all.size - first.size} chunks loaded on demand: the Markdown renderer)${label}`, b.text, '< 400 KB compressed', b.gz < 400 * 1024);
}

// ---- 2. first screen with a large store ----
async function firstScreen(browser) {
  const service = await new Service().start();
  const variants = [main];
  try {
    for (let i = 1; i < 200; ++i) await service.api('POST', '/api/projects', { root: join(service.dataDir, 'projects', `p${i}`), name: `项目 ${i}` });
    const { projects } = await service.api('GET', '/api/projects');
    const first = projects[0].id;
    for (let i = 0; i < 2000; ++i) await service.api('POST', '/api/sessions', { project_id: first, title: `对话 ${i} · 一个用来占位的标题`, mode: 'auto' });
    const front = await pages(service, variants);
    const times = front.list.map(() => []);
    const phases = front.list.map(() => []);
    for (let r = 0; r < runs + 1; ++r) {
      for (const [vi, v] of front.list.entries()) {
        const { page, context } = await openPage(browser, null);
        await page.goto(v.url);
        await page.waitForFunction(() => performance.getEntriesByName('nimbra:first-screen').length > 0, null, { timeout: 30000 });
        const t = await page.evaluate(() => performance.getEntriesByName('nimbra:first-screen')[0].startTime);
        // Where the time goes: the bundle and the bootstrap answer in, the open conversation asked for.
        const parts = await page.evaluate(() => {
          const shown = performance.getEntriesByName('nimbra:first-screen')[0].startTime;
          const res = performance.getEntriesByType('resource').filter((e) => e.startTime < shown);
          const end = (re) => Math.max(0, ...res.filter((e) => re.test(e.name)).map((e) => e.responseEnd));
          const start = (re) => Math.min(...res.filter((e) => re.test(e.name)).map((e) => e.startTime));
          return { script: end(/\/assets\/dist\/(app|chunk-).*\.js$/), bootstrap: end(/\/api\/bootstrap$/), messages: start(/\/messages$/) };
        });
        // The list shows its first rows and offers the rest as the user scrolls.
        const listed = await page.locator('.sessions .item').count();
        const rest = await page.locator('.sessions .more').textContent();
        if (listed !== 60 || !rest.includes("1940")) throw new Error(`sidebar lists ${listed} conversations, then "${rest}"`);
        if (r === 0 && vi === 0) await screenshot(page, 'bench-first-screen');
        if (r > 0) {
          times[vi].push(t); // the first run warms the service's store and the disk cache
          phases[vi].push(parts);
        }
        await context.close();
      }
    }
    front.close();
    for (const [vi, v] of front.list.entries()) {
      report(`load of / to the first usable screen, 200 projects, 2000 conversations${v.label}`, `median ${ms(median(times[vi]))} (${times[vi].map((x) => x.toFixed(0)).join(', ')})`, '< 300 ms', median(times[vi]) < 300);
      const phase = (k) => ms(median(phases[vi].map((p) => p[k])));
      report(`  of which (medians, from navigation start)${v.label}`, `scripts in ${phase('script')}, bootstrap answer in ${phase('bootstrap')}, open conversation asked for at ${phase('messages')}`, '');
    }
  } finally {
    await service.stop();
    service.cleanup();
  }
}

// A Markdown document of about `size` characters: headings, paragraphs, lists, code and tables.
function document_(size) {
  const parts = [];
  let n = 0;
  for (let i = 0; n < size; ++i) {
    const s = `## 第 ${i} 节：结果说明\n\n这是第 ${i} 段说明文字，包含 **加粗**、*斜体*、\`src/module_${i}.py\` 这样的路径和 [链接](https://example.invalid/${i})。` +
      `The quick brown fox jumps over the lazy dog, ${i} times.\n\n- 第一项 ${i}\n- 第二项 ${i}\n  - 嵌套项\n\n` +
      '```python\n' + `def step_${i}(x):\n    # 计算第 ${i} 步\n    return x * ${i} + 1\n` + '```\n\n' +
      `| 列 A | 列 B |\n|---|---|\n| ${i} | ${i * 2} |\n\n`;
    parts.push(s);
    n += s.length;
  }
  return parts.join('').slice(0, size);
}

// ---- 3. streaming ----
// One run: a fresh page sends a message and the fake endpoint streams the answer.
async function streamOnce(browser, fake, service, text, ref) {
  const session = await service.newSession('auto', '流式基准');
  await fake.push({ text, pieces: 20000 });
  // The reference renderer is injected into the page, which the page's own policy would refuse.
  const { page, context } = await openPage(browser, null, { bypassCSP: true });
  try {
    await observeLongTasks(page);
    await page.goto(service.url);
    await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
    await page.locator('.messages[data-ready="true"]').waitFor();
    // The page has finished loading, the Markdown renderer too, where it comes apart from the page.
    if (main.lazy) await page.waitForFunction(() => performance.getEntriesByName('nimbra:renderer-ready').length > 0, null, { timeout: 30000 });
    const input = page.getByRole('textbox', { name: /输入消息/ });
    await input.fill('写一份 200 KB 的报告');
    const stopTrace = await traceTasks(context, page, 'bench-stream');
    const t0 = await page.evaluate(() => performance.mark('bench-stream:start').startTime);
    await input.press('Enter');
    const done = page.locator('.msg.assistant:not(.live)[data-run]').last();
    await done.waitFor({ timeout: 120000 });
    const t1 = await page.evaluate(() => performance.mark('bench-stream:end').startTime);
    // The answer is complete once its rendering stops changing (the last slices settle).
    let last = -1;
    for (let i = 0; i < 150; ++i) {
      await page.waitForTimeout(200);
      const size = await done.locator('.answer').evaluate((el) => el.innerHTML.length);
      if (size === last) break;
      last = size;
    }
    const t2 = await page.evaluate(() => performance.now());
    // Only what happened while the answer streamed (and then settled): the measuring below, the end
    // of the trace included, runs tasks of its own.
    const long = (await longTasks(page, t0)).filter((e) => e.start <= t1);
    const settling = (await longTasks(page, t1)).filter((e) => e.start > t1);
    const tasks = await stopTrace();
    await page.addScriptTag({ content: ref });
    const same = await page.evaluate((full) => {
      const el = Array.from(document.querySelectorAll('.msg.assistant .answer')).pop();
      const once = document.createElement('div');
      window.__renderOnce(once, full);
      return { equal: el.innerHTML === once.innerHTML, streamed: el.innerHTML.length, once: once.innerHTML.length };
    }, text);
    await screenshot(page, 'bench-streamed-answer');
    return { long, settling, tasks, stored: t1 - t0, settled: t2 - t0, same };
  } finally {
    await context.close();
  }
}

async function streaming(browser, fake) {
  const service = await new Service().start();
  try {
    await service.api('POST', '/api/settings', { patch: { auto_memory: false } });
    await service.addFakeModel(fake);
    const text = document_(200 * 1024);
    const esbuild = require('esbuild');
    const ref = await esbuild.build({
      stdin: { contents: "import { renderOnce } from './markdown/render'; window.__renderOnce = renderOnce;", resolveDir: join(WEB_DIR, 'src'), loader: 'ts' },
      bundle: true, write: false, format: 'iife', target: 'chrome110',
    });
    const results = [];
    for (let r = 0; r < runs; ++r) results.push(await streamOnce(browser, fake, service, text, ref.outputFiles[0].text));
    const all = (k) => results.flatMap((x) => x[k]);
    const longest = (xs) => (xs.length ? ms(Math.max(...xs.map((e) => e.duration))) : 'none');
    const long = all('long');
    report(`200 KB answer as 20000 deltas at full speed: long tasks while streaming (${runs} runs)`,
      `${long.length} tasks over 50 ms (longest ${longest(long)}); from sending to the stored answer median ${ms(median(results.map((x) => x.stored)))}`,
      'no task over 50 ms', long.length === 0);
    const worst = results.map((x) => (x.tasks.length ? Math.max(...x.tasks) : 0));
    report('  every main-thread task while streaming (trace of the renderer\'s tasks)',
      `longest per run ${worst.map((x) => x.toFixed(0)).join(', ')} ms; ${all('tasks').filter((d) => d > 35).length} of ${all('tasks').length} tasks over 35 ms`,
      'for information (aim < 35 ms)');
    const settling = all('settling');
    report('  long tasks after the stored answer, until the rendering settles',
      `${settling.length} over 50 ms (longest ${longest(settling)}); settled median ${ms(median(results.map((x) => x.settled)))} after sending (looked at every 200 ms)`,
      'none', settling.length === 0);
    const unequal = results.filter((x) => !x.same.equal);
    const same = results[0].same;
    report('final DOM of the streamed answer against a one-shot render',
      unequal.length ? `DIFFERENT in ${unequal.length} runs (${unequal[0].same.streamed} vs ${unequal[0].same.once})` : `equal in every run (${same.streamed} characters of HTML)`,
      'equal', unequal.length === 0);
  } finally {
    await service.stop();
    service.cleanup();
  }
}

// ---- 4. a long conversation ----
async function longConversation(browser) {
  const service = await new Service().start();
  try {
    const session = await service.newSession('auto', '两千条消息');
    await service.newSession('auto', '另一个对话'); // opened first, so that the long one is opened by a click
    const py = `
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=15)
now = time.time()
rows = []
for i in range(2000):
    role = 'user' if i % 2 == 0 else 'assistant'
    text = (f'第 {i} 个问题：请解释一下 module_{i}.py 的作用？' if role == 'user' else
            f'## 回答 {i}\\n\\n模块 \`src/module_{i}.py\` 负责**第 {i} 步**。\\n\\n- 输入：x\\n- 输出：x * {i}\\n\\n\`\`\`python\\ndef f(x):\\n    return x * {i}\\n\`\`\`\\n')
    rows.append((sys.argv[2], role, text, json.dumps({'kind': role}), now - 2000 + i))
db.executemany('INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?, ?, ?, ?, ?)', rows)
db.commit()
`;
    const r = spawnSync('python3', ['-c', py, join(service.dataDir, 'nimbra.db'), session.id], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stderr);
    const front = await pages(service);
    const results = front.list.map(() => ({ opens: [], openLong: [], scrollLong: [], served: 0 }));
    for (let run = 0; run < runs; ++run) {
      for (const [vi, v] of front.list.entries()) {
        const out = results[vi];
        const { page, context } = await openPage(browser, null);
        await observeLongTasks(page);
        await page.goto(v.url);
        await page.locator('.messages[data-ready="true"]').waitFor();
        // The page has finished loading: the Markdown renderer too, where it comes apart from the page.
        if (v.lazy) await page.waitForFunction(() => performance.getEntriesByName('nimbra:renderer-ready').length > 0, null, { timeout: 30000 });
        const button = page.locator(`.sessions [data-session="${session.id}"] .item-main`);
        const t0 = await button.evaluate((b) => { const t = performance.now(); b.click(); return t; });
        await page.waitForFunction((sid) => performance.getEntriesByName(`nimbra:conversation-ready:${sid}`).length > 0, session.id, { timeout: 30000 });
        const t1 = await page.evaluate((sid) => performance.getEntriesByName(`nimbra:conversation-ready:${sid}`)[0].startTime, session.id);
        out.opens.push(t1 - t0);
        out.openLong = out.openLong.concat((await longTasks(page, t0)).filter((e) => e.start <= t1));
        out.served = await page.evaluate(() => document.querySelectorAll('.messages .msg').length);
        const s0 = await page.evaluate(() => performance.now());
        // Scroll back towards the start in steps, a frame apart, as a wheel would.
        await page.evaluate(async () => {
          const el = document.querySelector('.messages');
          const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
          for (let i = 0; i < 150 && el.scrollTop > 0; ++i) {
            el.scrollTop = Math.max(0, el.scrollTop - 400);
            await frame();
          }
        });
        out.scrollLong = out.scrollLong.concat(await longTasks(page, s0));
        if (run === 0 && vi === 0) await screenshot(page, 'bench-long-conversation');
        await context.close();
      }
    }
    front.close();
    const worst = (xs) => (xs.length ? ms(Math.max(...xs.map((e) => e.duration))) : 'none');
    for (const [vi, v] of front.list.entries()) {
      const { opens, openLong, scrollLong, served } = results[vi];
      report(`open a conversation of 2000 stored messages (the service sends the newest 500)${v.label}`, `median ${ms(median(opens))} (${opens.map((x) => x.toFixed(0)).join(', ')}); ${served} rendered at first`, '< 200 ms', median(opens) < 200);
      report(`long tasks while opening it${v.label}`, `${openLong.length} in ${runs} runs (longest ${worst(openLong)})`, 'none', openLong.length === 0);
      report(`long tasks while scrolling back through it${v.label}`, `${scrollLong.length} in ${runs} runs (longest ${worst(scrollLong)})`, 'none', scrollLong.length === 0);
    }
  } finally {
    await service.stop();
    service.cleanup();
  }
}

const browser = await launchBrowser();
const chromium = browser.version();
const fake = await new FakeChat().start();
try {
  if (parts.includes('bundle')) for (const v of allVariants) bundle(v.web, v.label);
  if (parts.includes('first')) await firstScreen(browser);
  if (parts.includes('stream')) await streaming(browser, fake);
  if (parts.includes('long')) await longConversation(browser);
} finally {
  await browser.close();
  await fake.stop();
}
console.log(`web_bench: ${build}, ${cpus().length} cores, load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}, Chromium ${chromium}`);
console.log('| measure | figure | target | |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.what} | ${r.figure} | ${r.target} | ${r.verdict} |`);
process.exitCode = rows.some((r) => r.verdict === 'MISSED') ? 1 : 0;
