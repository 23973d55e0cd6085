// Runs the control panel as a user meets it: a real unbound upstream answering a small local
// zone, the real MovraDNS executable and Debian's Chromium driven through playwright-core.
// Everything listens on 127.0.0.1 with ports chosen free at start, so test files run in
// parallel, each with its own processes and browser.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, test as nodeTest } from 'node:test';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const execFileP = promisify(execFile);

// Bounds for waiting on a loaded machine; every wait ends as soon as its condition holds.
export const WAIT_MS = 15000;
const START_MS = 60000;
const STOP_MS = 10000;

const CHROMIUM = process.env.MOVRA_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

// The names the local zone answers, all in 192.0.2.0/24; anything else under test. is
// NXDOMAIN and every other zone but the health probe's is refused.
export const ZONE = {
  'www.test': '192.0.2.1',
  'mail.test': '192.0.2.2',
  'api.test': '192.0.2.3',
  'cdn.test': '192.0.2.4',
  'shop.test': '192.0.2.5',
  'ads.test': '192.0.2.6',
};

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function bindOnce(kind, host, port) {
  return new Promise((resolve) => {
    if (kind === 'tcp') {
      const s = net.createServer();
      s.once('error', (e) => resolve({ ok: e.code === 'EADDRNOTAVAIL', port }));
      s.listen({ host, port, exclusive: true }, () => {
        const p = s.address().port;
        s.close(() => resolve({ ok: true, port: p }));
      });
    } else {
      const s = dgram.createSocket(host.includes(':') ? 'udp6' : 'udp4');
      s.once('error', (e) => {
        s.close();
        resolve({ ok: e.code === 'EADDRNOTAVAIL', port });
      });
      s.bind({ address: host, port, exclusive: true }, () => {
        const p = s.address().port;
        s.close(() => resolve({ ok: true, port: p }));
      });
    }
  });
}

// A port free for TCP and UDP on both loopback addresses at the time of asking (a machine
// without ::1 only needs 127.0.0.1).
export async function freePort() {
  for (let i = 0; i < 100; i++) {
    const first = await bindOnce('tcp', '127.0.0.1', 0);
    if (!first.ok) continue;
    const port = first.port;
    let free = true;
    for (const [kind, host] of [
      ['udp', '127.0.0.1'],
      ['tcp', '::1'],
      ['udp', '::1'],
    ]) {
      if (!(await bindOnce(kind, host, port)).ok) {
        free = false;
        break;
      }
    }
    if (free) return port;
  }
  throw new Error('no free loopback port');
}

async function distinctPorts(n) {
  const ports = new Set();
  while (ports.size < n) ports.add(await freePort());
  return [...ports];
}

// Starts a process and resolves once its output matches ready; rejects when it exits first
// or the bound passes. The output so far stays readable through proc.output().
function startProcess(cmd, args, { env, ready, what }) {
  const child = spawn(cmd, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const proc = {
    child,
    exited,
    output: () => output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const done = await Promise.race([exited, delay(STOP_MS).then(() => null)]);
      if (done === null) {
        child.kill('SIGKILL');
        await exited;
      }
    },
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${what} not ready within ${START_MS} ms:\n${output}`));
    }, START_MS);
    const onData = (chunk) => {
      output += chunk.toString();
      if (ready.test(output)) {
        clearTimeout(timer);
        resolve(proc);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`${what}: ${e.message}`));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      const err = new Error(`${what} exited (${code ?? signal}) before it was ready:\n${output}`);
      err.output = output;
      reject(err);
    });
  });
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function unboundConfig(dir, port) {
  const data = Object.entries(ZONE)
    .map(([name, ip]) => `  local-data: "${name}. 300 IN A ${ip}"`)
    .join('\n');
  return `server:
  verbosity: 1
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  directory: "${dir}"
  pidfile: "${dir}/unbound.pid"
  do-daemonize: no
  so-reuseport: no
  num-threads: 1
  interface: 127.0.0.1@${port}
  port: ${port}
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "test." static
  local-data: "test. 3600 IN SOA ns.test. admin.test. 1 3600 600 86400 60"
${data}
  # The health probe's name, answered here so that the server counts as healthy.
  local-zone: "example.com." static
  local-data: "example.com. 300 IN A 192.0.2.10"
`;
}

// A real unbound on 127.0.0.1 serving only the local zone (no recursion, nothing leaves the
// machine). A port taken between choosing and binding gets another try.
export async function startUnbound() {
  const dir = tempDir('movra-web-unbound-');
  let last;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = path.join(dir, 'unbound.conf');
    fs.writeFileSync(conf, unboundConfig(dir, port));
    try {
      const proc = await startProcess('unbound', ['-d', '-c', conf], {
        ready: /start of service/,
        what: 'unbound',
      });
      return {
        port,
        address: `127.0.0.1:${port}`,
        async stop() {
          await proc.stop();
          fs.rmSync(dir, { recursive: true, force: true });
        },
      };
    } catch (e) {
      last = e;
      if (!/could not open ports/.test(e.output ?? '')) break;
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw last;
}

// The real executable with a fresh data directory, its DNS listener, fallback listener and
// control panel on free loopback ports. Ready once it prints the control-panel address.
export async function startMovra() {
  const exe = process.env.MOVRA_EXE;
  assert.ok(exe, 'MOVRA_EXE must name the movradns executable');
  let last;
  for (let attempt = 0; attempt < 5; attempt++) {
    const dataDir = tempDir('movra-web-data-');
    const [dnsPort, fallbackPort, apiPort] = await distinctPorts(3);
    try {
      const proc = await startProcess(
        exe,
        [
          '--no-tray',
          '--data-dir',
          dataDir,
          '--listen',
          `127.0.0.1:${dnsPort}`,
          '--fallback-listen',
          `127.0.0.1:${fallbackPort}`,
          '--api-port',
          String(apiPort),
        ],
        {
          env: { MOVRADNS_NO_DIALOG: '1' },
          ready: /Kontrol paneli: (http:\/\/127\.0\.0\.1:\d+)\n/,
          what: 'movradns',
        },
      );
      const url = /Kontrol paneli: (http:\/\/127\.0\.0\.1:\d+)\n/.exec(proc.output())[1];
      const movra = new Movra(proc, dataDir, dnsPort, url);
      await movra.waitHealthy();
      return movra;
    } catch (e) {
      last = e;
      fs.rmSync(dataDir, { recursive: true, force: true });
      // Only a port taken meanwhile is worth another try.
      if (!/adres|address|port|bind|bağlan/i.test(e.output ?? '')) break;
    }
  }
  throw last;
}

class Movra {
  constructor(proc, dataDir, dnsPort, url) {
    this.proc = proc;
    this.dataDir = dataDir;
    this.dnsPort = dnsPort;
    this.url = url;
    this.token = '';
  }

  async waitHealthy() {
    await eventually(async () => {
      const r = await fetch(`${this.url}/api/health`, { signal: AbortSignal.timeout(2000) });
      assert.equal(r.status, 200);
      assert.equal((await r.json()).status, 'ok');
    }, 'control panel health', START_MS);
    const page = await (await fetch(`${this.url}/`)).text();
    const m = /<meta name="movra-token" content="([0-9a-f]{64})"/.exec(page);
    assert.ok(m, 'the served page carries the token');
    this.token = m[1];
  }

  // Calls the control-panel API directly, to set up what a test starts from.
  async api(method, route, body) {
    const r = await fetch(`${this.url}${route}`, {
      method,
      headers: { 'X-Movra-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(WAIT_MS),
    });
    const text = await r.text();
    const json = text ? JSON.parse(text) : {};
    assert.ok(r.ok, `${method} ${route}: HTTP ${r.status} ${text}`);
    return json;
  }

  async addServer(server) {
    return (await this.api('POST', '/api/servers', { enabled: true, bootstrap: [], ...server })).server;
  }

  async addRule(rule) {
    return (await this.api('POST', '/api/rules', { enabled: true, ...rule })).rule;
  }

  // One query through the proxy; returns dig's status and answer addresses.
  async dig(name) {
    const { stdout } = await execFileP('dig', [
      '@127.0.0.1',
      '-p',
      String(this.dnsPort),
      '+nocookie',
      '+tries=1',
      '+time=2',
      name,
      'A',
    ]).catch((e) => ({ stdout: e.stdout ?? '' }));
    const status = /status: ([A-Z]+)/.exec(stdout)?.[1] ?? 'NONE';
    const answers = [...stdout.matchAll(/\sIN\s+A\s+(\d+\.\d+\.\d+\.\d+)/g)].map((m) => m[1]);
    return { status, answers };
  }

  async stop() {
    await this.proc.stop();
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }
}

// Retries check until it stops throwing or the bound passes; the last failure is reported.
export async function eventually(check, what = 'condition', timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) {
        e.message = `${what} did not hold within ${timeout} ms: ${e.message}`;
        throw e;
      }
    }
    await delay(100);
  }
}

// The visible text of a locator, white space collapsed.
export async function textOf(locator) {
  return ((await locator.textContent({ timeout: WAIT_MS })) ?? '').replace(/\s+/g, ' ').trim();
}

export async function expectText(locator, expected, what = 'text') {
  await eventually(async () => {
    const got = await textOf(locator);
    if (expected instanceof RegExp) assert.match(got, expected);
    else assert.equal(got, expected);
  }, what);
}

export async function expectContains(locator, expected, what = 'text') {
  await eventually(async () => assert.ok((await textOf(locator)).includes(expected), `"${await textOf(locator)}" lacks "${expected}"`), what);
}

export async function expectCount(locator, n, what = 'count') {
  await eventually(async () => assert.equal(await locator.count(), n), what);
}

export async function expectAttr(locator, name, value, what = name) {
  await eventually(async () => assert.equal(await locator.getAttribute(name, { timeout: WAIT_MS }), value), what);
}

// Where screenshots go: the build tree when run by CTest.
export function screenshotDir() {
  const dir = process.env.MOVRA_WEB_SCREENSHOTS || path.join(os.tmpdir(), 'movra-web-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// A browser with a profile of its own, the upstream and the panel's page object for tests.
export class Panel {
  constructor(movra, upstream, page) {
    this.movra = movra;
    this.upstream = upstream;
    this.page = page;
    this.errors = [];
    this.allowed = [];
    page.on('console', (m) => {
      if (m.type() === 'error' && !this.allowed.some((re) => re.test(m.text()))) {
        this.errors.push(`console: ${m.text()}`);
      }
    });
    page.on('pageerror', (e) => this.errors.push(`page error: ${e.message}`));
    // Every API request the page makes, to check what was (not) sent.
    this.requests = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) {
        this.requests.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData() });
      }
    });
  }

  sent(method, path) {
    return this.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));
  }

  // Waits for the page's next request with this method and path; resolves to its JSON body.
  async request(method, path, action) {
    const [req] = await Promise.all([
      this.page.waitForRequest(
        (r) => r.method() === method && (path instanceof RegExp ? path.test(new URL(r.url()).pathname) : new URL(r.url()).pathname === path),
        { timeout: WAIT_MS },
      ),
      action(),
    ]);
    return req.postData() ? req.postDataJSON() : undefined;
  }

  rows(tableId) {
    return this.page.locator(`#${tableId} tbody tr`);
  }

  // The browser reports a refused request as a console error; a test that provokes one on
  // purpose names its status here.
  allowHttpStatus(status) {
    this.allowed.push(new RegExp(`status of ${status}\\b`));
  }

  get url() {
    return this.movra.url;
  }

  async goto(fragment = '') {
    await this.page.goto(`${this.movra.url}/${fragment}`);
    // The page is drawn from the first state answer.
    await expectText(this.page.locator('#app-version'), /^v\d+\.\d+\.\d+/, 'version from state');
  }

  tab(name) {
    return this.page.getByRole('tab', { name: new RegExp(`^${name}`) });
  }

  async openTab(name) {
    await this.tab(name).click();
    await expectAttr(this.tab(name), 'aria-selected', 'true', `${name} selected`);
  }

  get dialog() {
    return this.page.getByRole('dialog');
  }

  get formError() {
    return this.dialog.locator('.form-error');
  }

  toast(text) {
    return this.page.locator('#toasts .toast').filter({ hasText: text });
  }

  async expectToast(text, kind = 'success') {
    const t = this.toast(text).first();
    await t.waitFor({ state: 'visible', timeout: WAIT_MS });
    assert.match((await t.getAttribute('class')) ?? '', new RegExp(`toast-${kind}`));
  }

  banner(title) {
    return this.page.locator('#banners .banner').filter({ has: this.page.locator('strong', { hasText: title }) });
  }

  // Waits for the next state answer that the page receives after this call.
  nextState() {
    return this.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state' && r.status() === 200, {
      timeout: WAIT_MS,
    });
  }
}

let browserContext;
let userDataDir;
let upstream;

async function setUpFile() {
  upstream = await startUnbound();
  userDataDir = tempDir('movra-web-profile-');
  browserContext = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 920 },
    locale: 'tr-TR',
    timeout: START_MS,
  });
  browserContext.setDefaultTimeout(WAIT_MS);
}

async function tearDownFile() {
  await browserContext?.close().catch(() => {});
  await upstream?.stop();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
}

let fileReady;

// A test with its own MovraDNS (fresh data directory) and a page on its panel. setup runs
// against the API before the page opens; what it returns is the page object's fixture. The test fails on any console or page error.
// prepare runs with the page object before the page is loaded (to install routes).
export function panelTest(name, body, { setup, prepare, fragment = '' } = {}) {
  nodeTest(name, { timeout: 180000 }, async () => {
    fileReady ??= setUpFile();
    await fileReady;
    const movra = await startMovra();
    let page;
    try {
      const fixture = setup ? await setup(movra, upstream) : undefined;
      page = await browserContext.newPage();
      const panel = new Panel(movra, upstream, page);
      panel.fixture = fixture;
      if (prepare) await prepare(panel);
      await panel.goto(fragment);
      await body(panel);
      // Close the page before the process stops so that its polling sees no failure.
      await page.close();
      page = undefined;
      assert.deepEqual(panel.errors, [], 'the page logged errors');
    } finally {
      await page?.close().catch(() => {});
      await movra.stop();
    }
  });
}

after(tearDownFile);
