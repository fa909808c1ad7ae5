// The other views in a real browser: the files view (edit with diff and save, bulk replace, the
// terminal box with its approval), a question from the model, notes with minutes, memories and the
// audit log with a filter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env, page, context, problems, session;

before(async () => {
  if (skip) return;
  env = await setup();
  await env.service.api('POST', '/api/settings', { patch: { auto_memory: false, permission_level: 'standard' } });
  session = await env.service.newSession('auto', '工作区测试');
  ({ page, context, problems } = await openPage(env.browser, env.service.url));
  await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
});

after(async () => {
  await context?.close();
  await env?.close();
});

const view = (name) => page.locator(`nav [data-view="${name}"]`).click();

test('a file is edited, its diff previewed and saved', { skip }, async () => {
  await view('files');
  await page.locator('.tree-item[data-path="README.md"]').click();
  const editor = page.locator('textarea.code-edit');
  await editor.waitFor();
  const before = await editor.inputValue();
  assert.match(before, /^# Welcome to Nimbra/);
  await editor.fill(before.replace('# Welcome to Nimbra', '# 欢迎使用 Nimbra'));
  await page.getByRole('button', { name: '预览差异' }).click();
  await page.locator('.editor tr.d-del', { hasText: '# Welcome to Nimbra' }).waitFor();
  await page.locator('.editor tr.d-add', { hasText: '# 欢迎使用 Nimbra' }).waitFor();
  await page.locator('[data-test="save-file"]').click();
  await page.locator('.toast', { hasText: '已保存' }).waitFor();
  await screenshot(page, 'files-saved-diff');
  const disk = readFileSync(join(env.service.dataDir, 'workspace', 'README.md'), 'utf8');
  assert.match(disk, /^# 欢迎使用 Nimbra\n/);
  // The folder opens in the tree.
  await page.locator('.tree-item[data-path="src"]').click();
  await page.locator('.tree-item[data-path="src/hello.py"]').waitFor();
});

test('bulk replace previews its hits before it changes anything', { skip }, async () => {
  await page.getByRole('tab', { name: '批量替换' }).click();
  await page.getByRole('textbox', { name: '查找' }).fill('greet');
  await page.getByRole('textbox', { name: '替换为' }).fill('hello');
  await page.getByRole('button', { name: '预览命中' }).click();
  await page.locator('.hits li', { hasText: 'src/hello.py' }).waitFor();
  assert.match(readFileSync(join(env.service.dataDir, 'workspace', 'src', 'hello.py'), 'utf8'), /greet/);
});

test('a terminal command waits for its approval in the dock and streams its output', { skip }, async () => {
  await page.getByRole('tab', { name: '终端' }).click();
  const box = page.getByRole('textbox', { name: '终端' });
  await box.fill('echo 终端输出-42');
  await box.press('Enter');
  const card = page.locator('.approval[data-kind="exec"]');
  await card.waitFor({ timeout: 60000 });
  assert.equal(await card.locator('pre.cmd').textContent(), 'echo 终端输出-42');
  assert.equal(await card.locator('.risk').textContent(), '常规命令');
  await screenshot(page, 'files-terminal-approval');
  await card.getByRole('button', { name: '允许', exact: true }).click();
  await page.locator('.direct.ok pre', { hasText: '终端输出-42' }).first().waitFor({ timeout: 60000 });
  await screenshot(page, 'files-terminal-output');
});

test('a question from the model is answered with one of its options', { skip }, async () => {
  await env.fake.push(
    { tool: { id: 'call_1', name: 'ask_user', arguments: JSON.stringify({ question: '用哪种格式？', options: ['Markdown', '纯文本'], context: '两种都可以' }) } },
    { text: '好的，就用 Markdown。' },
  );
  await view('chat');
  const input = page.getByRole('textbox', { name: /输入消息/ });
  await input.fill('写一份说明');
  await input.press('Enter');
  const ask = page.locator('.ask');
  await ask.waitFor({ timeout: 60000 });
  assert.match(await ask.textContent(), /用哪种格式？/);
  await screenshot(page, 'chat-question');
  await ask.getByRole('button', { name: 'Markdown' }).click();
  await page.locator('.msg.assistant:not(.live)', { hasText: '就用 Markdown' }).waitFor({ timeout: 60000 });
  const sent = (await env.fake.requests()).at(-1).json.messages.at(-1);
  assert.equal(sent.role, 'tool');
  assert.match(sent.content, /用户的回答：Markdown/);
});

test('a note is saved and turned into minutes', { skip }, async () => {
  await env.fake.push({ text: '## 纪要\n\n- 议题：发布计划\n- 结论：下周发布' });
  await view('notes');
  await page.getByRole('button', { name: '新建速记' }).click();
  await page.getByRole('textbox', { name: '标题' }).fill('周会');
  await page.getByRole('textbox', { name: '正文' }).fill('讨论了发布计划，决定下周发布。');
  await page.getByRole('button', { name: '保存', exact: true }).click();
  await page.locator('.list-side .item', { hasText: '周会' }).waitFor();
  await page.getByRole('button', { name: '生成纪要' }).click();
  await page.locator('.main-side h2', { hasText: '纪要' }).last().waitFor({ timeout: 60000 });
  await page.locator('.main-side .md li', { hasText: '下周发布' }).waitFor();
  await screenshot(page, 'notes-minutes');
});

test('a memory is added and deleted after confirmation', { skip }, async () => {
  await view('memories');
  await page.getByRole('textbox', { name: '记忆内容' }).fill('用户喜欢简洁的回答');
  await page.getByRole('button', { name: '添加记忆' }).click();
  const item = page.locator('li.memory', { hasText: '用户喜欢简洁的回答' });
  await item.waitFor();
  await item.getByRole('button', { name: '删除' }).click();
  await page.locator('[data-test="confirm-ok"]').click();
  await item.waitFor({ state: 'detached' });
});

test('the audit log lists what happened and filters it', { skip }, async () => {
  await view('audit');
  await page.locator('table.audit tbody tr').first().waitFor();
  await page.getByRole('combobox').first().selectOption('file');
  const rows = page.locator('table.audit tbody tr');
  const n = await rows.count();
  assert.ok(n >= 1);
  for (let i = 0; i < n; ++i) assert.equal(await rows.nth(i).locator('td').nth(1).textContent(), 'file');
  await page.locator('table.audit td', { hasText: '用户在文件查看器中保存（UTF-8）' }).first().waitFor();
  await screenshot(page, 'audit-filtered');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
