// Extensions in a real browser: the built-ins with what they offer, an install from a folder and from a
// zip archive, a refused install shown in the installer's words, disable and delete with confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, screenshot, setup, skipReason } from './harness.mjs';

const skip = skipReason() || false;
let env;
let work;

before(async () => {
  if (skip) return;
  env = await setup({ model: false });
  work = mkdtempSync(join(tmpdir(), 'nimbra-ext-src-'));
});

after(async () => {
  await env?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

function extensionFolder(name, manifest) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify(manifest, null, 2));
  return dir;
}

// A zip whose one top folder holds the extension, written by the system's Python.
function zipOf(folder, zipPath, top) {
  const script = `import os, sys, zipfile
src, dst, top = sys.argv[1:4]
with zipfile.ZipFile(dst, 'w') as z:
    for base, _, files in os.walk(src):
        for f in files:
            p = os.path.join(base, f)
            z.write(p, os.path.join(top, os.path.relpath(p, src)))`;
  const r = spawnSync('python3', ['-c', script, folder, zipPath, top], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return zipPath;
}

test('built-ins are listed with their skills and tools; folder and zip installs; disable and delete', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="automation"]').click();
  const card = (name) => page.locator(`[data-extension="${name}"]`);
  await card('system-info').waitFor();
  assert.match(await card('system-info').locator('[data-test="ext-tools"]').textContent(), /ext__system-info__system_info/);
  assert.match(await card('project-brief').locator('[data-test="ext-skills"]').textContent(), /项目简报/);
  assert.match(await card('release-notes').locator('[data-test="ext-skills"]').textContent(), /发布说明/);
  for (const name of ['system-info', 'project-brief', 'release-notes'])
    assert.equal(await card(name).locator('[data-test="ext-state"]').textContent(), '已启用');

  const form = page.locator('[data-test="ext-install"]');
  // A path with nothing there is refused in the installer's own words.
  await form.locator('input[name="source"]').fill(join(work, 'missing'));
  await form.locator('[data-test="ext-install-submit"]').click();
  assert.equal(await form.locator('[data-test="ext-install-error"]').textContent(), '扩展路径不存在');
  const notZip = join(work, 'notes.txt');
  writeFileSync(notZip, 'x');
  await form.locator('input[name="source"]').fill(notZip);
  await form.locator('[data-test="ext-install-submit"]').click();
  await form.locator('[data-test="ext-install-error"]', { hasText: '仅支持 .zip 或目录' }).waitFor();

  const folder = extensionFolder('echo-src', {
    name: 'echo ext', version: '2.0.0', description: '回声工具', author: '测试',
    tools: [{ name: 'echo', description: '回显参数', command: 'echo {msg}', parameters: { type: 'object', properties: { msg: { type: 'string' } } } }],
  });
  await form.locator('input[name="source"]').fill(folder);
  await form.locator('[data-test="ext-install-submit"]').click();
  // The name is sanitised by the service: the blank becomes "-".
  await card('echo-ext').waitFor();
  assert.equal(await form.locator('[data-test="ext-install-error"]').count(), 0);
  assert.match(await card('echo-ext').textContent(), /ext__echo-ext__echo/);
  assert.match(await card('echo-ext').textContent(), /需审批/);
  assert.match(await card('echo-ext').textContent(), /2\.0\.0/);

  const skillSrc = extensionFolder('skill-src', { name: 'zipped-skill', skills: [{ name: '压缩技能', description: '来自压缩包', content: '总是先列出要点。' }] });
  const zip = zipOf(skillSrc, join(work, 'skill.zip'), 'zipped-skill');
  await form.locator('input[name="source"]').fill(zip);
  await form.locator('[data-test="ext-install-submit"]').click();
  await card('zipped-skill').waitFor();
  assert.match(await card('zipped-skill').locator('[data-test="ext-skills"]').textContent(), /压缩技能/);
  await screenshot(page, 'extensions-installed');

  // Disable, then delete with the confirmation.
  await card('echo-ext').locator('[data-test="ext-toggle"]').click();
  await card('echo-ext').locator('[data-test="ext-state"]', { hasText: '已停用' }).waitFor();
  let listed = (await env.service.api('GET', '/api/extensions')).extensions;
  assert.equal(listed.find((x) => x.name === 'echo-ext').enabled, 0);
  const installedPath = listed.find((x) => x.name === 'echo-ext').path;
  await card('echo-ext').locator('[data-test="ext-delete"]').click();
  await page.locator('dialog.confirm', { hasText: '删除扩展「echo-ext」' }).waitFor();
  await page.locator('[data-test="confirm-ok"]').click();
  await card('echo-ext').waitFor({ state: 'detached' });
  listed = (await env.service.api('GET', '/api/extensions')).extensions;
  assert.ok(!listed.some((x) => x.name === 'echo-ext'));
  assert.ok(!existsSync(installedPath), 'the installed copy is removed');
  assert.ok(existsSync(folder), 'the source folder stays');
  await screenshot(page, 'extensions-after-delete');

  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
