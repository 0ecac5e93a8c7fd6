// The recovery key saved through the page ("Save as a file", the download as
// Chromium saved it) opens the backups on a computer that holds no key: with
// `vqs restore --key-file` over the downloaded containers, and with
// `velquin-backup --restore DIR --key-file`. The real agent, reference
// server and tools.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./lib/harness');

const BIN = process.env.VQ_BIN_DIR || path.join(h.REPO, 'build', 'bin');
const FILES = 3;

// Every file under dir, by its path relative to dir, with its content.
function filesUnder(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return out;
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

test('the key saved through the page restores with vqs and with --restore --key-file', { timeout: 180000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const docs = path.join(home, 'Docs');
  h.makeFiles(docs, FILES, 1000);
  const agent = await h.Agent.start({ server, home });
  const browser = await h.openBrowser();
  const work = h.tempDir('key-file');
  const newHome = h.tempDir('new-computer');
  try {
    const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') });
    assert.equal(paired.status, 200);
    const page = browser.page;
    await page.goto(agent.url);
    await page.click('#encryption [data-action=create]');
    await page.waitForSelector('#keysheet:not([hidden])');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ks-save')]);
    assert.equal(download.suggestedFilename(), 'velquin-recovery-key.txt');
    const keyFile = path.join(work, download.suggestedFilename());
    await download.saveAs(keyFile);
    const saved = fs.readFileSync(keyFile, 'utf8');
    assert.match(saved, /^Velquin Stoweld recovery key\n\n[A-Z2-7-]{69}\n\n.+\n$/);

    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: true })).status, 200);
    const blobs = path.join(server.data, 'blobs');
    await h.waitFor('the backup pass', async () =>
      fs.readdirSync(blobs).length === FILES && !(await agent.state()).sync.running, 60000);
    const want = {};
    for (const [rel, content] of Object.entries(filesUnder(docs))) want[path.join('Docs', rel)] = content;

    // The containers as downloaded by hand, opened with the saved file.
    const out = path.join(work, 'vqs-out');
    const vqs = spawnSync(path.join(BIN, 'vqs'), ['restore', '--key-file', keyFile, blobs, out], { encoding: 'utf8' });
    assert.equal(vqs.status, 0, vqs.stderr);
    assert.deepEqual(filesUnder(out), want);

    // A new computer of the account that holds no key.
    const config = path.join(newHome, '.config', 'velquin-stoweld');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'config.json'),
      JSON.stringify({ server_url: server.base, device_token: await server.addDevice('new laptop') }));
    const into = path.join(work, 'restored');
    const env = {
      PATH: process.env.PATH,
      HOME: newHome,
      XDG_CONFIG_HOME: path.join(newHome, '.config'),
      XDG_DATA_HOME: path.join(newHome, '.local', 'share'),
      XDG_STATE_HOME: path.join(newHome, '.local', 'state'),
      XDG_CACHE_HOME: path.join(newHome, '.cache'),
      VELQUIN_BACKUP_PORT: String(await freePort()),
      VELQUIN_BACKUP_SERVER: server.base,
      VELQUIN_PIXELDRAIN_URL: server.base,
    };
    const restore = spawnSync(path.join(BIN, 'velquin-backup'), ['--restore', into, '--key-file', keyFile],
      { encoding: 'utf8', env });
    assert.equal(restore.status, 0, restore.stderr);
    assert.equal(restore.stdout, `restore complete — ${FILES} of ${FILES} file(s) restored into ${into}, 0 failed\n`);
    assert.deepEqual(filesUnder(into), want);
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
    await agent.stop();
    await server.stop();
    h.removeDir(work);
    h.removeDir(newHome);
    h.removeDir(home);
  }
});
