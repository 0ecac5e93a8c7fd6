// The recovery key's card and sheet and the first days of a folder, in
// Chromium against the real agent and reference server, in English and one
// other language each: the confirm flow after "Close", the key's groups on
// screen and in print, the warning for a key kept without a keyring, and a
// folder that no pass has backed up yet.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const LANGS = { en: 'en-US', fr: 'fr-CA', es: 'es-ES', de: 'de-DE', zh: 'zh-CN' };

async function pairedAgent(server, device, home) {
  const agent = await h.Agent.start({ server, home });
  const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice(device) });
  assert.equal(paired.status, 200);
  return agent;
}

// An agent whose key is made and confirmed through the API; returns the key.
async function agentWithKey(agent) {
  const made = await agent.api('POST', '/api/encryption/create');
  assert.equal(made.status, 200);
  assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
  return made.data.key;
}

async function openIn(lang) {
  const browser = await h.openBrowser({ languages: [LANGS[lang]] });
  browser.t = (key, params) => browser.page.evaluate(([k, p]) => window.t(k, p), [key, params || null]);
  return browser;
}

async function textIs(page, selector, want) {
  await page.waitForFunction(([s, w]) => {
    const el = document.querySelector(s);
    return el && el.textContent.replace(/\s+/g, ' ').trim() === w;
  }, [selector, want], { timeout: 20000 }).catch(async () => {
    const got = await page.locator(selector).first().textContent().catch(() => '(missing)');
    assert.fail(`${selector}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
  });
}

for (const lang of ['en', 'de']) {
  test(`after Close, a key made here is offered for confirming again (${lang})`, { timeout: 180000 }, async () => {
    const server = await h.DevServer.start();
    const home = h.tempDir('home');
    const docs = path.join(home, 'Documents');
    fs.mkdirSync(docs);
    const first = await pairedAgent(server, 'Desk', home);
    let second;
    const browser = await openIn(lang);
    try {
      assert.equal((await first.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: false })).status, 200);
      const page = browser.page;
      await page.goto(first.url);
      await page.click('#encryption [data-action=create]');
      await page.waitForSelector('#keysheet:not([hidden])');
      const key = (await page.textContent('#ks-key')).trim();
      await page.click('#ks-close');
      await page.waitForSelector('#keysheet', { state: 'hidden' });

      // This computer made the key: no "made on Desk", but its own confirm step.
      await page.waitForSelector('#encryption [data-action=confirmkey]');
      await textIs(page, '#encryption h2', await browser.t("Your recovery key isn't confirmed yet"));
      await textIs(page, '#encryption [data-action=confirmkey]', await browser.t('Confirm your recovery key'));
      assert.equal(await page.locator('#encryption #recovery-key').count(), 0, 'no field to type the key in');
      assert.doesNotMatch(await page.textContent('#encryption'), /Desk/);
      // "Back up now" waits for the confirmation, not for a key to be typed in.
      assert.equal(await page.getAttribute('#folders [data-action=sync]', 'title'),
                   await browser.t('Confirm your recovery key first'));
      await textIs(page, '#sync-why', await browser.t('Confirm your recovery key first.'));
      if (lang !== 'en') assert.deepEqual(await page.evaluate(() => window.i18n.audit()), []);

      // The button opens the sheet in confirming mode with the same key.
      await page.click('#encryption [data-action=confirmkey]');
      await page.waitForSelector('#keysheet:not([hidden])');
      assert.equal((await page.textContent('#ks-key')).trim(), key);
      assert.equal(await page.isVisible('#ks-continue'), true);
      await page.fill('#ks-last', key.slice(key.lastIndexOf('-') + 1));
      await page.click('#ks-continue');
      await page.waitForSelector('#restore [data-action=restore]');
      assert.equal((await first.state()).encryption.ready, true);

      // Another computer of the account is told where the key was made.
      second = await pairedAgent(server, 'Laptop');
      await page.goto(second.url);
      await page.waitForSelector('#encryption #recovery-key');
      await textIs(page, '#encryption h2', await browser.t('Enter your recovery key'));
      assert.equal(await page.locator('#encryption p.small b').nth(1).textContent(), 'Desk');
      assert.equal(await page.locator('#encryption [data-action=confirmkey]').count(), 0);
      assert.deepEqual(browser.errors, [], 'errors in the page');
    } finally {
      await browser.close();
      if (second) await second.stop();
      await first.stop();
      await server.stop();
      h.removeDir(home);
    }
  });
}

// Where each character of the key box lies: one entry per character.
function keyLayout(page, selector) {
  return page.evaluate((sel) => {
    const box = document.querySelector(sel);
    const chars = [];
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        const r = document.createRange();
        r.setStart(node, i);
        r.setEnd(node, i + 1);
        const rect = r.getClientRects()[0];
        chars.push({ c: node.data[i], top: Math.round(rect.top), left: rect.left, width: rect.width });
      }
    }
    return chars;
  }, selector);
}

// Checks the drawn key: every group (with the dash after it) on one line,
// every character as wide as the others, and the groups of each line in the
// columns of the first line. Returns the number of lines.
function checkGroups(chars, key, label) {
  assert.equal(chars.map((x) => x.c).join(''), key, `${label}: the key as written`);
  const groups = [];
  let current = [];
  for (const ch of chars) {
    current.push(ch);
    if (ch.c === '-') {
      groups.push(current);
      current = [];
    }
  }
  groups.push(current);
  const widths = chars.map((x) => x.width);
  assert.ok(Math.max(...widths) - Math.min(...widths) < 0.5, `${label}: a monospace face (${widths.join(', ')})`);
  const lines = [];
  for (const g of groups) {
    const tops = new Set(g.map((x) => x.top));
    assert.equal(tops.size, 1, `${label}: group ${g.map((x) => x.c).join('')} breaks across lines`);
    const line = lines.find((l) => l.top === g[0].top);
    if (line) line.lefts.push(g[0].left); else lines.push({ top: g[0].top, lefts: [g[0].left] });
  }
  for (const l of lines) {
    l.lefts.forEach((left, i) => assert.ok(Math.abs(left - lines[0].lefts[i]) < 0.5,
      `${label}: group ${i + 1} of a line stands in the column of the first line`));
  }
  return lines.length;
}

test('the key breaks only between groups, on screen and in print, at 360 and 1280 pixels', { timeout: 120000 }, async () => {
  const server = await h.DevServer.start();
  const agent = await pairedAgent(server, 'Desk');
  const browser = await openIn('en');
  try {
    const key = await agentWithKey(agent);
    const page = browser.page;
    for (const width of [360, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(agent.url);
      await page.click('[data-action=showkey]');
      await page.waitForSelector('#keysheet:not([hidden])');
      const lines = checkGroups(await keyLayout(page, '#ks-key'), key, `screen ${width}`);
      if (width === 360) assert.ok(lines >= 2, 'the narrow window wraps the key');
      await page.evaluate(() => { window.print = () => {}; });
      await page.click('#ks-print');
      await page.emulateMedia({ media: 'print' });
      const printed = checkGroups(await keyLayout(page, '#pr-key'), key, `print ${width}`);
      if (width === 360) assert.ok(printed >= 2, 'the narrow print wraps the key');
      await page.emulateMedia({ media: 'screen' });
    }
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
    await agent.stop();
    await server.stop();
  }
});

test('the printed sheet is one page in every language', { timeout: 180000 }, async () => {
  const server = await h.DevServer.start();
  const agent = await pairedAgent(server, 'Desk');
  try {
    await agentWithKey(agent);
    for (const lang of Object.keys(LANGS)) {
      const browser = await openIn(lang);
      try {
        const page = browser.page;
        await page.goto(agent.url);
        await page.click('[data-action=showkey]');
        await page.waitForSelector('#keysheet:not([hidden])');
        await page.evaluate(() => { window.print = () => {}; });
        await page.click('#ks-print');
        for (const format of ['A4', 'Letter']) {
          const pdf = (await page.pdf({ format })).toString('latin1');
          const pages = (pdf.match(/\/Type\s*\/Page(?!s)/g) || []).length;
          assert.equal(pages, 1, `${lang} on ${format}: ${pages} pages`);
        }
      } finally {
        await browser.close();
      }
    }
  } finally {
    await agent.stop();
    await server.stop();
  }
});

const NO_KEYRING_LOG = 'stoweld: no keyring is available: the recovery key is stored without protection';

for (const lang of ['en', 'es']) {
  test(`a key kept without a keyring is pointed out (${lang})`, { timeout: 120000 }, async () => {
    // The harness's agents reach no session bus, so no keyring.
    const server = await h.DevServer.start();
    const home = h.tempDir('home');
    let agent = await pairedAgent(server, 'Desk', home);
    const browser = await openIn(lang);
    try {
      await agentWithKey(agent);
      assert.equal(agent.log.filter((l) => l.includes(NO_KEYRING_LOG)).length, 1, 'said once in the log');
      assert.equal((await agent.state()).encryption.key_unprotected, true);
      const page = browser.page;
      await page.goto(agent.url);
      await page.waitForSelector('#key-unprotected');
      const want = [
        await browser.t('No keyring is available: your recovery key is stored without protection on this computer.'),
        await browser.t('Install a keyring such as GNOME Keyring (package gnome-keyring) or KeePassXC with its Secret Service turned on, then restart Velquin Backup.'),
      ];
      assert.deepEqual(await page.locator('#key-unprotected span').allTextContents(), want);
      if (lang === 'en') assert.equal(want[0], 'No keyring is available: your recovery key is stored without protection on this computer.');
      else assert.notEqual(want[0], 'No keyring is available: your recovery key is stored without protection on this computer.');
      if (lang !== 'en') assert.deepEqual(await page.evaluate(() => window.i18n.audit()), []);

      // Once per start: a second key command does not repeat it, a new start says it again.
      assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
      assert.equal(agent.log.filter((l) => l.includes(NO_KEYRING_LOG)).length, 1);
      await agent.stop();
      agent = await h.Agent.start({ server, home });
      assert.equal((await agent.state()).encryption.key_unprotected, true);
      assert.equal(agent.log.filter((l) => l.includes(NO_KEYRING_LOG)).length, 1, 'said again after a restart');

      // A key that a store sealed draws no warning.
      const sealed = await browser.context.newPage();
      await sealed.route('**/api/state', async (route) => {
        const s = await agent.state();
        delete s.encryption.key_unprotected;
        await route.fulfill({ json: s });
      });
      await sealed.goto(agent.url);
      await sealed.waitForSelector('[data-action=showkey]');
      assert.equal(await sealed.locator('#key-unprotected').count(), 0);
      assert.deepEqual(browser.errors, [], 'errors in the page');
    } finally {
      await browser.close();
      await agent.stop();
      await server.stop();
      h.removeDir(home);
    }
  });
}

for (const lang of ['en', 'fr']) {
  test(`a folder not backed up yet says when its first backup comes (${lang})`, { timeout: 180000 }, async () => {
    const server = await h.DevServer.start();
    const home = h.tempDir('home');
    const docs = path.join(home, 'Documents');
    h.makeFiles(docs, 3, 1024);
    const agent = await pairedAgent(server, 'Desk', home);
    const browser = await openIn(lang);
    try {
      await agentWithKey(agent);
      // Confirming starts a pass over no folders; wait for it to end.
      await h.waitFor('the first pass', async () => !(await agent.state()).sync.running, 20000);
      assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 5, start_now: false })).status, 200);
      const next = (await agent.state()).folders[0].next_sync_at;
      const page = browser.page;
      await page.goto(agent.url);
      const date = await page.evaluate(([iso, locale]) => new Date(iso).toLocaleDateString(locale,
        { year: 'numeric', month: 'long', day: 'numeric' }), [next, lang === 'fr' ? 'fr-CA' : 'en']);
      await textIs(page, '#status-title', await browser.t('Not backed up yet — first backup on {date}', { date }));
      if (lang === 'en') assert.match(await page.textContent('#status-title'), /^Not backed up yet — first backup on /);
      if (lang === 'fr') assert.match(await page.textContent('#status-title'), /^Pas encore sauvegardé — première sauvegarde le /);
      await textIs(page, '#status-line', await browser.t("Your files aren't in your Velquin until then."));
      assert.equal(await page.locator('#status-dot.good').count(), 0, 'not the green dot');
      assert.equal(await page.locator('#status-dot.wait').count(), 1);
      if (lang !== 'en') assert.deepEqual(await page.evaluate(() => window.i18n.audit()), []);

      // "Back up now" is at hand on the status card and runs the first pass.
      assert.equal(await page.isEnabled('#status-sync'), true);
      await page.click('#status-sync');
      await textIs(page, '#status-title', await browser.t('Everything is backed up'));
      assert.equal(await page.locator('#status-sync').count(), 0);
      assert.equal(await page.locator('#status-dot.good').count(), 1);
      assert.deepEqual(browser.errors, [], 'errors in the page');
    } finally {
      await browser.close();
      await agent.stop();
      await server.stop();
      h.removeDir(home);
    }
  });
}
