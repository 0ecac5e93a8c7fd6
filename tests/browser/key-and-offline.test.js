// The recovery-key sheet always has a way out, and an agent that starts while
// its account cannot be reached still shows a user who holds a key the main
// screen: the real agent and reference server, in Chromium.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

async function pairedAgent(server, home) {
  const agent = await h.Agent.start({ server, home });
  const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') });
  assert.equal(paired.status, 200);
  return agent;
}

test('the recovery-key sheet in confirming mode can be left with Close or Escape', { timeout: 120000 }, async () => {
  const browser = await h.openBrowser();
  const ways = [
    { name: 'Escape', leave: (page) => page.keyboard.press('Escape') },
    { name: 'Close', leave: (page) => page.click('#ks-close') },
  ];
  try {
    for (const way of ways) {
      const server = await h.DevServer.start();
      const agent = await pairedAgent(server);
      try {
        const page = browser.page;
        await page.goto(agent.url);
        await page.click('#encryption [data-action=create]');
        await page.waitForSelector('#keysheet:not([hidden])');
        assert.equal(await page.isVisible('#ks-continue'), true, `${way.name}: confirming mode`);
        assert.equal(await page.isVisible('#ks-close'), true, `${way.name}: Close is offered`);
        await way.leave(page);
        await page.waitForSelector('#keysheet', { state: 'hidden' });
        assert.equal(await page.isHidden('#backdrop'), true, `${way.name}: the backdrop goes too`);
        // The key stays, unconfirmed: the page offers to confirm it and polls again.
        const enc = (await agent.state()).encryption;
        assert.equal(enc.has_key, true);
        assert.equal(enc.ready, false);
        await page.waitForSelector('#encryption [data-action=confirmkey]');
      } finally {
        await agent.stop();
        await server.stop();
      }
    }
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
  }
});

test('an agent started while its account is unreachable shows a user with a key the main screen', { timeout: 120000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const docs = path.join(home, 'Documents');
  fs.mkdirSync(docs);
  let agent = await pairedAgent(server, home);
  let browser;
  try {
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: false })).status, 200);
    await agent.stop();
    await server.stop();  // its address no longer answers

    agent = await h.Agent.start({ server, home });
    const state = await agent.state();
    assert.equal(state.server_unreachable, true);
    assert.equal(state.account, undefined);
    assert.deepEqual(state.encryption, { has_key: true, key_device: '', key_unprotected: true, ready: true, server_has_key: true });

    browser = await h.openBrowser();
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('#account');
    assert.equal(await page.locator('#encryption').count(), 0, 'no "Protect your backups"');
    assert.equal(await page.isEnabled('#restore [data-action=restore]'), true);
    assert.equal(await page.isEnabled('[data-action=sync]'), true, '"Back up now" is available');
    assert.equal(await page.textContent('#server-unreachable'),
                 "Can't reach your Velquin account right now. Backups go on once it answers again.");
    assert.equal(await page.locator('[data-action=showkey]').count(), 1);
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    if (browser) await browser.close();
    await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
});
