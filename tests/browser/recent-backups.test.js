// "Recent backups" after a pass into a full account: the run with its failed
// file, the notices' switch kept by the agent, and with no tray on the bus
// the texts that say where the agent runs and "Quit Velquin Backup", which
// ends it. The real agent and reference server, in Chromium.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

test('recent backups show a failed run with its files, and Quit ends the agent', { timeout: 180000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const docs = path.join(home, 'Documents');
  fs.mkdirSync(docs);
  fs.writeFileSync(path.join(docs, 'taxes-2026.pdf'), Buffer.alloc(40000, 7));
  await server.account(['--quota', '1000']);
  const agent = await h.Agent.start({ server, home });
  let browser = null;
  try {
    assert.equal((await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') })).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: true })).status, 200);
    await h.waitFor('the pass to end', async () => {
      const runs = (await agent.api('GET', '/api/history')).data.runs || [];
      return runs.length > 0;
    }, 30000);

    browser = await h.openBrowser();
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('#recent .run');
    const row = await page.textContent('#recent .run');
    assert.match(row, /couldn't run · 0 uploaded, 0 unchanged, 1 failed/, row);
    assert.match(await page.textContent('#status-line'), /^Your Velquin storage is full\.$/);
    await page.click('#recent [data-recent="toggle"]');
    await page.waitForSelector('#recent .failed-files li');
    const failed = await page.textContent('#recent .failed-files li');
    assert.equal(failed, path.join(docs, 'taxes-2026.pdf') + 'Your Velquin storage is full.');
    await h.screenshot(page, 'recent-backups');

    // Nothing shows the agent in a tray here: the page says where it runs.
    assert.match(await page.textContent('#closing'), /keeps running in the background/);

    await page.click('#recent [data-recent="each"]');
    await h.waitFor('the choice to be kept', async () =>
      (await agent.api('GET', '/api/history')).data.notify_each_pass === true, 5000);
    await page.goto(agent.url);
    await page.waitForSelector('#recent');
    assert.equal(await page.isChecked('#recent [data-recent="each"]'), true);

    page.once('dialog', (d) => d.accept());
    await page.click('#quit');
    await page.waitForSelector('#quit-done');
    await h.waitFor('the agent to end', () => agent.child.exitCode !== null, 10000);
    assert.equal(agent.child.exitCode, 0);
    assert.deepEqual(browser.errors, []);
  } finally {
    if (browser) await browser.close();
    await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
});
