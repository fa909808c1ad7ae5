// Chat in a real browser: an answer streams and renders as Markdown; a hostile answer renders as text
// and runs nothing; a streaming run stops at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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
