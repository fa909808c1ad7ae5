// Projects and conversations in the sidebar, in a real browser: a folder added by its typed path,
// renamed in place (a refused name shown as the service words it), pinned, and deleted after
// confirmation; a conversation renamed the same way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, screenshot, setup, skipReason, until } from './harness.mjs';

const skip = skipReason() || false;
let env, page, context, problems;

before(async () => {
  if (skip) return;
  env = await setup({ model: false });
  ({ page, context, problems } = await openPage(env.browser, env.service.url));
  await page.locator('.projects .item.active').waitFor();
});

after(async () => {
  await context?.close();
  await env?.close();
});

const projectRow = (name) => page.locator('.projects li.item', { has: page.locator('.item-title', { hasText: name }) });
const projectNames = () => page.locator('.projects .item-title').allTextContents();
// A row's buttons show while it is hovered (or holds the focus).
async function rowAction(row, name) {
  await row.hover();
  await row.getByRole('button', { name, exact: true }).click();
}
const serviceProject = async (id) => (await env.service.api('GET', '/api/projects')).projects.find((p) => p.id === id);

let added; // the project this file adds

test('a folder is added by its typed path and opened', { skip }, async () => {
  const root = join(env.service.dataDir, 'projects', 'alpha');
  await page.getByRole('button', { name: '添加工作区' }).click();
  await page.getByRole('textbox', { name: '工作区绝对路径' }).fill(root);
  await page.getByRole('button', { name: '添加', exact: true }).click();
  await projectRow('alpha').and(page.locator('.active')).waitFor();
  assert.ok(existsSync(root), 'the missing folder was created');
  added = (await env.service.api('GET', '/api/projects')).projects.find((p) => p.name === 'alpha');
  assert.ok(added);
});

test('a project is renamed in place; Escape keeps the old name', { skip }, async () => {
  await rowAction(projectRow('alpha'), '重命名');
  const input = page.locator('.projects input.rename');
  await input.fill('  我的工作区  ');
  await input.press('Enter');
  await projectRow('我的工作区').waitFor();
  const after = await serviceProject(added.id);
  assert.equal(after.name, '我的工作区', 'trimmed, and stored by the service');
  assert.equal(after.root, added.root);
  assert.equal(after.updated_at, added.updated_at);
  await screenshot(page, 'projects-renamed');

  // A double click opens the field too; Escape leaves without saving.
  await projectRow('我的工作区').locator('.item-main').dblclick();
  await page.locator('.projects input.rename').fill('不要保存');
  await page.locator('.projects input.rename').press('Escape');
  await projectRow('我的工作区').waitFor();
  assert.equal((await serviceProject(added.id)).name, '我的工作区');
});

test('a name the service refuses is shown as its message and nothing changes', { skip }, async () => {
  await rowAction(projectRow('我的工作区'), '重命名');
  await page.locator('.projects input.rename').fill('名'.repeat(201));
  await page.locator('.projects input.rename').press('Enter');
  await page.locator('.toast', { hasText: '工作区名称不能超过 200 个字符' }).waitFor();
  await projectRow('我的工作区').waitFor();
  assert.equal((await serviceProject(added.id)).name, '我的工作区');
  await screenshot(page, 'projects-rename-refused');
});

test('pinning moves a project first; deleting asks first and keeps the folder', { skip }, async () => {
  // The default workspace is older: pinning it puts it above the new one.
  const defaultName = (await serviceProject('proj-default')).name;
  assert.deepEqual(await projectNames(), ['我的工作区', defaultName]);
  await rowAction(projectRow(defaultName), '置顶');
  await page.waitForFunction((n) => document.querySelector('.projects .item-title')?.textContent === n, defaultName);
  assert.deepEqual(await projectNames(), [defaultName, '我的工作区']);
  assert.equal((await serviceProject('proj-default')).pinned, 1);

  await rowAction(projectRow('我的工作区'), '删除');
  await page.locator('dialog.confirm', { hasText: '我的工作区' }).waitFor();
  await page.locator('[data-test="confirm-ok"]').click();
  await projectRow('我的工作区').waitFor({ state: 'detached' });
  assert.equal(await serviceProject(added.id), undefined);
  assert.ok(existsSync(added.root), 'the folder on disk stays');
});

test('a conversation is renamed in place', { skip }, async () => {
  const { sessions: before } = await env.service.api('GET', '/api/projects/proj-default/sessions');
  await page.locator('[data-test="new-session"]').click();
  // The new conversation is the active one once the page has opened it.
  const sid = await until(async () => {
    const id = await page.locator('.sessions li.item.active').getAttribute('data-session', { timeout: 1000 });
    return id && !before.some((s) => s.id === id) ? id : null;
  }, 30000, 'the new conversation opened');
  const row = page.locator(`.sessions [data-session="${sid}"]`);
  await rowAction(row, '重命名');
  await page.locator('.sessions input.rename').fill('周报整理');
  await page.locator('.sessions input.rename').press('Enter');
  await page.locator(`.sessions [data-session="${sid}"] .item-title`, { hasText: '周报整理' }).waitFor();
  const { sessions } = await env.service.api('GET', '/api/projects/proj-default/sessions');
  assert.equal(sessions.find((s) => s.id === sid).title, '周报整理');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
});
