// Browser-test harness: starts the real nimbra of this build (NIMBRA_BINARY) with a fresh data folder,
// the fake chat endpoint program (NIMBRA_FAKE_CHAT) and Debian's Chromium through playwright-core, and
// stops all of them whatever the test's outcome. Every wait is bounded.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = resolve(here, '..', '..');
export const WEB_DIR = process.env.NIMBRA_WEB_DIR || join(SOURCE_DIR, 'web');
const require = createRequire(join(WEB_DIR, 'package.json'));

export const BINARY = process.env.NIMBRA_BINARY || join(SOURCE_DIR, 'out', 'nimbra');
export const FAKE_CHAT = process.env.NIMBRA_FAKE_CHAT || '';
export const SCREENSHOTS = process.env.NIMBRA_SCREENSHOTS || join(SOURCE_DIR, 'out', 'screenshots');

// Chromium from PATH; without one the browser tests are skipped with this reason.
export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  return '';
}

export function skipReason() {
  if (!chromiumPath()) return 'SKIP: no Chromium on PATH';
  if (!existsSync(join(WEB_DIR, 'dist', 'app.js'))) return 'SKIP: the front end is not built (scripts/web-build)';
  if (!existsSync(join(WEB_DIR, 'node_modules', 'playwright-core'))) return 'SKIP: playwright-core is not installed (npm ci in web/)';
  return '';
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `fn` returns a truthy value; fails after `timeoutMs`.
export async function until(fn, timeoutMs = 30000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? ': ' + last.message : ''}`);
}

// A child process whose first stdout line matching `ready` tells that it is up.
function startChild(cmd, args, env, ready, timeoutMs, label) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const up = new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`${label} did not start in time:\n${out}`)), timeoutMs);
    const check = () => {
      const m = ready.exec(out);
      if (m) {
        clearTimeout(timer);
        res(m);
      }
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      rej(new Error(`${label} exited (${code ?? signal}) before it was ready:\n${out}`));
    });
  });
  return { child, up, exited, output: () => out };
}

async function stopChild(c, graceMs = 5000) {
  if (!c || c.child.exitCode !== null || c.child.signalCode !== null) return;
  c.child.kill('SIGTERM');
  const done = await Promise.race([c.exited, sleep(graceMs).then(() => null)]);
  if (!done) {
    c.child.kill('SIGKILL');
    await c.exited;
  }
}

// The fake chat endpoint program.
export class FakeChat {
  async start() {
    if (!FAKE_CHAT) throw new Error('NIMBRA_FAKE_CHAT is not set');
    this.proc = startChild(FAKE_CHAT, [], {}, /listening on (http:\/\/127\.0\.0\.1:(\d+)\/v1)/, 10000, 'fake chat');
    const m = await this.proc.up;
    this.baseUrl = m[1];
    this.origin = this.baseUrl.replace(/\/v1$/, '');
    return this;
  }
  async control(route, body) {
    const r = await fetch(`${this.origin}/__control/${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await r.json();
    if (!r.ok) throw new Error(`fake control ${route}: ${JSON.stringify(data)}`);
    return data;
  }
  push(...replies) {
    return this.control('push', replies);
  }
  release() {
    return this.control('release', {});
  }
  requests() {
    return this.control('requests');
  }
  async stop() {
    await stopChild(this.proc);
  }
}

// The real service of this build, headless on 127.0.0.1.
export class Service {
  constructor({ dataDir, port, env } = {}) {
    this.ownDir = dataDir ? null : mkdtempSync(join(tmpdir(), 'nimbra-browser-'));
    this.dataDir = dataDir || join(this.ownDir, 'data');
    this.port = port;
    this.env = env || {};
  }
  async start() {
    if (!this.port) this.port = await freePort();
    this.proc = startChild(BINARY, [], {
      NIMBRA_HEADLESS: '1', NIMBRA_DATA_DIR: this.dataDir, NIMBRA_PORT: String(this.port),
      XDG_CONFIG_HOME: this.dataDir + '-config', ...this.env,
    }, /Nimbra is serving at (\S+)/, 60000, 'nimbra');
    await this.proc.up;
    this.url = `http://127.0.0.1:${this.port}`;
    await until(async () => (await fetch(this.url + '/api/health')).ok, 30000, '/api/health');
    return this;
  }
  // Ends the process at once, as a crash or a kill would.
  async kill() {
    if (!this.proc) return;
    this.proc.child.kill('SIGKILL');
    await this.proc.exited;
  }
  async stop() {
    await stopChild(this.proc);
  }
  cleanup() {
    if (this.ownDir) rmSync(this.ownDir, { recursive: true, force: true });
  }
  logTail(lines = 40) {
    try {
      return readFileSync(join(this.dataDir, 'logs', 'nimbra.log'), 'utf8').split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }
  async api(method, path, body) {
    const r = await fetch(this.url + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: HTTP ${r.status} ${text}`);
    return JSON.parse(text);
  }
  // A model pointed at the fake endpoint, made the active one.
  async addFakeModel(fake, extra = {}) {
    const r = await this.api('POST', '/api/models', {
      name: '测试模型', base_url: fake.baseUrl, api_key: 'sk-test', model: 'fake-model', context_window: 32768,
      is_default: true, ...extra,
    });
    if (!r.ok) throw new Error(JSON.stringify(r));
    return r.model;
  }
  async newSession(mode = 'auto', title = '') {
    const body = { project_id: 'proj-default', mode };
    if (title) body.title = title;
    const r = await this.api('POST', '/api/sessions', body);
    return r.session;
  }
}

export async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const args = typeof process.getuid === 'function' && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true });
}

// A page that records errors, dialogs and refused policy checks, so that a test can assert none
// happened (a model's answer must never run script, and the page itself needs no exception).
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN', ...options });
  // Generous waits: under CI the service may run sanitised, on two cores shared with other tests.
  context.setDefaultTimeout(45000);
  const page = await context.newPage();
  const problems = { errors: [], dialogs: [], csp: [] };
  page.on('pageerror', (e) => problems.errors.push(String(e)));
  page.on('dialog', (d) => {
    problems.dialogs.push(d.message());
    void d.dismiss();
  });
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) problems.csp.push(m.text());
  });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  if (url) await page.goto(url);
  return { context, page, problems };
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const path = join(SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path, fullPage: false });
  return path;
}

// Everything one test file needs: the service, the fake endpoint and a browser, stopped by close().
export async function setup({ model = true } = {}) {
  const fake = await new FakeChat().start();
  const service = await new Service().start();
  if (model) await service.addFakeModel(fake);
  const browser = await launchBrowser();
  return {
    fake, service, browser,
    async close() {
      await browser.close().catch(() => {});
      await service.stop();
      await fake.stop();
      service.cleanup();
    },
  };
}
