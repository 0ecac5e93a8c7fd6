// What the browser keeps on disk: after the recovery key was shown and the
// browser closed, the key's text is nowhere in the profile folder, and the
// control token left the address as soon as the page read it. The real agent
// and reference server, in Chromium with a persistent profile.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

// Every file under `dir` that holds `text`.
function filesHolding(dir, text) {
  const found = [];
  const needle = Buffer.from(text, 'utf8');
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && fs.readFileSync(p).includes(needle)) found.push(path.relative(dir, p));
    }
  };
  walk(dir);
  return found;
}

test('the recovery key and the token stay out of the browser profile', { timeout: 120000 }, async () => {
  const server = await h.DevServer.start();
  const agent = await h.Agent.start({ server });
  let browser;
  try {
    const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') });
    assert.equal(paired.status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);

    browser = await h.openBrowser();
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('[data-action=showkey]', { state: 'attached' });
    const address = new URL(page.url());
    assert.equal(address.search, '', 'the token left the address');
    assert.equal(page.url().includes(agent.token), false);

    await page.evaluate(() => document.querySelector('[data-action=showkey]').click());
    await page.waitForSelector('#keysheet:not([hidden])');
    const key = (await page.textContent('#ks-key')).trim();
    assert.ok(key.length > 20, `a recovery key is shown: ${key.length} characters`);
    assert.deepEqual(browser.errors, [], 'errors in the page');

    await browser.close({ keep: true });
    assert.deepEqual(filesHolding(browser.profile, key), [], 'files of the profile holding the key');
  } finally {
    if (browser) h.removeDir(browser.profile);
    await agent.stop();
    await server.stop();
  }
});
