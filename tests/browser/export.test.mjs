// Configuration export and import in a real browser: downloads with and without keys and their secret
// scan, an import held back for confirmation with the positions and masks the service reports, the
// import's warnings, and damaged files refused with nothing stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;
const KEY = 'sk-abcdefghijklmnopqrstuvwx1234';

before(async () => {
  if (skip) return;
  env = await setup({ model: false });
  await env.service.addFakeModel(env.fake, { name: '导出模型', api_key: KEY });
  await env.service.api('POST', '/api/settings', { patch: { ai_name: '小助手', theme: 'dark' } });
});

after(async () => {
  await env?.close();
});

async function download(page) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.locator('[data-test="export-run"]').click()]);
  assert.equal(file.suggestedFilename(), 'nimbra-config.json');
  return readFileSync(await file.path(), 'utf8');
}

async function chooseFile(page, name, text) {
  await page.locator('input[name="config_file"]').setInputFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

// The rows of a hit table as [type, match, position].
async function hitRows(table) {
  return table.locator('tbody tr').evaluateAll((rows) => rows.map((r) => Array.from(r.cells).map((c) => c.textContent)));
}

test('export with and without keys, import with confirmation, damaged files refused', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="maintenance"]').click();

  // Without keys: the file is the document as the service wrote it, keys blanked.
  const plainText = await download(page);
  const plain = JSON.parse(plainText);
  assert.equal(plainText, JSON.stringify(plain, null, 2), 'two-blank indentation, non-ASCII kept');
  assert.equal(plain.app, 'Nimbra');
  assert.equal(plain.models[0].api_key, '');
  assert.equal(plain.models[0].api_key_set, true);
  assert.equal(plain.settings.ai_name, '小助手');
  assert.ok(!plainText.includes(KEY));
  await page.locator('[data-test="export-scan"]').waitFor();

  // With keys: the scan of the download is shown as the service reports it.
  await page.locator('input[name="include_secrets"]').check();
  await page.getByText('导出文件将包含明文密钥').waitFor();
  const secretText = await download(page);
  const withKeys = JSON.parse(secretText);
  assert.equal(withKeys.models[0].api_key, KEY);
  assert.ok(!('api_key_set' in withKeys.models[0]));
  const scanHit = withKeys.secret_scan.find((h) => h.type === 'OpenAI/兼容 API Key');
  assert.equal(scanHit.match, 'sk-abc…1234');
  await page.locator('[data-test="export-scan"] table').waitFor();
  assert.deepEqual(await hitRows(page.locator('[data-test="export-scan"] table')),
    withKeys.secret_scan.map((h) => [h.type, h.match, String(h.position)]));
  await screenshot(page, 'export-with-secrets');

  // The store changes; importing the file with keys asks first, and stores nothing until confirmed.
  await env.service.api('DELETE', `/api/models/${encodeURIComponent(withKeys.models[0].id)}`);
  await env.service.api('POST', '/api/settings', { patch: { ai_name: '别名' } });
  await chooseFile(page, 'nimbra-config.json', secretText);
  await page.locator('[data-test="import-run"]').click();
  const confirm = page.locator('[data-test="import-confirm"]');
  await confirm.waitFor();
  assert.equal(await confirm.locator('.notice').textContent(), '导入内容检测到疑似敏感信息，请确认后再导入');
  const expected = await env.service.api('POST', '/api/config/import', { payload: withKeys });
  assert.equal(expected.needs_confirmation, true);
  assert.deepEqual(await hitRows(confirm.locator('table')), expected.secrets.map((h) => [h.type, h.match, String(h.position)]));
  assert.ok(expected.secrets.some((h) => h.match === 'sk-abc…1234'));
  assert.deepEqual((await env.service.api('GET', '/api/models')).models, []);
  await screenshot(page, 'import-confirmation');
  await confirm.locator('[data-test="import-accept"]').click();
  const result = page.locator('[data-test="import-result"]');
  await result.waitFor();
  assert.match(await result.textContent(), /配置已导入 · 警告 0 条/);
  const models = (await env.service.api('GET', '/api/models')).models;
  assert.equal(models.length, 1);
  assert.equal(models[0].name, '导出模型');
  assert.equal(models[0].api_key_set, true);
  assert.equal((await env.service.api('GET', '/api/settings')).settings.ai_name, '小助手');

  // The file without keys needs no confirmation and says which keys must be entered again.
  await chooseFile(page, 'plain.json', plainText);
  await page.locator('[data-test="import-run"]').click();
  await result.waitFor();
  await result.locator('li', { hasText: '模型 导出模型 需要重新填写密钥' }).waitFor();
  assert.equal(await page.locator('[data-test="import-confirm"]').count(), 0);

  // Damaged files: not JSON at all (refused in the page), and a document the service refuses.
  await chooseFile(page, 'broken.json', '{"settings": ');
  await page.locator('[data-test="import-error"]', { hasText: '文件不是有效的 JSON' }).waitFor();
  assert.ok(await page.locator('[data-test="import-run"]').isDisabled());
  await chooseFile(page, 'damaged.json', JSON.stringify({ settings: { ai_name: '不应保存' }, models: 'oops' }));
  await page.locator('[data-test="import-run"]').click();
  await page.locator('[data-test="import-error"]', { hasText: 'HTTP 500' }).waitFor();
  assert.equal((await env.service.api('GET', '/api/settings')).settings.ai_name, '小助手');
  await screenshot(page, 'import-damaged');

  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
