// Chat in a real browser: an answer streams and renders as Markdown; a hostile answer renders as text
// and runs nothing; a streaming run stops at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { openPage, screenshot, setup, skipReason, until } from './harness.mjs';

const skip = skipReason() || false;
let env;

before(async () => {
  if (skip) return;
  env = await setup();
  await env.service.api('POST', '/api/settings', { patch: { auto_memory: false } });
});

after(async () => {
  await env?.close();
});

// Writes `n` messages into a conversation's rows, as a long history would have left them (python3's
// sqlite3; nothing else here writes the store). The reason when that cannot be done, else ''.
function writeHistory(sid, n) {
  const py = `
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=15)
now = time.time()
rows = []
for i in range(int(sys.argv[3])):
    role = 'user' if i % 2 == 0 else 'assistant'
    text = f'第 {i} 条：问题' if role == 'user' else f'第 {i} 条：**回答**\\n\\n- 要点 {i}'
    rows.append((sys.argv[2], role, text, json.dumps({'kind': role}), now - 1000 + i))
db.executemany('INSERT INTO messages (session_id, role, content, meta, created_at) VALUES (?, ?, ?, ?, ?)', rows)
db.commit()
`;
  const r = spawnSync('python3', ['-c', py, join(env.service.dataDir, 'nimbra.db'), sid, String(n)], { encoding: 'utf8' });
  return r.error ? 'SKIP: python3 is not available' : r.status === 0 ? '' : r.stderr;
}

// A fresh conversation, opened in a fresh page (the newest conversation is the one shown first).
async function conversation(mode = 'auto') {
  const session = await env.service.newSession(mode);
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
  await page.locator('.messages[data-ready="true"]').waitFor();
  return { session, page, problems, context };
}

async function sendMessage(page, text) {
  const input = page.getByRole('textbox', { name: /输入消息/ });
  await input.fill(text);
  await input.press('Enter');
}

function assertClean(problems, csp) {
  assert.deepEqual(problems.errors, [], 'no page errors');
  assert.deepEqual(problems.dialogs, [], 'no dialogs opened');
  assert.deepEqual(csp, [], 'nothing refused by the content policy');
}

test('an answer streams into the page and renders as Markdown', { skip }, async () => {
  const answer = '## 结果\n\n文件 `src/hello.py` 已检查，**一切正常**。\n\n- 第一项\n- 第二项\n\n```python\ndef greet(name):\n    return f"Hello, {name}!"\n```\n\n完成。';
  await env.fake.push({ text: answer, pieces: 40, chunk_delay: 0.04 });
  const { page, problems, context } = await conversation();
  await sendMessage(page, '检查一下 hello.py');
  // The user's message shows at once, and the answer grows while it streams.
  await page.locator('.msg.user', { hasText: '检查一下 hello.py' }).waitFor();
  const live = page.locator('.msg.assistant.live .md');
  await live.waitFor();
  const partial = await live.textContent();
  assert.ok(partial.length > 0 && partial.length < 60, `partial answer: ${partial}`);
  await screenshot(page, 'chat-streaming');
  const done = page.locator('.msg.assistant:not(.live)', { has: page.locator('h2', { hasText: '结果' }) });
  await done.waitFor({ timeout: 60000 });
  assert.equal(await done.locator('strong').first().textContent(), '一切正常');
  assert.equal(await done.locator('li').count(), 2);
  assert.ok(await done.locator('pre code.hljs .hljs-keyword').count() >= 1, 'the code block is highlighted');
  assert.equal(await done.locator('pre > button.copy-code').count(), 1);
  assert.equal(await done.locator('code.path-link').getAttribute('data-path'), 'src/hello.py');
  // The conversation took its name from the first message.
  await page.locator('.sessions .item.active', { hasText: '检查一下 hello.py' }).waitFor();
  await page.getByRole('button', { name: '发送' }).waitFor();
  await screenshot(page, 'chat-markdown');
  // A click on the path opens it in the files view.
  await done.locator('code.path-link').click();
  await page.locator('.editor-path', { hasText: 'src/hello.py' }).waitFor();
  await screenshot(page, 'chat-markdown-path-opened');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('a hostile answer with an onerror image and a script renders as text and runs nothing', { skip }, async () => {
  const hostile = '看这里 <img src=x onerror="window.__pwned=1;alert(1)">\n\n<script>window.__pwned=2;alert(2)</script>\n\n' +
    '[点我](javascript:window.__pwned=3) **结束**';
  await env.fake.push({ text: hostile, pieces: 5 });
  const { page, problems, context } = await conversation();
  await sendMessage(page, '给我看看');
  const done = page.locator('.msg.assistant:not(.live)', { hasText: '结束' });
  await done.waitFor({ timeout: 60000 });
  await page.waitForTimeout(300);
  const md = done.locator('.md');
  assert.match(await md.textContent(), /<img src=x onerror="window.__pwned=1;alert\(1\)">/);
  assert.match(await md.textContent(), /<script>window.__pwned=2;alert\(2\)<\/script>/);
  assert.equal(await md.locator('img, script').count(), 0);
  await done.locator('a', { hasText: '点我' }).click().catch(() => {});
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await screenshot(page, 'chat-hostile-answer');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('stop ends a streaming run at once', { skip }, async () => {
  await env.fake.push({ steps: [{ content: '我先写一段很长的回答，' }, { stall: 60 }] });
  const { page, problems, context } = await conversation();
  await sendMessage(page, '写一篇长文');
  await page.locator('.msg.assistant.live .md', { hasText: '很长的回答' }).waitFor({ timeout: 60000 });
  const stop = page.getByRole('button', { name: '停止' });
  await stop.click();
  await page.locator('.msg.assistant .badge', { hasText: '已停止' }).waitFor({ timeout: 60000 });
  await page.getByRole('button', { name: '发送' }).waitFor();
  const runs = await env.service.api('GET', '/api/runs');
  assert.equal(runs.runs[0].status, 'cancelled');
  await screenshot(page, 'chat-stopped');
  await env.fake.release();
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('a long conversation opens at its end, then holds every message the service sent', { skip }, async (t) => {
  const session = await env.service.newSession('auto', '长对话');
  const failure = writeHistory(session.id, 300);
  if (failure.startsWith('SKIP')) return t.skip(failure);
  assert.equal(failure, '');
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
  await page.waitForFunction((sid) => performance.getEntriesByName(`nimbra:conversation-ready:${sid}`).length > 0, session.id);
  // The newest messages are rendered first, and the view is at the end.
  const newest = page.locator('.msg.assistant', { hasText: '第 299 条' });
  await newest.locator('strong', { hasText: '回答' }).waitFor();
  const box = page.locator('.messages');
  const atEnd = () => box.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80);
  // The view moves to the end in the frame after the messages are laid out.
  await until(atEnd, 3000, 'the view at the end');
  // The older ones follow by themselves, so the browser's search finds all of them; the view stays.
  await until(async () => (await page.locator('.messages .msg').count()) === 300, 30000, 'all 300 messages in the page');
  await page.locator('.msg.assistant', { hasText: '第 1 条' }).locator('li', { hasText: '要点 1' }).waitFor();
  await page.locator('.msg.user', { hasText: '第 0 条：问题' }).waitFor({ state: 'attached' });
  assert.ok(await atEnd());
  await screenshot(page, 'chat-long-conversation');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});
