// A folder's "Leave out…" dialog in Chromium against the real agent and
// reference server: a suggestion adds its rule and the preview counts what
// it leaves out; a rule the agent cannot use is refused with its sentence
// (in French too); saved choices reach the state and the next pass.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

test('leave out: a suggestion, the preview, a refused rule, saving', { timeout: 180000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const docs = path.join(home, 'Documents');
  write(path.join(docs, 'notes.txt'), 'notes');
  write(path.join(docs, 'web', 'node_modules', 'a', 'index.js'), 'x'.repeat(1500));
  write(path.join(docs, 'web', 'node_modules', 'b.js'), 'y'.repeat(500));
  write(path.join(docs, 'web', 'app.js'), 'app');
  const agent = await h.Agent.start({ server, home });
  try {
    assert.equal((await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') })).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: false })).status, 200);

    const browser = await h.openBrowser({ languages: ['en-US'] });
    try {
      const page = browser.page;
      await page.goto(agent.url);
      await page.click('[data-action="leaveout"]');
      await page.waitForSelector('#leaveout:not([hidden])');
      assert.equal(await page.textContent('#lo-path'), docs);
      await page.waitForFunction(() => /This leaves out 0 files/.test(document.getElementById('lo-preview').textContent));

      await page.click('[data-suggest="node"]');
      await page.waitForSelector('.lo-rule code');
      assert.deepEqual(await page.$$eval('.lo-rule code', (els) => els.map((e) => e.textContent)), ['node_modules/']);
      await page.waitForFunction(() => document.getElementById('lo-preview').textContent === 'This leaves out 2 files, 0 MB');

      await page.fill('#lo-rule', 'cache/[abc');
      await page.click('#lo-add');
      await page.waitForFunction(() => document.getElementById('lo-error').textContent !== '');
      assert.equal(await page.textContent('#lo-error'), 'This rule opens a [ that it never closes.');
      assert.equal(await page.inputValue('#lo-rule'), 'cache/[abc', 'the refused rule stays in the field');
      assert.equal(await page.$$eval('.lo-rule', (els) => els.length), 1, 'not added');

      await page.fill('#lo-rule', '*.txt');
      await page.press('#lo-rule', 'Enter');
      await page.waitForFunction(() => document.querySelectorAll('.lo-rule').length === 2);
      assert.equal(await page.textContent('#lo-error'), '');
      await page.waitForFunction(() => document.getElementById('lo-preview').textContent === 'This leaves out 3 files, 0 MB');
      await page.click('#lo-caches');
      await page.fill('#lo-size', '5');
      await page.click('#lo-save');
      await page.waitForSelector('#leaveout', { state: 'hidden' });
      assert.deepEqual(browser.errors, [], 'errors in the page');
    } finally {
      await browser.close();
    }
    const folder = (await agent.state()).folders[0];
    assert.deepEqual(folder.leave_out, ['node_modules/', '*.txt']);
    assert.equal(folder.leave_out_caches, true);
    assert.equal(folder.leave_out_larger_than_mb, 5);

    // The pass leaves out what the dialog chose and says so on the page.
    assert.equal((await agent.api('POST', '/api/sync')).status, 200);
    let sync = {};
    for (let i = 0; i < 200; i++) {
      sync = (await agent.state()).sync;
      if (!sync.running && sync.last_run_at) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(sync.uploaded, 1, JSON.stringify(sync));
    assert.equal(sync.left_out_reasons['left out by your rules'], 1);
    assert.equal(sync.left_out_folders, 1);

    // The agent's sentence in the page's language.
    const fr = await h.openBrowser({ languages: ['fr-FR'] });
    try {
      const page = fr.page;
      await page.goto(agent.url);
      await page.waitForSelector('#left-out');
      assert.equal(await page.textContent('#left-out'), 'Exclus par vos règles : 1 fichier, 1 dossier.');
      await page.click('[data-action="leaveout"]');
      await page.waitForSelector('#leaveout:not([hidden])');
      assert.equal(await page.$$eval('.lo-rule', (els) => els.length), 2, 'the saved rules');
      await page.fill('#lo-rule', '!');
      await page.click('#lo-add');
      await page.waitForFunction(() => document.getElementById('lo-error').textContent !== '');
      assert.equal(await page.textContent('#lo-error'), 'Ajoutez un nom après le !, comme !keep.tmp.');
      assert.deepEqual(fr.errors, [], 'errors in the page');
    } finally {
      await fr.close();
    }
  } finally {
    await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
});
