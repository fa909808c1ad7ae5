#!/usr/bin/env node
// Front-end figures in headless Chromium against the real service and the fake chat endpoint:
//   1. the bundle the browser loads, compressed;
//   2. loading / to the first usable screen with 200 projects and 2000 conversations;
//   3. a 200 KB answer streamed as 20000 deltas at full speed: long main-thread tasks while it
//      streams, and the final DOM against a one-shot rendering of the same text;
//   4. a conversation of 2000 stored messages: time to open it, long tasks while opening and while
//      scrolling back through it.
// Usage: node bench/web_bench.mjs [--build DIR] [--runs N]   (DIR holds nimbra and tests/nimbra_fake_chat;
// default out-rel). Talks to 127.0.0.1 only. Figures are printed as one table; see bench/README.md.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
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

// ---- 1. bundle ----
function bundle() {
  const files = ['index.html', 'dist/app.js', 'dist/app.css'].map((f) => readFileSync(join(WEB_DIR, f)));
  const raw = files.reduce((n, b) => n + b.length, 0);
  const gz = files.reduce((n, b) => n + gzipSync(b, { level: 9 }).length, 0);
  const br = files.reduce((n, b) => n + brotliCompressSync(b).length, 0);
  report('bundle loaded by the page (index.html, app.js, app.css)', `${(raw / 1024).toFixed(0)} KB raw, ${(gz / 1024).toFixed(1)} KB gzip, ${(br / 1024).toFixed(1)} KB brotli`, '< 400 KB compressed', gz < 400 * 1024);
}

// ---- 2. first screen with a large store ----
async function firstScreen(browser) {
  const service = await new Service().start();
  try {
    for (let i = 1; i < 200; ++i) await service.api('POST', '/api/projects', { root: join(service.dataDir, 'projects', `p${i}`), name: `项目 ${i}` });
    const { projects } = await service.api('GET', '/api/projects');
    const first = projects[0].id;
    for (let i = 0; i < 2000; ++i) await service.api('POST', '/api/sessions', { project_id: first, title: `对话 ${i} · 一个用来占位的标题`, mode: 'auto' });
    const times = [];
    for (let r = 0; r < runs + 1; ++r) {
      const { page, context } = await openPage(browser, null);
      await page.goto(service.url);
      await page.waitForFunction(() => performance.getEntriesByName('nimbra:first-screen').length > 0, null, { timeout: 30000 });
      const t = await page.evaluate(() => performance.getEntriesByName('nimbra:first-screen')[0].startTime);
      // The list shows its first rows and offers the rest as the user scrolls.
      const listed = await page.locator('.sessions .item').count();
      const rest = await page.locator('.sessions .more').textContent();
      if (listed !== 60 || !rest.includes("1940")) throw new Error(`sidebar lists ${listed} conversations, then "${rest}"`);
      if (r === 0) await screenshot(page, 'bench-first-screen');
      if (r > 0) times.push(t); // the first run warms the service's store and the disk cache
      await context.close();
    }
    report('load of / to the first usable screen, 200 projects, 2000 conversations', `median ${ms(median(times))} (${times.map((x) => x.toFixed(0)).join(', ')})`, '< 300 ms', median(times) < 300);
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
async function streaming(browser, fake) {
  const service = await new Service().start();
  try {
    await service.api('POST', '/api/settings', { patch: { auto_memory: false } });
    await service.addFakeModel(fake);
    const session = await service.newSession('auto', '流式基准');
    const text = document_(200 * 1024);
    await fake.push({ text, pieces: 20000 });
    const esbuild = require('esbuild');
    const ref = await esbuild.build({
      stdin: { contents: "import { renderOnce } from './markdown/render'; window.__renderOnce = renderOnce;", resolveDir: join(WEB_DIR, 'src'), loader: 'ts' },
      bundle: true, write: false, format: 'iife', target: 'chrome110',
    });
    // The reference renderer is injected into the page, which the page's own policy would refuse.
    const { page, context } = await openPage(browser, null, { bypassCSP: true });
    await observeLongTasks(page);
    await page.goto(service.url);
    await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
    await page.locator('.messages[data-ready="true"]').waitFor();
    const input = page.getByRole('textbox', { name: /输入消息/ });
    await input.fill('写一份 200 KB 的报告');
    const t0 = await page.evaluate(() => performance.now());
    await input.press('Enter');
    const done = page.locator('.msg.assistant:not(.live)[data-run]').last();
    await done.waitFor({ timeout: 120000 });
    const t1 = await page.evaluate(() => performance.now());
    // The answer is complete once its rendering stops changing (the last slices settle).
    let last = -1;
    for (let i = 0; i < 150; ++i) {
      await page.waitForTimeout(200);
      const size = await done.locator('.answer').evaluate((el) => el.innerHTML.length);
      if (size === last) break;
      last = size;
    }
    // Only what happened while the answer streamed: the measuring below runs tasks of its own.
    const long = (await longTasks(page, t0)).filter((e) => e.start <= t1);
    await page.addScriptTag({ content: ref.outputFiles[0].text });
    const same = await page.evaluate((full) => {
      const el = Array.from(document.querySelectorAll('.msg.assistant .answer')).pop();
      const once = document.createElement('div');
      window.__renderOnce(once, full);
      return { equal: el.innerHTML === once.innerHTML, streamed: el.innerHTML.length, once: once.innerHTML.length };
    }, text);
    await screenshot(page, 'bench-streamed-answer');
    await context.close();
    const worst = long.length ? Math.max(...long.map((e) => e.duration)) : 0;
    report('200 KB answer as 20000 deltas at full speed: long tasks while streaming',
      `${long.length} tasks over 50 ms (longest ${ms(worst)}); from sending to the stored answer ${ms(t1 - t0)}`,
      'no task over 50 ms', long.length === 0);
    report('final DOM of the streamed answer against a one-shot render', same.equal ? `equal (${same.streamed} characters of HTML)` : `DIFFERENT (${same.streamed} vs ${same.once})`, 'equal', same.equal);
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
    const opens = [];
    let scrollLong = [];
    let openLong = [];
    let served = 0;
    for (let run = 0; run < runs; ++run) {
      const { page, context } = await openPage(browser, null);
      await observeLongTasks(page);
      await page.goto(service.url);
      await page.locator('.messages[data-ready="true"]').waitFor();
      const button = page.locator(`.sessions [data-session="${session.id}"] .item-main`);
      const t0 = await button.evaluate((b) => { const t = performance.now(); b.click(); return t; });
      await page.waitForFunction((sid) => performance.getEntriesByName(`nimbra:conversation-ready:${sid}`).length > 0, session.id, { timeout: 30000 });
      const t1 = await page.evaluate((sid) => performance.getEntriesByName(`nimbra:conversation-ready:${sid}`)[0].startTime, session.id);
      opens.push(t1 - t0);
      openLong = openLong.concat((await longTasks(page, t0)).filter((e) => e.start <= t1));
      served = await page.evaluate(() => document.querySelectorAll('.messages .msg').length);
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
      scrollLong = scrollLong.concat(await longTasks(page, s0));
      if (run === 0) await screenshot(page, 'bench-long-conversation');
      await context.close();
    }
    const worst = (xs) => (xs.length ? ms(Math.max(...xs.map((e) => e.duration))) : 'none');
    report('open a conversation of 2000 stored messages (the service sends the newest 500)', `median ${ms(median(opens))} (${opens.map((x) => x.toFixed(0)).join(', ')}); ${served} rendered at first`, '< 200 ms', median(opens) < 200);
    report('long tasks while opening it', `${openLong.length} (longest ${worst(openLong)})`, 'none', openLong.length === 0);
    report('long tasks while scrolling back through it', `${scrollLong.length} (longest ${worst(scrollLong)})`, 'none', scrollLong.length === 0);
  } finally {
    await service.stop();
    service.cleanup();
  }
}

const browser = await launchBrowser();
const chromium = browser.version();
const fake = await new FakeChat().start();
try {
  bundle();
  await firstScreen(browser);
  await streaming(browser, fake);
  await longConversation(browser);
} finally {
  await browser.close();
  await fake.stop();
}
console.log(`web_bench: ${build}, ${cpus().length} cores, load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}, Chromium ${chromium}`);
console.log('| measure | figure | target | |');
console.log('|---|---|---|---|');
for (const r of rows) console.log(`| ${r.what} | ${r.figure} | ${r.target} | ${r.verdict} |`);
process.exitCode = rows.some((r) => r.verdict === 'MISSED') ? 1 : 0;
