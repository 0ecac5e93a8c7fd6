// The website bridge seen from Chromium. A page served on the website's own
// origin reaches the agent: its preflight is answered (with the
// private-network header) and the upload goes through to the stand-in
// service and storage. The same page served on another origin is refused,
// and nothing reaches the service on its behalf.
//
//   node bridge.test.mjs <path of velquin-backup>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const agentExe = process.argv[2];
const chromiumExe = process.env.VQ_CHROMIUM || '/usr/bin/chromium';

let failures = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
}

function listen(handler) {
  return new Promise((resolve) => {
    const srv = http.createServer(handler);
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}
const urlOf = (srv) => `http://127.0.0.1:${srv.address().port}`;

const page = '<!doctype html><meta charset="utf-8"><title>site</title><p>site</p>';
const servePage = (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
};

// The stand-in for the website, its service and the storage API (the bridge
// serves only the website of the server it is paired with): records every
// request but the page's.
const seen = [];
const service = await listen((req, res) => {
  if (req.method === 'GET' && req.url === '/') return servePage(req, res);
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    seen.push(`${req.method} ${req.url}`);
    const json = (status, obj) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    if (req.url === '/api/agent/direct-upload-key') return json(200, { api_key: 'k' });
    if (req.method === 'PUT' && req.url === '/api/file/hello.txt') return json(201, { id: 'abcd1234' });
    if (req.url === '/api/files/direct-upload-complete') return json(201, { title: 'hello.txt', body });
    return json(404, {});
  });
});

const website = service;
const elsewhere = await listen(servePage);

// A free port for the agent.
const probe = await listen(() => {});
const agentPort = probe.address().port;
await new Promise((r) => probe.close(r));

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bridge-browser-'));
const home = path.join(work, 'home');
fs.mkdirSync(path.join(home, '.config', 'velquin-stoweld'), { recursive: true });
fs.writeFileSync(
  path.join(home, '.config', 'velquin-stoweld', 'config.json'),
  JSON.stringify({ server_url: urlOf(service), device_token: 'browser-test-device' }),
);
const agent = spawn(agentExe, ['--background'], {
  env: {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    VELQUIN_BACKUP_PORT: String(agentPort),
    VELQUIN_BACKUP_SERVER: urlOf(website),
    VELQUIN_PIXELDRAIN_URL: urlOf(service),
  },
  stdio: ['ignore', 'ignore', 'inherit'],
});
const agentURL = `http://127.0.0.1:${agentPort}`;

let context;
try {
  for (let i = 0; i < 100; i++) {
    const up = await fetch(`${agentURL}/api/ping`).then(() => true, () => false);
    if (up) break;
    await new Promise((r) => setTimeout(r, 100));
  }

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: chromiumExe,
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking'],
  });

  const upload = (agent) =>
    fetch(`${agent}/api/direct-upload`, {
      method: 'POST',
      headers: { 'X-VQ-Upload-Token': 'web-token', 'X-VQ-Filename': 'hello.txt', 'X-VQ-Mime-Type': 'text/plain' },
      body: 'hello from the site',
    }).then(
      async (r) => ({ status: r.status, body: await r.text() }),
      (e) => ({ error: String(e) }),
    );

  // From the website's origin.
  const site = await context.newPage();
  const cdp = await context.newCDPSession(site);
  await cdp.send('Network.enable');
  // Chromium reports a preflight as its own response, of type "Preflight".
  const preflights = [];
  cdp.on('Network.responseReceived', (e) => {
    if (e.type === 'Preflight') {
      preflights.push({ url: e.response.url, status: e.response.status, headers: e.response.headers });
    }
  });
  await site.goto(`${urlOf(website)}/`);
  const ok = await site.evaluate(upload, agentURL);
  check('the website uploads through the bridge', ok.status === 201, JSON.stringify(ok));
  const ping = await site.evaluate(
    (a) => fetch(`${a}/api/ping`).then((r) => r.json(), (e) => ({ error: String(e) })),
    agentURL,
  );
  check('the website reads the ping', ping.download === true, JSON.stringify(ping));
  await new Promise((r) => setTimeout(r, 200));
  const pre = preflights.find((p) => p.url.endsWith('/api/direct-upload'));
  check('the upload was preflighted', !!pre, JSON.stringify(preflights));
  if (pre) {
    const h = Object.fromEntries(Object.entries(pre.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    check('the preflight is answered 204', pre.status === 204, JSON.stringify(pre));
    check('the preflight allows the website', h['access-control-allow-origin'] === urlOf(website), JSON.stringify(h));
    check('the preflight allows the private network', h['access-control-allow-private-network'] === 'true', JSON.stringify(h));
    check(
      'the preflight allows the upload headers',
      h['access-control-allow-headers'] === 'X-VQ-Upload-Token, X-VQ-Filename, X-VQ-Mime-Type, Content-Type',
      JSON.stringify(h),
    );
  }
  const keyFetches = seen.filter((s) => s.endsWith('/api/agent/direct-upload-key')).length;

  // From any other origin.
  const other = await context.newPage();
  await other.goto(`${urlOf(elsewhere)}/`);
  const refused = await other.evaluate(upload, agentURL);
  check('another origin cannot upload', 'error' in refused, JSON.stringify(refused));
  // A simple request goes out without a preflight: the agent refuses it.
  const simple = await other.evaluate(
    (a) =>
      fetch(`${a}/api/direct-download`, { method: 'POST', body: '{"pixeldrain_id":"abcd1234","name":"x"}' }).then(
        (r) => ({ status: r.status }),
        (e) => ({ error: String(e) }),
      ),
    agentURL,
  );
  check('another origin cannot read a download answer', 'error' in simple, JSON.stringify(simple));
  const after = seen.filter((s) => s.includes('/api/agent/')).length;
  check('nothing reached the service for another origin', after === keyFetches, seen.join(', '));
} catch (e) {
  check('the browser test ran', false, e.stack || String(e));
} finally {
  if (context) await context.close();
  // The agent saves its configuration as it ends: its home goes only after.
  await new Promise((resolve) => {
    if (agent.exitCode !== null || agent.signalCode !== null) return resolve();
    const timer = setTimeout(() => agent.kill('SIGKILL'), 5000);
    agent.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    agent.kill('SIGTERM');
  });
  for (const s of [service, website, elsewhere]) s.close();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? '# all passed' : `# ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
