// "Choose what to restore…" in Chromium against the real agent and reference
// server: the catalogue read with its progress, a search, a folder opened by
// keyboard, an older version and a folder checked, a day chosen, a new folder
// made in the picker and the files restored into it with the right bytes;
// then files restored where they were, those already there left alone.
// The tree keeps its rows virtual and tells screen readers where each row
// stands; the sheet is shown (and audited for English left) in French and
// Chinese too, for the README's screenshots.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const DAY = 86400;
const MANY = 400;

// The local day of `unixSeconds` as the day chooser writes it.
function localDay(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function write(file, bytes, mtime) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, mtime, mtime);
}

// Runs a backup pass and waits for its end: `uploaded` files, which the
// pass before did not upload.
async function backUp(agent, uploaded) {
  assert.equal((await agent.api('POST', '/api/sync')).status, 200);
  const s = await h.waitFor('the backup pass', async () => {
    const st = await agent.state();
    return !st.sync.running && st.sync.uploaded === uploaded ? st : null;
  }, 60000);
  assert.equal(s.sync.failed, 0, s.sync.last_error);
}

// The rows of the tree as a screen reader is told them.
function treeRows(page) {
  return page.$$eval('#rs-tree [role=treeitem]', (rows) => rows.map((r) => ({
    name: r.querySelector('.rs-name').textContent,
    level: r.getAttribute('aria-level'),
    pos: r.getAttribute('aria-posinset'),
    size: r.getAttribute('aria-setsize'),
    expanded: r.getAttribute('aria-expanded'),
  })));
}

async function rowNamed(page, name) {
  const row = page.locator('#rs-tree [role=treeitem]', { has: page.locator('.rs-name', { hasText: name }) }).first();
  await row.waitFor({ timeout: 30000 });
  return row;
}

test('choose what to restore: search, versions, a folder, a day, a new folder', { timeout: 300000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const pictures = path.join(home, 'Pictures');
  const now = Math.floor(Date.now() / 1000);
  const beach = Buffer.from('beach photo, three days old');
  write(path.join(pictures, 'Trip', 'beach.jpg'), beach, now - 3 * DAY);
  write(path.join(pictures, 'Trip', 'sunset.jpg'), 'sunset, an hour old', now - 3600);
  write(path.join(pictures, 'notes.txt'), 'first notes', now - 3 * DAY);
  for (let i = 0; i < MANY; i++) {
    write(path.join(pictures, 'Many', `m${String(i).padStart(3, '0')}.txt`), `many ${i}`, now - 4 * DAY);
  }
  fs.mkdirSync(path.join(home, 'Documents'));
  const agent = await h.Agent.start({ server, home });
  let browser = null;
  try {
    assert.equal((await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') })).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: pictures, interval_days: 2, start_now: false })).status, 200);
    await backUp(agent, MANY + 3);
    // A second version of the notes.
    write(path.join(pictures, 'notes.txt'), 'second notes, rewritten', now - 3600);
    await backUp(agent, 1);

    browser = await h.openBrowser();
    const page = browser.page;
    await page.goto(agent.url);
    await page.click('[data-action=choose-restore]');
    await page.waitForSelector('#restoresheet:not([hidden])');
    // The watched folder's name at the top, one row among one.
    await rowNamed(page, 'Pictures');
    assert.deepEqual(await treeRows(page), [{ name: 'Pictures', level: '1', pos: '1', size: '1', expanded: 'false' }]);
    assert.equal(await page.getAttribute('#rs-tree', 'role'), 'tree');

    // Search a name, open the file and check its older version.
    await page.fill('#rs-search', 'NOTES');
    await rowNamed(page, 'Pictures/notes.txt');
    await (await rowNamed(page, 'Pictures/notes.txt')).locator('.rs-name').click();
    await page.waitForFunction(() => document.querySelectorAll('#rs-tree [role=treeitem][aria-level="2"]').length === 2);
    const found = await treeRows(page);
    assert.equal(found[0].expanded, 'true');
    assert.deepEqual(found.slice(1).map((r) => [r.level, r.pos, r.size]), [['2', '1', '2'], ['2', '2', '2']]);
    await page.locator('#rs-tree [role=treeitem][aria-level="2"][aria-posinset="2"] input').check();
    await page.waitForFunction(() => /^1 file chosen, /.test(document.querySelector('#rs-summary').textContent));
    assert.equal(await page.textContent('#rs-summary'), '1 file chosen, 11 bytes');

    // Back to the folders; open one by keyboard, check a folder inside it.
    await page.fill('#rs-search', '');
    await page.waitForFunction(() => document.querySelectorAll('#rs-tree [role=treeitem]').length === 1);
    await page.focus('#rs-tree');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await rowNamed(page, 'Trip');
    assert.deepEqual((await treeRows(page)).map((r) => [r.name, r.level, r.pos, r.size, r.expanded]), [
      ['Pictures', '1', '1', '1', 'true'], ['Many', '2', '1', '3', 'false'], ['Trip', '2', '2', '3', 'false'],
      ['notes.txt', '2', '3', '3', 'false'],
    ]);
    await page.keyboard.press('ArrowDown');  // Many
    await page.keyboard.press('ArrowDown');  // Trip
    assert.equal(await page.getAttribute('#rs-tree', 'aria-activedescendant'), 'rs-row-2');
    await page.keyboard.press(' ');
    assert.equal(await page.getAttribute('#rs-row-2', 'aria-selected'), 'true');

    // A folder of 400 files keeps only the rows in view as elements.
    await (await rowNamed(page, 'Many')).locator('.rs-name').click();
    await rowNamed(page, 'm000.txt');
    const shown = await page.$$eval('#rs-tree [role=treeitem]', (rows) => rows.length);
    assert.ok(shown < 60, `${shown} rows are elements`);
    assert.equal(await page.getAttribute('#rs-tree [role=treeitem][aria-level="3"]', 'aria-setsize'), String(MANY));
    await page.keyboard.press('End');
    await rowNamed(page, 'notes.txt');
    assert.ok((await page.$$eval('#rs-tree [role=treeitem]', (rows) => rows.length)) < 60);
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelectorAll('#rs-tree [role=treeitem]').length === 4);

    // As it was two days ago: the notes' older version is chosen by itself;
    // of the trip, only the beach existed then.
    await page.fill('#rs-day', localDay(now - 2 * DAY));
    await page.dispatchEvent('#rs-day', 'change');
    await page.waitForFunction(() => /^2 files chosen, /.test(document.querySelector('#rs-summary').textContent));
    assert.equal(await page.textContent('#rs-summary'), `2 files chosen, ${11 + beach.length} bytes`);

    // Where: a new folder made in the picker.
    await page.click('#rs-dest-choose');
    await page.waitForSelector('#picker:not([hidden])');
    assert.equal(await page.textContent('#picker-choose'), 'Choose this folder');
    await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
    await page.waitForFunction(() => document.querySelector('#picker-here').textContent.endsWith('/Documents'));
    await page.click('#picker-new-open');
    await page.fill('#picker-new-name', 'Restored/here');
    await page.click('#picker-new-make');
    await page.waitForFunction(() => document.querySelector('#picker-error').textContent !== '');
    assert.equal(await page.textContent('#picker-error'), "That name can't be used for a folder.");
    await page.fill('#picker-new-name', 'Restored here');
    await page.press('#picker-new-name', 'Enter');
    const target = path.join(home, 'Documents', 'Restored here');
    await page.waitForFunction((p) => document.querySelector('#picker-here').textContent === p, target);
    assert.ok(fs.statSync(target).isDirectory());
    await page.click('#picker-choose');
    await page.waitForSelector('#picker', { state: 'hidden' });
    assert.equal(await page.textContent('#rs-dest'), target);
    await h.screenshot(page, 'restore-sheet-en', { window: true });

    // A destination too small for the choice: both figures, and nothing starts.
    // (The free space is the answer a nearly full disk would give.)
    await page.route('**/api/space?*', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ path: target, free: 20 }),
    }));
    await page.click('#rs-go');
    await page.waitForFunction(() => document.querySelector('#rs-error').textContent !== '');
    assert.equal(await page.textContent('#rs-error'),
      `The chosen files need ${11 + beach.length} bytes, but only 20 bytes is free in that folder.`);
    assert.equal((await agent.state()).restore.finished, false);
    await page.unroute('**/api/space?*');

    await page.click('#rs-go');
    await page.waitForSelector('#restoresheet', { state: 'hidden' });
    await page.waitForSelector('#restore-result', { timeout: 60000 });
    assert.equal((await page.locator('#restore-result p').first().innerText()).trim(),
      'Restored 2 files into ' + target + '.');
    assert.deepEqual(fs.readdirSync(path.join(target, 'Pictures')).sort(), ['Trip', 'notes.txt']);
    assert.equal(fs.readFileSync(path.join(target, 'Pictures', 'notes.txt'), 'utf8'), 'first notes');
    assert.deepEqual(fs.readdirSync(path.join(target, 'Pictures', 'Trip')), ['beach.jpg']);
    assert.ok(fs.readFileSync(path.join(target, 'Pictures', 'Trip', 'beach.jpg')).equals(beach));
    assert.equal(Math.round(fs.statSync(path.join(target, 'Pictures', 'notes.txt')).mtimeMs / 1000), now - 3 * DAY);

    // Where they were: the notes, gone from the computer, come back in the
    // watched folder; the trip's photos, there as they were backed up, are
    // left as they are, and nothing is written beside them.
    fs.rmSync(path.join(pictures, 'notes.txt'));
    await page.click('[data-action=choose-restore]');
    await (await rowNamed(page, 'Pictures')).locator('.rs-name').click();
    await (await rowNamed(page, 'notes.txt')).locator('input').check();
    await (await rowNamed(page, 'Trip')).locator('input').check();
    await page.check('#rs-back');
    await page.waitForSelector('#rs-places:not([hidden])');
    assert.equal(await page.isVisible('#rs-dest-row'), false);
    assert.deepEqual(await page.$$eval('#rs-place-rows .rs-place', (rows) => rows.map((r) =>
      [r.querySelector('.rs-place-root').textContent, r.querySelector('.path').textContent])), [['Pictures', pictures]]);
    await page.waitForFunction(() => !document.querySelector('#rs-go').disabled);
    await page.click('#rs-go');
    await page.waitForSelector('#restoresheet', { state: 'hidden' });
    await page.waitForFunction(() => {
      const r = document.querySelector('#restore-result');
      return r && r.textContent.includes('where it was');
    }, null, { timeout: 60000 });
    assert.deepEqual(await page.$$eval('#restore-result p', (ps) => ps.map((p) => p.textContent)), [
      'Restored 1 file where it was.', '2 were already there as they were backed up and were left as they are.',
    ]);
    assert.equal(fs.readFileSync(path.join(pictures, 'notes.txt'), 'utf8'), 'second notes, rewritten');
    assert.deepEqual(fs.readdirSync(path.join(pictures, 'Trip')).sort(), ['beach.jpg', 'sunset.jpg']);
    assert.ok(fs.readFileSync(path.join(pictures, 'Trip', 'beach.jpg')).equals(beach));
    assert.deepEqual(browser.errors, []);
    await browser.close();
    browser = null;

    // The sheet in French and Chinese: nothing left in English.
    for (const lang of ['fr-FR', 'zh-CN']) {
      browser = await h.openBrowser({ languages: [lang] });
      const p = browser.page;
      await p.goto(agent.url);
      await p.click('[data-action=choose-restore]');
      await (await rowNamed(p, 'Pictures')).locator('.rs-name').click();
      await (await rowNamed(p, 'notes.txt')).locator('.rs-name').click();
      await p.waitForFunction(() => document.querySelectorAll('#rs-tree [role=treeitem][aria-level="3"]').length === 2);
      await p.locator('#rs-tree [role=treeitem][aria-level="2"]', { hasText: 'Trip' }).locator('input').check();
      await p.waitForFunction(() => document.querySelector('#rs-summary').textContent !== '');
      assert.deepEqual(await p.evaluate(() => window.i18n.audit()), [], `untranslated texts in ${lang}`);
      await h.screenshot(p, `restore-sheet-${lang.slice(0, 2)}`, { window: true });
      await p.check('#rs-back');
      await p.waitForSelector('#rs-place-rows .rs-place');
      assert.deepEqual(await p.evaluate(() => window.i18n.audit()), [], `untranslated texts in ${lang}, where they were`);
      assert.deepEqual(browser.errors, [], lang);
      await browser.close();
      browser = null;
    }
  } finally {
    if (browser) await browser.close();
    await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
});
