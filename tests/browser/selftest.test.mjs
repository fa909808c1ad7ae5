// The self-test in a real browser: on a fresh data folder every check passes, shown in the service's
// order with its evidence; without a conversation in the first project the two checks that need one
// fail and the rest still run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;

const NAMES = ['SQLite 持久化', '工作区文件读写', '工具注册与执行', '定时调度计算', '扩展发现', '敏感信息扫描', '模型配置读取'];

before(async () => {
  if (skip) return;
  env = await setup({ model: false });
});

after(async () => {
  await env?.close();
});

async function rows(page) {
  return page.locator('.selftest-table tbody tr').evaluateAll((trs) =>
    trs.map((tr) => ({ name: tr.cells[0].textContent, status: tr.cells[1].textContent, evidence: tr.cells[2].textContent, ms: tr.cells[3].textContent })));
}

test('the self-test passes on a fresh folder and reports failing checks', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="maintenance"]').click();
  await page.locator('[data-test="selftest-run"]').click();
  await page.locator('[data-test="selftest-summary"]', { hasText: '通过 7 / 7' }).waitFor();
  let shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.name), NAMES);
  assert.deepEqual(shown.map((r) => r.status), Array(7).fill('通过'));
  for (const r of shown) assert.match(r.ms, /^\d+ ms$/);
  assert.match(shown[0].evidence, /^SQLite 可读写；项目数=1；路径=.+/);
  assert.match(shown[1].evidence, /^工作区写入\/读回一致：nimbra-selftest；路径=.+probe\.txt$/);
  assert.match(shown[2].evidence, /^list_files ok=True；返回 \d+ 个条目$/);
  assert.match(shown[3].evidence, /^调度计算 next_run 在 29\d 秒后；定时任务数=0$/);
  const { extensions } = await env.service.api('GET', '/api/extensions');
  assert.equal(shown[4].evidence, '已发现 3 个扩展：' + extensions.map((x) => x.name).join(', '));
  assert.equal(shown[5].evidence, "敏感信息扫描命中 2 条：['OpenAI/兼容 API Key', '疑似密码字段']");
  assert.equal(shown[6].evidence, '已配置 0 个模型：无（离线命令模式可用）');
  await screenshot(page, 'selftest-pass');

  // Every conversation of the first project gone: checks 2 and 3 fail, the other five pass.
  const { sessions } = await env.service.api('GET', '/api/projects/proj-default/sessions');
  for (const s of sessions) await env.service.api('DELETE', `/api/sessions/${s.id}`);
  await page.locator('[data-test="selftest-run"]').click();
  await page.locator('[data-test="selftest-summary"].fail', { hasText: '通过 5 / 7' }).waitFor();
  shown = await rows(page);
  assert.deepEqual(shown.map((r) => r.name), NAMES);
  assert.deepEqual(shown.map((r) => r.status), ['通过', '失败', '失败', '通过', '通过', '通过', '通过']);
  assert.ok(shown[1].evidence.length > 0 && shown[2].evidence.length > 0);
  await screenshot(page, 'selftest-failing');

  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
