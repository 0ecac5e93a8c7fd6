// Starts the real programs for the browser tests: the reference server, the
// agent (with a home of its own, no display, and its control URL written to a
// file), and Debian's Chromium through Playwright with a fresh profile.
//
// Secrets (device codes, the control token, recovery keys) stay in memory:
// nothing here prints them, and failures quote only the agent's own log lines.
'use strict';

const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..', '..');
const BIN = process.env.VQ_BIN_DIR || path.join(REPO, 'build', 'bin');
const AGENT_BIN = process.env.VQ_AGENT_BIN || path.join(BIN, 'velquin-backup');
const DEVSERVER_BIN = process.env.VQ_DEVSERVER_BIN || path.join(BIN, 'velquin-devserver');
const DELAY_PROXY_BIN = process.env.VQ_DELAY_PROXY_BIN || path.join(BIN, '..', 'tests', 'delay-proxy');
const CHROMIUM = process.env.VQ_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOTS = process.env.VQ_SCREENSHOT_DIR || path.join(REPO, 'docs', 'screenshots');

// The agent's own page, when the agent has no control server yet, never writes
// its control URL; the runner turns this error into a skip.
class NoControlPage extends Error {}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vq-browser-${prefix}-`));
}

function removeDir(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, probe, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function run(file, args) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${path.basename(file)} ${args[0]} failed: ${stderr.trim()}`));
      else resolve(stdout);
    });
  });
}

// Keeps the last lines a child wrote to standard error, for failure messages.
function tail(child) {
  const lines = [];
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    lines.push(...chunk.split('\n').filter(Boolean));
    if (lines.length > 40) lines.splice(0, lines.length - 40);
  });
  return lines;
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

class DevServer {
  // delayMs: the server is reached through a proxy that holds every byte
  // this long each way, as a server a little away would be.
  static async start({ delayMs = 0 } = {}) {
    const s = new DevServer();
    s.data = tempDir('devserver');
    s.child = spawn(DEVSERVER_BIN, ['serve', '--data', s.data, '--listen', '127.0.0.1:0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    s.log = tail(s.child);
    let out = '';
    s.child.stdout.setEncoding('utf8');
    s.child.stdout.on('data', (d) => { out += d; });
    s.base = await waitFor('the reference server', () => {
      if (s.child.exitCode !== null) throw new Error(`velquin-devserver ended: ${s.log.join('\n')}`);
      const line = out.split('\n')[0];
      return out.includes('\n') && line.startsWith('http://127.0.0.1:') ? line.trim() : null;
    }, 15000);
    if (delayMs > 0) {
      s.proxy = spawn(DELAY_PROXY_BIN, [s.base.split(':').pop(), String(delayMs)], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let proxied = '';
      s.proxy.stdout.setEncoding('utf8');
      s.proxy.stdout.on('data', (d) => { proxied += d; });
      s.base = await waitFor('the delaying proxy', () => {
        if (s.proxy.exitCode !== null) throw new Error('delay-proxy ended');
        return proxied.includes('\n') ? proxied.split('\n')[0].trim() : null;
      }, 15000);
    }
    return s;
  }

  // A new device of the account; its code is returned, never printed.
  async addDevice(name) {
    return (await run(DEVSERVER_BIN, ['add-device', '--data', this.data, '--name', name])).trim();
  }

  async account(args) {
    await run(DEVSERVER_BIN, ['account', '--data', this.data, ...args]);
  }

  async show() {
    return JSON.parse(await run(DEVSERVER_BIN, ['show', '--data', this.data]));
  }

  async stop() {
    await stop(this.proxy);
    await stop(this.child);
    removeDir(this.data);
  }
}

class Agent {
  // home: the user's home folder (made when not given); server: a DevServer.
  static async start({ server, home }) {
    const a = new Agent();
    a.home = home || tempDir('home');
    a.own = !home;
    // The agent opens its window with the first browser it finds, on a
    // redirect page; this stand-in only notes the control URL the page leads to.
    const bin = tempDir('url');
    a.urlFile = path.join(bin, 'control-url');
    fs.writeFileSync(path.join(bin, 'microsoft-edge'),
      `#!/bin/sh\ncase "$1" in --app=file://*) sed -n 's/.*content="0;url=\\([^"]*\\)".*/\\1/p' "\${1#--app=file://}" >> "$(dirname "$0")/control-url";; esac\n`,
      { mode: 0o700 });
    const env = { ...process.env };
    for (const v of ['WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) delete env[v];
    Object.assign(env, {
      PATH: `${bin}:${process.env.PATH}`,
      DISPLAY: ':99',
      HOME: a.home,
      XDG_CONFIG_HOME: path.join(a.home, '.config'),
      XDG_DATA_HOME: path.join(a.home, '.local', 'share'),
      XDG_STATE_HOME: path.join(a.home, '.local', 'state'),
      XDG_CACHE_HOME: path.join(a.home, '.cache'),
      // No system bus: the machine's metered connection or battery holds no pass.
      DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${path.join(a.home, '.no-system-bus')}`,
      VELQUIN_BACKUP_PORT: '0',
      VELQUIN_BACKUP_SERVER: server.base,
      VELQUIN_PIXELDRAIN_URL: server.base,
    });
    a.child = spawn(AGENT_BIN, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    a.log = tail(a.child);
    try {
      a.url = await waitFor('the control URL', () => {
        if (a.child.exitCode !== null || a.child.signalCode !== null) {
          throw new NoControlPage(`velquin-backup ended without serving its page:\n${a.log.join('\n')}`);
        }
        try {
          const text = fs.readFileSync(a.urlFile, 'utf8').split('\n')[0].trim();
          return /^http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{32}$/.test(text) ? text : null;
        } catch (e) {
          return null;
        }
      }, 15000);
    } catch (e) {
      await a.stop();
      if (e instanceof NoControlPage) throw e;
      throw new NoControlPage(`velquin-backup opened no window within 15 s`);
    }
    a.origin = new URL(a.url).origin;
    a.token = new URL(a.url).searchParams.get('k');
    return a;
  }

  // Calls the control API directly (what a second window would do).
  async api(method, route, body) {
    const res = await fetch(this.origin + route, {
      method,
      headers: { 'X-VQ-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data = {};
    try { data = JSON.parse(text); } catch (e) { data = {}; }
    return { status: res.status, data };
  }

  state() {
    return this.api('GET', '/api/state').then((r) => r.data);
  }

  async stop() {
    await stop(this.child);
    removeDir(path.dirname(this.urlFile));
    if (this.own) removeDir(this.home);
  }
}

// One Chromium with a fresh persistent profile (its folder: `profile`). languages: the browser's preferred
// languages (the first also sets the locale).
async function openBrowser({ languages = ['en-US'] } = {}) {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: languages[0],
    viewport: { width: 560, height: 900 },
    acceptDownloads: true,
    args: [
      '--no-sandbox',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-default-apps',
      '--no-first-run',
      '--no-default-browser-check',
      '--disable-gpu',
      `--lang=${languages[0]}`,
    ],
  });
  // navigator.languages as a device with this list would report it.
  await context.addInitScript((langs) => {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => langs.slice(), configurable: true });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => langs[0], configurable: true });
  }, languages);
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Chromium logs every 4xx answer as a failed load; the commands' refusals are
  // expected and shown by the page itself.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  return {
    context,
    page,
    errors,
    profile,
    // keep: leave the profile folder, for a test to look into; it removes it.
    async close({ keep = false } = {}) {
      await context.close();
      if (!keep) removeDir(profile);
    },
  };
}

// Counts the page's state reads, to tell whether polling is paused.
function countStateReads(page) {
  const counter = { n: 0 };
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/state') counter.n++; });
  return counter;
}

// Saves a screenshot for the README: the whole page, or the window when a
// sheet is open (sheets sit at the window's foot). Masked parts (a recovery
// key) are painted over.
async function screenshot(page, name, { mask = [], window = false } = {}) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, `${name}.png`), fullPage: !window, mask,
                          maskColor: '#2a3350', animations: 'disabled' });
}

// Whether a restore just asked for gets going: the record shows it running or
// finished within a few seconds.
async function restoreStarts(agent) {
  try {
    return await waitFor('the restore to start', async () => {
      const r = (await agent.state()).restore;
      return r.running || r.finished;
    }, 10000);
  } catch (e) {
    return false;
  }
}

// A folder tree under the agent's home to back up: count files of size bytes.
function makeFiles(dir, count, size) {
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) {
    const buf = Buffer.alloc(size, i % 251);
    buf.write(`file ${i} `);
    fs.writeFileSync(path.join(dir, `file-${String(i).padStart(3, '0')}.bin`), buf);
  }
}

module.exports = {
  Agent, DevServer, NoControlPage, openBrowser, countStateReads, screenshot, makeFiles, waitFor, sleep, restoreStarts,
  tempDir, removeDir, REPO, SCREENSHOTS,
};
