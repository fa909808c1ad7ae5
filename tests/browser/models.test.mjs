// Models and settings in a real browser: a model is added from the form, its connection tested (a
// failure, then a success) and saved without its key ever coming back; the labels follow `language`.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;

before(async () => {
  if (skip) return;
  env = await setup({ model: false });
});

after(async () => {
  await env?.close();
});

test('a model is added, tested and saved; its key never comes back', { skip }, async () => {
  const key = 'sk-browser-secret-1234';
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="models"]').click();
  await page.getByText('尚未配置模型').waitFor();
  await page.locator('[data-test="add-model"]').click();
  const form = page.locator('[data-test="model-form"]');
  await form.locator('select[name="preset"]').selectOption('custom');
  await form.locator('input[name="name"]').fill('本地模型');
  await form.locator('input[name="model"]').fill('fake-model');
  await form.locator('input[name="base_url"]').fill(env.fake.baseUrl);
  await form.locator('input[name="api_key"]').fill(key);
  await form.locator('input[name="context_window"]').fill('65536');
  // First the endpoint refuses the key, then it answers.
  await env.fake.push({ error: 401, body: JSON.stringify({ error: { message: 'invalid api key' } }) });
  await form.locator('[data-test="test"]').click();
  const result = form.locator('[data-test="test-result"]');
  await result.waitFor({ timeout: 60000 });
  assert.match(await result.getAttribute('class'), /err/);
  await env.fake.push({ text: '连接正常' });
  await form.locator('[data-test="test"]').click();
  await form.locator('[data-test="test-result"].ok').waitFor({ timeout: 60000 });
  assert.match(await form.locator('[data-test="test-result"]').textContent(), /^连接成功：.*连接正常/);
  await screenshot(page, 'models-test-connection');
  const requests = await env.fake.requests();
  assert.equal(requests.at(-1).json.model, 'fake-model');
  await form.locator('[data-test="save-model"]').click();
  const row = page.locator('li.model', { hasText: '本地模型' });
  await row.waitFor();
  assert.match(await row.textContent(), /已设置密钥/);
  assert.match(await row.textContent(), /65536 tokens/);
  // The only model is the one in effect.
  await row.locator('.badge', { hasText: '当前' }).waitFor();
  await row.getByRole('button', { name: '编辑模型' }).click();
  assert.equal(await page.locator('[data-test="model-form"] input[name="api_key"]').inputValue(), '');
  assert.equal(await page.locator('[data-test="model-form"] input[name="api_key"]').getAttribute('placeholder'), '已设置；留空则保持不变');
  await screenshot(page, 'models-saved');
  assert.ok(!(await page.content()).includes(key), 'the key is nowhere in the page');
  const listed = await env.service.api('GET', '/api/models');
  assert.equal(listed.models[0].api_key, '');
  assert.equal(listed.models[0].api_key_set, true);
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});

test('labels follow the language setting, Chinese by default', { skip }, async () => {
  const { page, context } = await openPage(env.browser, env.service.url);
  assert.equal(await page.locator('nav [data-view="chat"]').textContent(), '对话');
  await page.locator('nav [data-view="settings"]').click();
  await page.locator('select[name="language"]').selectOption('en');
  await page.locator('[data-test="save-settings"]').click();
  await page.locator('nav [data-view="chat"]', { hasText: 'Chat' }).waitFor();
  assert.equal(await page.locator('nav [data-view="models"]').textContent(), 'Models');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  // Another open page follows the change through the event stream.
  const other = await context.newPage();
  await other.goto(env.service.url);
  await other.locator('nav [data-view="chat"]', { hasText: 'Chat' }).waitFor();
  await env.service.api('POST', '/api/settings', { patch: { language: 'zh-CN' } });
  await other.locator('nav [data-view="chat"]', { hasText: '对话' }).waitFor();
  await page.locator('nav [data-view="chat"]', { hasText: '对话' }).waitFor();
  await context.close();
});
