// Approvals and plans in a real browser: a write shows its diff and, once allowed, the file card; a
// dangerous command shows its danger label and is denied; a plan is rejected with feedback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;

before(async () => {
  if (skip) return;
  env = await setup();
  await env.service.api('POST', '/api/settings', { patch: { auto_memory: false, permission_level: 'standard' } });
});

after(async () => {
  await env?.close();
});

async function conversation(mode) {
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
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(csp, []);
}

test('a write asks with its diff; once allowed the answer shows the file card that opens the file', { skip }, async () => {
  const content = '# 你好\n\n这是新文件。\n';
  await env.fake.push(
    { tool: { id: 'call_1', name: 'write_file', arguments: JSON.stringify({ path: 'notes/hello.md', content }) } },
    { text: '已为你创建 `notes/hello.md`。', pieces: 3 },
  );
  const { page, problems, context } = await conversation('auto');
  await sendMessage(page, '创建一个问候文件');
  const card = page.locator('.approval[data-kind="write"]');
  await card.waitFor({ timeout: 60000 });
  assert.match(await card.locator('.approval-title').textContent(), /写入文件 notes\/hello\.md/);
  assert.ok(await card.locator('tr.d-add', { hasText: '这是新文件。' }).count() === 1, 'the added line is in the diff');
  // Both layouts of the diff, and the decision buttons reachable by keyboard.
  await card.getByRole('button', { name: '并排视图' }).click();
  await card.locator('table.split td.d-add', { hasText: '# 你好' }).waitFor();
  await screenshot(page, 'approval-write-diff');
  const allow = card.getByRole('button', { name: '允许', exact: true });
  await allow.focus();
  await page.keyboard.press('Enter');
  await card.waitFor({ state: 'detached' });
  const answer = page.locator('.msg.assistant:not(.live)', { hasText: '已为你创建' });
  await answer.waitFor({ timeout: 60000 });
  await answer.locator('.tool-card[data-tool="write_file"] .badge.ok').waitFor();
  const file = answer.locator('.artifact', { hasText: 'hello.md' });
  await file.waitFor();
  await screenshot(page, 'approval-write-file-card');
  const root = join(env.service.dataDir, 'workspace');
  assert.equal(readFileSync(join(root, 'notes', 'hello.md'), 'utf8'), content);
  await file.click();
  await page.locator('.editor-path', { hasText: 'notes/hello.md' }).waitFor();
  assert.equal(await page.locator('textarea.code-edit').inputValue(), content);
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('a dangerous command shows its label and, denied, never runs', { skip }, async () => {
  await env.fake.push(
    { tool: { id: 'call_1', name: 'run_command', arguments: JSON.stringify({ command: 'git push origin main --force && touch pushed.txt' }) } },
    { text: '好的，不推送了。' },
  );
  const { page, problems, context } = await conversation('auto');
  await sendMessage(page, '把改动推上去');
  const card = page.locator('.approval[data-kind="exec"]');
  await card.waitFor({ timeout: 60000 });
  assert.equal(await card.locator('pre.cmd').textContent(), 'git push origin main --force && touch pushed.txt');
  assert.equal(await card.locator('.risk').textContent(), '强制推送');
  assert.equal(await card.locator('.badge.fail', { hasText: '危险操作' }).count(), 1);
  assert.equal(await card.getByRole('button', { name: '允许并记住' }).count(), 0, 'commands are never remembered');
  await screenshot(page, 'approval-command');
  await card.getByRole('button', { name: '拒绝' }).click();
  const answer = page.locator('.msg.assistant:not(.live)', { hasText: '不推送了' });
  await answer.waitFor({ timeout: 60000 });
  const tool = answer.locator('.tool-card[data-tool="run_command"]');
  assert.match(await tool.locator('.tool-output').last().textContent(), /命令被拒绝：用户拒绝/);
  assert.equal(existsSync(join(env.service.dataDir, 'workspace', 'pushed.txt')), false);
  await screenshot(page, 'approval-command-denied');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('a plan is shown with its steps and rejected with feedback', { skip }, async () => {
  const plan = { goal: '整理 notes 目录', steps: [{ title: '列出文件', detail: '用 list_files 查看 notes/' }, { title: '合并重复笔记', detail: '对比内容后合并' }] };
  await env.fake.push({ text: JSON.stringify(plan) });
  const { page, problems, context } = await conversation('plan');
  await sendMessage(page, '整理一下笔记');
  const card = page.locator('[data-test="plan"]');
  await card.waitFor({ timeout: 60000 });
  assert.equal(await card.locator('.plan-steps li').count(), 2);
  assert.match(await card.textContent(), /整理 notes 目录/);
  await card.getByRole('textbox').fill('先别合并，只列出来');
  await screenshot(page, 'plan-review');
  await card.getByRole('button', { name: '拒绝' }).click();
  const answer = page.locator('.msg.assistant:not(.live)', { hasText: '计划未获批准' });
  await answer.waitFor({ timeout: 60000 });
  assert.match(await answer.locator('.answer').textContent(), /计划未获批准，未执行任何操作。先别合并，只列出来/);
  await card.locator('.badge', { hasText: '计划已拒绝' }).waitFor();
  await screenshot(page, 'plan-rejected');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});

test('an approved multi-agent plan runs as a board of agent cards', { skip }, async () => {
  const plan = {
    goal: '检查项目',
    agents: [
      { name: '读者', role: '阅读代码', task: '读 src/hello.py', depends_on: [] },
      { name: '写手', role: '撰写说明', task: '写一段说明', depends_on: [] },
    ],
  };
  await env.fake.push({ text: JSON.stringify(plan) }, { text: '代码读完了。' }, { text: '说明写好了。' }, { text: '两位智能体都完成了。' });
  const { page, problems, context } = await conversation('plan');
  await page.getByRole('checkbox', { name: '多智能体' }).check();
  await sendMessage(page, '分工检查项目');
  const card = page.locator('[data-test="plan"]');
  await card.waitFor({ timeout: 60000 });
  assert.equal(await card.locator('.plan-agents li').count(), 2);
  await card.getByRole('button', { name: '批准执行' }).click();
  const answer = page.locator('.msg.assistant:not(.live)', { hasText: '两位智能体都完成了' });
  await answer.waitFor({ timeout: 60000 });
  const agents = answer.locator('.agent-card');
  assert.equal(await agents.count(), 2);
  for (const name of ['读者', '写手']) await answer.locator('.agent-card', { hasText: name }).locator('.badge.ok').waitFor();
  await screenshot(page, 'multi-agent-board');
  assertClean(problems, await page.evaluate(() => window.__csp));
  await context.close();
});
