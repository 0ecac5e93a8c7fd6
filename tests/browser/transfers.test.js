// The "Network and power" card in Chromium against the real agent: the
// bandwidth limits typed in MB/s reach the agent in bytes per second, the
// two switches that hold scheduled backups back reach it as they are set,
// and all of it is shown back after a reload, in English and French.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

const LANGS = { en: 'en-US', fr: 'fr-CA' };

// Polls the agent's state until `done` holds for its "transfers".
async function transfersBecome(agent, done) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = (await agent.state()).transfers;
    if (done(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`transfers stayed ${JSON.stringify(last)}`);
}

for (const lang of Object.keys(LANGS)) {
  test(`limits and switches of the Network and power card (${lang})`, { timeout: 120000 }, async () => {
    const server = await h.DevServer.start();
    const agent = await h.Agent.start({ server });
    const browser = await h.openBrowser({ languages: [LANGS[lang]] });
    try {
      const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('Desk') });
      assert.equal(paired.status, 200);
      assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
      assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
      const page = browser.page;
      await page.goto(agent.url);
      await page.waitForSelector('#transfers');
      const t = (key) => page.evaluate((k) => window.t(k), key);
      assert.match(await page.textContent('#transfers h2'), new RegExp(await t('Network and power')));
      // Off by default, and metered connections held back by default.
      assert.equal(await page.isChecked('#upload_limit-on'), false);
      assert.equal(await page.isDisabled('#upload_limit'), true);
      assert.equal(await page.isChecked('#wait_on_metered'), true);
      assert.equal(await page.isChecked('#wait_on_battery'), false);

      await page.check('#upload_limit-on');
      await transfersBecome(agent, (tr) => tr.upload_limit === 1000000);
      await page.waitForSelector('#upload_limit:not([disabled])');
      await page.fill('#upload_limit', '2.5');
      await page.press('#upload_limit', 'Tab');
      await transfersBecome(agent, (tr) => tr.upload_limit === 2500000);
      await page.check('#download_limit-on');
      await transfersBecome(agent, (tr) => tr.download_limit === 1000000);

      await page.uncheck('#wait_on_metered');
      await page.check('#wait_on_battery');
      const tr = await transfersBecome(agent, (x) => !x.wait_on_metered && x.wait_on_battery);
      assert.deepEqual(tr, { upload_limit: 2500000, download_limit: 1000000, wait_on_metered: false, wait_on_battery: true });

      // Shown back as kept.
      await page.goto(agent.url);
      await page.waitForSelector('#transfers');
      assert.equal(await page.inputValue('#upload_limit'), '2.5');
      assert.equal(await page.isChecked('#download_limit-on'), true);
      assert.equal(await page.isChecked('#wait_on_metered'), false);
      assert.equal(await page.isChecked('#wait_on_battery'), true);
      // Turning a limit off sends no limit.
      await page.uncheck('#upload_limit-on');
      await transfersBecome(agent, (x) => x.upload_limit === 0);
      if (lang !== 'en') assert.deepEqual(await page.evaluate(() => window.i18n.audit()), []);
      assert.deepEqual(browser.errors, [], 'errors in the page');
    } finally {
      await browser.close();
      await agent.stop();
      await server.stop();
    }
  });
}
