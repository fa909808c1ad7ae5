// Stream health in a real browser: when the service is killed the page says it is reconnecting; once
// the service is back the page reconnects on its own and reloads what changed while it was away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, setup, skipReason, Service } from './harness.mjs';

const skip = skipReason() || false;
let env;
let restarted;

before(async () => {
  if (skip) return;
  env = await setup();
});

after(async () => {
  await restarted?.stop();
  await env?.close();
});

test('the page reconnects after a restart of the service and catches up', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('.messages[data-ready="true"]').waitFor();
  const { dataDir, port } = env.service;
  await env.service.kill();
  const banner = page.locator('[data-test="reconnecting"]');
  await banner.waitFor({ timeout: 60000 });
  assert.match(await banner.textContent(), /正在重新连接/);
  await screenshot(page, 'reconnect-waiting');
  // Keep the page off the stream until the change is made, so that it can only learn of it by
  // reading again after it reconnects (making a conversation publishes no event).
  await page.route('**/api/events', (route) => route.abort());
  restarted = await new Service({ dataDir, port }).start();
  const session = await restarted.newSession('auto', '断线期间新建的对话');
  const { approvals } = await restarted.api('GET', '/api/approvals/pending');
  assert.deepEqual(approvals, []);
  await page.unroute('**/api/events');
  await banner.waitFor({ state: 'detached', timeout: 60000 });
  await page.locator(`.sessions [data-session="${session.id}"]`, { hasText: '断线期间新建的对话' }).waitFor({ timeout: 60000 });
  await screenshot(page, 'reconnect-caught-up');
  // The stream works again: a new answer streams into the page.
  await env.fake.push({ text: '重连后回答' });
  await page.locator(`.sessions [data-session="${session.id}"]`).click();
  const input = page.getByRole('textbox', { name: /输入消息/ });
  await input.fill('还在吗');
  await input.press('Enter');
  await page.locator('.msg.assistant:not(.live)', { hasText: '重连后回答' }).waitFor({ timeout: 60000 });
  assert.deepEqual(problems.errors, []);
  await context.close();
});
