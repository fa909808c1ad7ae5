// Schedules in a real browser: a refused and an accepted creation, run now with its notification,
// disable and enable, a firing of the scheduler shown from the event stream with the schedule's new
// status, edit and delete; and the statistics overview.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;

before(async () => {
  if (skip) return;
  env = await setup();
  await env.fake.control('default', { text: '好的，已完成。' });
});

after(async () => {
  await env?.close();
});

// Makes a schedule due by writing its next firing straight into the store, as a firing missed
// while the program was away would leave it.
function makeDue(dbPath, id) {
  const script = `import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
c.execute('UPDATE schedules SET next_run = 0 WHERE id = ?', (sys.argv[2],))
c.commit()`;
  const r = spawnSync('python3', ['-c', script, dbPath, id], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

test('schedules are created, run, toggled, fired by the scheduler, edited and deleted', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="automation"]').click();
  await page.locator('[data-tab="schedules"]').click();
  await page.getByText('还没有定时任务。').waitFor();

  await page.locator('[data-test="new-schedule"]').click();
  const form = page.locator('[data-test="schedule-form"]');
  await form.locator('[data-test="schedule-save"]').click();
  assert.equal(await form.locator('[data-test="schedule-error"]').textContent(), '请设置间隔分钟数或每日时间');
  await form.locator('input[name="name"]').fill('日报');
  await form.locator('textarea[name="prompt"]').fill('写一份今天的日报');
  await form.locator('input[name="interval_minutes"]').fill('5');
  const before = Date.now() / 1000;
  await form.locator('[data-test="schedule-save"]').click();
  await form.waitFor({ state: 'detached' });
  let [s] = (await env.service.api('GET', '/api/schedules')).schedules;
  assert.equal(s.name, '日报');
  assert.equal(s.project_id, 'proj-default');
  assert.ok(s.next_run >= before + 299 && s.next_run <= Date.now() / 1000 + 301, `next_run ${s.next_run}`);
  const row = page.locator(`[data-schedule="${s.id}"]`);
  await row.waitFor();
  assert.match(await row.textContent(), /每 5 分钟/);
  assert.notEqual((await row.locator('[data-test="next-run"]').textContent()).trim(), '—');

  // Run now: a run starts, the service's notification is shown, the schedule's times stay.
  await row.locator('[data-test="schedule-run"]').click();
  await page.locator('.toast', { hasText: '已开始运行 run-' }).waitFor();
  await page.locator('.toast', { hasText: '定时任务已触发' }).filter({ hasText: '日报 → run-' }).waitFor();
  let [after] = (await env.service.api('GET', '/api/schedules')).schedules;
  assert.equal(after.next_run, s.next_run);
  assert.equal(after.last_run, 0);

  // Disable, then enable: enabling moves the next firing a minute ahead.
  await row.locator('[data-test="schedule-toggle"]').click();
  await row.locator('.badge', { hasText: '已停用' }).waitFor();
  assert.equal((await env.service.api('GET', '/api/schedules')).schedules[0].enabled, 0);
  await row.locator('[data-test="schedule-toggle"]').click();
  await row.locator('.badge', { hasText: '已启用' }).waitFor();
  [after] = (await env.service.api('GET', '/api/schedules')).schedules;
  assert.equal(after.enabled, 1);
  assert.ok(Math.abs(after.next_run - (Date.now() / 1000 + 60)) < 10, `next_run ${after.next_run}`);

  // A due schedule fires at the scheduler's next tick (at most 30 s away); the page hears of it.
  const { paths } = await env.service.api('GET', '/api/bootstrap');
  makeDue(paths.db, s.id);
  const fired = page.locator('[data-test="schedule-fired"]');
  await fired.filter({ hasText: /日报 → run-/ }).waitFor({ timeout: 60000 });
  await row.locator('[data-test="last-status"]', { hasText: /^triggered:run-/ }).waitFor();
  [after] = (await env.service.api('GET', '/api/schedules')).schedules;
  assert.match(after.last_status, /^triggered:run-/);
  assert.ok(after.last_run > 0);
  await screenshot(page, 'schedules-fired');

  // Edit: the changed schedule takes the old one's place.
  await row.getByRole('button', { name: '编辑定时任务' }).click();
  await form.locator('input[name="interval_minutes"]').fill('');
  await form.locator('input[name="daily_at"]').fill('07:30');
  await form.locator('[data-test="schedule-save"]').click();
  await form.waitFor({ state: 'detached' });
  const list = (await env.service.api('GET', '/api/schedules')).schedules;
  assert.equal(list.length, 1);
  assert.equal(list[0].daily_at, '07:30');
  assert.equal(list[0].interval_minutes, 0);
  assert.equal(list[0].prompt, '写一份今天的日报');
  const edited = page.locator(`[data-schedule="${list[0].id}"]`);
  assert.match(await edited.textContent(), /每日 07:30/);

  await edited.locator('[data-test="schedule-delete"]').click();
  await page.locator('dialog.confirm', { hasText: '删除定时任务「日报」' }).waitFor();
  await page.locator('[data-test="confirm-ok"]').click();
  await page.getByText('还没有定时任务。').waitFor();
  assert.deepEqual((await env.service.api('GET', '/api/schedules')).schedules, []);

  // The overview: the store's counts and the runs the schedule started.
  await page.locator('[data-tab="overview"]').click();
  const stats = page.locator('[data-test="stats"]');
  await stats.waitFor();
  const served = await env.service.api('GET', '/api/stats');
  assert.equal((await stats.locator('[data-stat="extensions"] .stat-value').textContent()), String(served.stats.extensions));
  assert.equal((await stats.locator('[data-stat="models"] .stat-value').textContent()), '1');
  assert.equal(await stats.locator('tbody tr').count(), served.runs.length);
  assert.ok(served.runs.length >= 2);
  await screenshot(page, 'schedules-overview');

  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
