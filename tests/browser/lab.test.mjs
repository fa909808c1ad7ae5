// The code lab view in a real browser: the conversation's lab files, a script edited and run with its
// output streamed and a line of standard input sent while it runs, a stop, a package action through a
// stand-in pip module, and the preview through a stand-in browser on the search path (so no real
// browser window ever opens).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { FakeChat, Service, launchBrowser, openPage, screenshot, skipReason, until } from './harness.mjs';

const hasPython = spawnSync('sh', ['-c', 'command -v python3']).status === 0;
const skip = skipReason() || (hasPython ? false : 'SKIP: no python3 on PATH');
let fake, service, browser, page, context, problems, session, bin;

before(async () => {
  if (skip) return;
  bin = mkdtempSync(join(tmpdir(), 'nimbra-lab-bin-'));
  // Found before any real browser: the preview's app window is this stand-in, which records its arguments.
  writeFileSync(join(bin, 'msedge'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${join(bin, 'browser-args.txt')}'\n`);
  chmodSync(join(bin, 'msedge'), 0o755);
  fake = await new FakeChat().start();
  service = await new Service({ env: { PATH: `${bin}:${process.env.PATH}` } }).start();
  browser = await launchBrowser();
  session = await service.newSession('auto', '实验室测试');
  ({ page, context, problems } = await openPage(browser, service.url));
  await page.locator(`.sessions [data-session="${session.id}"].active`).waitFor();
  await page.locator('nav [data-view="lab"]').click();
});

after(async () => {
  await context?.close();
  await browser?.close().catch(() => {});
  await service?.stop();
  await fake?.stop();
  service?.cleanup();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

const labDir = () => join(service.dataDir, 'lab', session.id);
const output = () => page.locator('[data-test="lab-output"]');

test('the seeded script is edited, saved by Run, and reads a line typed while it runs', { skip }, async () => {
  await page.locator('.lab-files .tree-item[data-path="index.html"]').waitFor();
  await page.locator('[data-test="lab-path"]', { hasText: 'main.py' }).waitFor();
  await page.locator('[data-test="lab-env"]', { hasText: 'Python 3' }).waitFor();
  const editor = page.locator('textarea.code-edit');
  assert.match(await editor.inputValue(), /^# Nimbra 代码实验室/);
  await editor.fill("name = input()\nprint(f'你好，{name}！', flush=True)\nfor i in range(3):\n    print('计数', i)\n");
  await page.locator('[data-test="lab-run"]').click();
  await page.locator('.lab-run[data-state="running"]').waitFor();
  const stdin = page.getByRole('textbox', { name: '标准输入' });
  await stdin.fill('实验室');
  await stdin.press('Enter');
  await page.locator('[data-test="lab-exit"]', { hasText: '退出码 0' }).waitFor();
  assert.equal(await output().textContent(), '你好，实验室！\n计数 0\n计数 1\n计数 2\n');
  await screenshot(page, 'lab-run-output');
  assert.match(readFileSync(join(labDir(), 'main.py'), 'utf8'), /^name = input\(\)/);
});

test('a stop ends a script that would run for a minute', { skip }, async () => {
  await page.getByRole('button', { name: '新建文件' }).click();
  const name = page.getByRole('textbox', { name: '文件路径' });
  await name.fill('slow.py');
  await name.press('Enter');
  await page.locator('[data-test="lab-path"]', { hasText: 'slow.py' }).waitFor();
  await page.locator('textarea.code-edit').fill("import time\nprint('开始', flush=True)\ntime.sleep(60)\n");
  await page.locator('[data-test="lab-run"]').click();
  await output().filter({ hasText: '开始' }).waitFor();
  const t0 = Date.now();
  await page.locator('[data-test="lab-stop"]').click();
  await page.locator('[data-test="lab-exit"]', { hasText: '退出码 -9' }).waitFor();
  assert.ok(Date.now() - t0 < 20000);
  assert.ok(existsSync(join(labDir(), 'slow.py')));
});

test('a package action streams its output, and the preview opens the page in an app window', { skip }, async () => {
  // A stand-in pip module in the lab folder (where pip runs, first on the module path): no registry is asked.
  await service.api('POST', '/api/lab/file', {
    session_id: session.id, path: 'pip/__main__.py', content: "import sys\nprint('stand-in pip', *sys.argv[1:])\n",
  });
  await service.api('POST', '/api/lab/file', { session_id: session.id, path: 'pip/__init__.py', content: '' });
  await page.getByRole('textbox', { name: /库名/ }).fill('nimbra-absent');
  await page.locator('[data-test="lab-pip"]').click();
  await output().filter({ hasText: 'stand-in pip install --disable-pip-version-check nimbra-absent' }).waitFor();
  await page.locator('[data-test="lab-exit"]', { hasText: '退出码 0' }).waitFor();
  await screenshot(page, 'lab-pip');

  await page.getByRole('button', { name: '刷新' }).click();
  await page.locator('.lab-files .tree-item[data-path="index.html"]').click();
  await page.locator('[data-test="lab-path"]', { hasText: 'index.html' }).waitFor();
  await page.locator('[data-test="lab-preview"]').click();
  const link = page.locator('[data-test="lab-preview-link"]');
  await link.waitFor();
  const url = await link.getAttribute('href');
  assert.equal(url, `${service.url}/lab-files/${session.id}/index.html`);
  const args = await until(() => {
    const f = join(bin, 'browser-args.txt');
    return existsSync(f) && readFileSync(f, 'utf8');
  }, 10000, 'the stand-in browser');
  assert.equal(args.split('\n')[0], `--app=${url}`);
  await screenshot(page, 'lab-preview');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(problems.csp, []);
});
