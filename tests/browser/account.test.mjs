// The account and updates view in a real browser against the fake cloud service program: register,
// sign out, a refused and an accepted sign-in, the official models following the account, password,
// devices, usage and legal texts, then an update checked, downloaded with its progress and the install
// answer of this system, each failure shown in the service's words.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { FakeChat, Service, launchBrowser, openPage, screenshot, skipReason } from './harness.mjs';

const FAKE_CLOUD = process.env.NIMBRA_FAKE_CLOUD || '';
const skip = skipReason() || (FAKE_CLOUD ? false : 'SKIP: NIMBRA_FAKE_CLOUD is not set');
const CATALOG = [{ id: 'qwen3.6-flash', available: true }, { id: 'deepseek-v4.1-flash', available: true }];
const INSTALLER_BYTES = 3 * 1048576 + 12345;
let env;

// The fake cloud program: its base address once it printed it.
async function startCloud() {
  const child = spawn(FAKE_CLOUD, ['--account', 'a@b.c:pw', '--catalog', JSON.stringify(CATALOG), '--update', '9.9.9',
    '--installer-size', String(INSTALLER_BYTES)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const base = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`fake cloud did not start:\n${out}`)), 10000);
    const read = (d) => {
      out += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/nimbra\/api)/.exec(out);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.once('exit', (code) => { clearTimeout(timer); rej(new Error(`fake cloud exited (${code}):\n${out}`)); });
  });
  return {
    base,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await gone;
    },
  };
}

before(async () => {
  if (skip) return;
  const cloud = await startCloud();
  const fake = await new FakeChat().start();
  const service = await new Service({ env: { NIMBRA_CLOUD_BASE: cloud.base } }).start();
  const browser = await launchBrowser();
  env = {
    cloud, fake, service, browser,
    async close() {
      await browser.close().catch(() => {});
      await service.stop();
      await fake.stop();
      await cloud.stop();
      service.cleanup();
    },
  };
});

after(async () => {
  await env?.close();
});

const toast = (page, text) => page.locator('.toast', { hasText: text });

async function officialModels(page) {
  await page.locator('nav [data-view="models"]').click();
  const rows = page.locator('li.model', { has: page.locator('.badge', { hasText: '官方' }) });
  await rows.first().waitFor();
  return rows;
}

test('register, sign in and out, and the official models follow the account', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="account"]').click();
  const signIn = page.locator('[data-test="sign-in"]');
  await signIn.waitFor();
  assert.match(await page.locator('.view-head').textContent(), new RegExp(env.cloud.base.replace(/[.?*+^$[\]\\(){}|-]/g, '\\$&')));

  // The legal texts need no sign-in.
  await signIn.locator('[data-test="show-legal"]').click();
  await signIn.locator('[data-test="legal"]', { hasText: 'terms' }).waitFor();
  assert.match(await signIn.locator('[data-test="legal"]').textContent(), /服务条款/);

  // Register an account that exists: the service's words; then a new one.
  await signIn.getByRole('tab', { name: '注册' }).click();
  await signIn.locator('input[name="email"]').fill('a@b.c');
  await signIn.locator('input[name="password"]').fill('secret-1');
  await signIn.locator('input[name="agree"]').check();
  await signIn.locator('[data-test="register"]').click();
  await toast(page, '邮箱已注册').waitFor();
  await signIn.locator('input[name="email"]').fill('new@b.c');
  await signIn.locator('input[name="nickname"]').fill('新用户');
  await signIn.locator('[data-test="register"]').click();
  const account = page.locator('[data-test="account"]');
  // The fake names every user 测试用户, with a quota of 100000 of which 90000 are left.
  await account.locator('h2', { hasText: '已登录：测试用户' }).waitFor();
  await account.getByText('new@b.c').waitFor();
  assert.match(await account.locator('[data-test="quota"]').textContent(), /100000.*90000.*10000.*3.*500/);

  let rows = await officialModels(page);
  assert.equal(await rows.count(), 2);
  for (const text of await rows.allTextContents()) assert.match(text, /已设置密钥/);
  await page.locator('nav [data-view="account"]').click();

  // Sign out, then a refused and an accepted sign-in.
  await page.locator('[data-test="logout"]').click();
  await signIn.waitFor();
  rows = await officialModels(page);
  for (const text of await rows.allTextContents()) assert.doesNotMatch(text, /已设置密钥/);
  await page.locator('nav [data-view="account"]').click();
  await signIn.locator('input[name="email"]').fill('a@b.c');
  await signIn.locator('input[name="password"]').fill('wrong');
  await signIn.locator('[data-test="login"]').click();
  await toast(page, '邮箱或密码错误').waitFor();
  await signIn.locator('input[name="password"]').fill('pw');
  await signIn.locator('[data-test="login"]').click();
  await account.locator('h2', { hasText: '已登录：测试用户' }).waitFor();
  await page.locator('[data-test="refresh-account"]').click();
  await toast(page, '账号信息已刷新').waitFor();

  // Password: a wrong old one in the service's words, then the change.
  const password = page.locator('[data-test="password"]');
  await password.locator('input[name="old_password"]').fill('nope');
  await password.locator('input[name="new_password"]').fill('pw2');
  await password.getByRole('button', { name: '修改密码' }).click();
  await toast(page, '原密码错误').waitFor();
  await password.locator('input[name="old_password"]').fill('pw');
  await password.getByRole('button', { name: '修改密码' }).click();
  await toast(page, '密码已修改').waitFor();
  assert.equal(await password.locator('input[name="old_password"]').inputValue(), '');

  // Devices, usage and calls as the service passes them through.
  const devices = page.locator('[data-test="devices"]');
  await devices.getByRole('button', { name: '查看设备' }).click();
  await devices.locator('[data-device="dev-1"]', { hasText: '本机' }).waitFor();
  const usage = page.locator('[data-test="usage"]');
  await usage.locator('select').selectOption('30');
  await usage.locator('[data-test="show-usage"]').click();
  await usage.locator('dd', { hasText: '30' }).waitFor();
  await usage.locator('[data-test="show-calls"]').click();
  await usage.locator('dd', { hasText: '20' }).waitFor();
  await screenshot(page, 'account-signed-in');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.ok(!(await page.content()).includes('tok-'), 'no token in the page');
  await context.close();
});

test('an update is checked, downloaded with progress and answered by the install route', { skip }, async () => {
  const { page, problems, context } = await openPage(env.browser, env.service.url);
  await page.locator('nav [data-view="account"]').click();
  const updates = page.locator('[data-test="updates"]');
  await updates.locator('[data-test="check-update"]').click();
  await updates.locator('[data-test="update-state"]', { hasText: '发现新版本 9.9.9' }).waitFor();
  assert.match(await updates.textContent(), /修复若干问题/);
  // Every progress value the page shows, as it shows it.
  await page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const p = document.querySelector('[data-test="update-progress"]');
      if (p) window.__progress.push({ stage: p.dataset.stage, value: p.querySelector('progress').value });
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await updates.locator('[data-test="download-update"]').click();
  await updates.locator('[data-test="update-progress"][data-stage="ready"]').waitFor();
  await updates.locator('[data-test="update-path"]', { hasText: 'Nimbra-Setup-9.9.9.exe' }).waitFor();
  const seen = await page.evaluate(() => window.__progress);
  assert.equal(seen.at(-1).stage, 'ready');
  assert.equal(seen.at(-1).value, 100);
  for (let i = 1; i < seen.length; ++i) assert.ok(seen[i].value >= seen[i - 1].value, 'progress never goes back');
  await updates.locator('[data-test="install-update"]').click();
  const answer = updates.locator('[data-test="install-answer"]');
  await answer.waitFor();
  const words = await answer.textContent();
  if (process.platform === 'win32') assert.equal(words, '安装向导即将启动，Nimbra 会自动退出');
  else {
    assert.match(words, /^当前系统不支持自动安装，请手动运行安装包：.*Nimbra-Setup-9\.9\.9\.exe$/);
    assert.match(await answer.getAttribute('class'), /err/);
  }
  await answer.scrollIntoViewIfNeeded();
  await screenshot(page, 'account-update-downloaded');
  assert.deepEqual(problems.errors, []);
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  await context.close();
});
