// The control page's flows in Chromium against the real agent and reference
// server: pairing, the recovery key, adding a folder through the picker and the
// how-often dialog, a backup pass, intervals, removing, restoring, disconnecting,
// each error line where the user sees it, and polling paused under the sheets.
// The same walk runs in English, French and Chinese (chosen with the page's
// language selector); translated texts are checked against literal strings and
// with the engine's audit, which must find no English left on any screen.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const PASS_FILES = Number(process.env.VQ_BROWSER_PASS_FILES || 300);
const PASS_FILE_SIZE = 256 * 1024;

// Literal texts per language, from the language files, and an account quota
// with the way the usage line must end (sizes: MB below 10^9 bytes, GB with
// one decimal below 10^10, whole GB from there).
const LITERAL = {
  en: { connect: 'Connect', serverNote: 'Server: ', quota: 1500000000, usageEnd: ' of 1.5 GB used' },
  fr: { connect: 'Connecter', serverNote: 'Serveur : ', quota: 999999999, usageEnd: ' sur 1000 Mo utilisés' },
  zh: { connect: '连接', serverNote: '服务器：', quota: 12000000000, usageEnd: '，共 12 GB' },
};

function shortServer(base) {
  return base.replace(/^https?:\/\//, '').replace(/\/$/, '');
}

class Walk {
  constructor(page, agent, server, lang) {
    this.page = page;
    this.agent = agent;
    this.server = server;
    this.lang = lang;
    this.dialogs = [];
    page.on('dialog', async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      await d.accept();
    });
    this.reads = h.countStateReads(page);
  }

  // The page's own t and tn, for the expected text in the current language.
  t(key, params) {
    return this.page.evaluate(([k, p]) => window.t(k, p), [key, params || null]);
  }

  tn(n, one, other, params) {
    return this.page.evaluate(([a, b, c, p]) => window.tn(a, b, c, p), [n, one, other, params || null]);
  }

  text(selector) {
    return this.page.locator(selector).first().innerText();
  }

  async expectText(selector, key, params, timeout = 20000) {
    const want = await this.t(key, params);
    await this.page.waitForFunction(([s, w]) => {
      const el = document.querySelector(s);
      return el && el.textContent.replace(/\s+/g, ' ').trim() === w;
    }, [selector, want], { timeout }).catch(async () => {
      const got = await this.page.locator(selector).first().textContent().catch(() => '(missing)');
      assert.fail(`${selector}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    });
  }

  // Runs an action that opens a confirmation or alert box; returns the box.
  async dialog(action) {
    const before = this.dialogs.length;
    await action();
    await h.waitFor('a dialog box', () => this.dialogs.length > before, 10000);
    return this.dialogs.at(-1);
  }

  async audit(screen) {
    if (this.lang === 'en') return;
    const left = await this.page.evaluate(() => window.i18n.audit());
    assert.deepEqual(left, [], `untranslated texts on the ${screen} screen in ${this.lang}`);
  }

  async shot(name, options) {
    await h.screenshot(this.page, `${name}-${this.lang}`, options);
  }

  // Polling must stay quiet for a few seconds (sheet open or control focused).
  async expectNoPolling(what) {
    const before = this.reads.n;
    await h.sleep(4500);
    assert.equal(this.reads.n, before, `the page polled while ${what}`);
  }

  async expectPolling() {
    const before = this.reads.n;
    await h.sleep(4500);
    assert.ok(this.reads.n > before, 'the page stopped polling');
  }
}

async function chooseLanguage(w) {
  if (w.lang === 'en') return;
  const page = w.page;
  const options = await page.locator('#lang-link option').allTextContents();
  assert.deepEqual(options, ['English', 'Français', 'Español', 'Deutsch', '中文'],
                   'the selector lists every language in its own name, untranslated');
  await Promise.all([page.waitForEvent('load'), page.selectOption('#lang-link', w.lang)]);
  await page.waitForSelector('#setup');
  assert.equal(await page.evaluate(() => document.documentElement.lang), w.lang);
  assert.equal(await page.evaluate(() => localStorage.getItem('vq_lang')), w.lang);
  assert.match(await page.evaluate(() => document.cookie), new RegExp(`vq_lang=${w.lang}`));
  assert.equal(await page.inputValue('#lang-link'), w.lang);
}

async function setupScreen(w, code) {
  const page = w.page;
  await page.waitForSelector('#setup');
  assert.equal(await page.title(), 'Velquin Backup');
  assert.equal((await w.text('#connect')).trim(), LITERAL[w.lang].connect);
  // The address field stays hidden: the note names the default server.
  assert.equal(await page.isVisible('#server-field'), false);
  const note = await w.text('#server-note span');
  assert.equal(note, LITERAL[w.lang].serverNote + shortServer(w.server.base));

  // A blank code: the agent's sentence, translated, in the setup card's error line.
  await page.click('#connect');
  await w.expectText('#setup-error', 'Paste the device code shown on the website.');
  // A code the server does not know; the typed code and the error survive the polls.
  await page.fill('#code', 'not-a-device-code');
  await page.click('#connect');
  await w.expectText('#setup-error', "that code isn't valid, or it was revoked");
  assert.equal(await page.isEnabled('#connect'), true);
  assert.equal((await w.text('#connect')).trim(), LITERAL[w.lang].connect);
  await page.locator('#connect').blur();
  await h.sleep(4500);
  assert.equal(await page.inputValue('#code'), 'not-a-device-code');
  await w.expectText('#setup-error', "that code isn't valid, or it was revoked");
  await w.audit('setup');
  await w.shot('setup');

  // Pair with the default server although its field was never shown.
  await page.fill('#code', code);
  await page.click('#connect');
  await page.waitForSelector('#encryption [data-action=create]', { timeout: 30000 });
  const state = await w.agent.state();
  assert.equal(state.configured, true);
  assert.equal(state.server, w.server.base);
}

async function createKey(w) {
  const page = w.page;
  await w.expectText('#status-title', 'Ready');
  await w.audit('main (no key yet)');
  await page.click('#encryption [data-action=create]');
  await page.waitForSelector('#keysheet:not([hidden])');
  const key = (await page.textContent('#ks-key')).trim();
  assert.match(key, /^[A-Z0-9]+(-[A-Z0-9]+)+$/, 'a recovery key in groups');
  assert.equal(await page.isVisible('#ks-close'), true, 'Close is offered while confirming too');
  assert.equal(await page.isDisabled('#ks-continue'), true);
  await w.audit('recovery key');
  await w.shot('key-sheet', { mask: [page.locator('#ks-key')], window: true });
  await w.expectNoPolling('the recovery-key sheet was open');

  // "Save as a file": the title line, the key and the advice, each ending a line.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#ks-save')]);
  assert.equal(download.suggestedFilename(), 'velquin-recovery-key.txt');
  const saved = fs.readFileSync(await download.path(), 'utf8');
  const advice = await w.t("Keep this somewhere safe. Without it, your backups can't be opened by anyone.");
  assert.ok(saved === `${await w.t('Velquin Stoweld recovery key')}\n\n${key}\n\n${advice}\n`,
            'the saved file holds the title, the key and the advice');
  if (w.lang === 'fr') assert.ok(saved.startsWith('Clé de récupération Velquin Stoweld\n'));

  // "Print" fills the print sheet, which alone is printed.
  await page.evaluate(() => { window.print = () => { window.printed = true; }; });
  await page.click('#ks-print');
  assert.equal(await page.evaluate(() => window.printed), true);
  assert.equal(await page.textContent('#pr-key'), key);
  assert.equal(await page.textContent('#pr-account'), await w.t('Account: {name}', {
    name: (await w.agent.state()).username || '—' }));
  assert.equal(await page.textContent('#pr-server'),
               await w.t('on {server}', { server: w.server.base.replace(/^https?:\/\//, '') }));
  assert.ok((await page.textContent('#pr-date')).length > 0);
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.isVisible('#print-sheet'), true);
  assert.equal(await page.isVisible('#shell'), false);
  assert.equal(await page.isVisible('#keysheet'), false);
  await page.emulateMedia({ media: 'screen' });
  assert.equal(await page.isVisible('#print-sheet'), false);

  const last = key.slice(key.lastIndexOf('-') + 1);
  const wrong = last.slice(0, -1) + (last.endsWith('A') ? 'B' : 'A');
  await page.fill('#ks-last', wrong);
  assert.equal(await page.isDisabled('#ks-continue'), true, 'a wrong last group keeps Continue off');
  await page.fill('#ks-last', last.slice(0, -1));
  assert.equal(await page.isDisabled('#ks-continue'), true);
  // Lower case and blanks are accepted.
  await page.fill('#ks-last', `  ${last.toLowerCase().split('').join(' ')} `);
  assert.equal(await page.isEnabled('#ks-continue'), true);
  await page.click('#ks-continue');
  await page.waitForSelector('#keysheet', { state: 'hidden' });
  await page.waitForSelector('#restore [data-action=restore]');
  const enc = (await w.agent.state()).encryption;
  assert.equal(enc.ready, true);
  return key;
}

async function addFolder(w, docs) {
  const page = w.page;
  await page.click('[data-action=add]');
  await page.waitForSelector('#picker:not([hidden])');
  await w.expectText('#picker-title', 'Choose a folder to back up');
  await w.expectText('#picker-here', 'Choose a location');
  assert.equal(await page.isDisabled('#picker-choose'), true, 'nothing to choose at the top level');
  await page.locator('#picker-chips button', { hasText: 'Documents' }).waitFor();
  await w.audit('folder picker');
  await w.shot('picker', { window: true });
  await w.expectNoPolling('the folder picker was open');

  await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p, docs);
  assert.equal((await page.locator('#picker-list button').first().innerText()).includes(await w.t('Back')), true);
  await page.locator('#picker-list button', { hasText: 'Photos' }).click();
  const photos = path.join(docs, 'Photos');
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p, photos);
  await w.expectText('#picker-list .empty', 'No folders inside.');
  await w.expectText('#picker-choose', 'Back up this folder');
  assert.equal(await page.isEnabled('#picker-choose'), true);
  await page.click('#picker-choose');

  await page.waitForSelector('#howoften:not([hidden])');
  assert.equal(await page.isVisible('#picker'), false);
  assert.equal(await page.textContent('#ho-path'), photos);
  assert.equal(await page.isChecked('#ho-now'), true);
  await page.selectOption('#ho-interval', '10');
  await w.expectText('#ho-wait', 'Wait — first backup in {n} days', { n: 10 });
  await page.selectOption('#ho-interval', '5');
  await w.expectText('#ho-wait', 'Wait — first backup in {n} days', { n: 5 });
  await page.locator('#ho-go').focus();
  await w.audit('how-often');
  await w.expectNoPolling('the how-often dialog was open');
  await page.click('#ho-go');
  await page.waitForSelector('#howoften', { state: 'hidden' });
  return photos;
}

async function watchPass(w, photos) {
  const page = w.page;
  // The pass starts at once; the page shows it on one of its polls.
  await w.expectText('#status-title', 'Backing up…');
  await page.waitForSelector('#status-dot.busy');
  await page.waitForSelector('#uploaded');
  await w.audit('main (backing up)');
  await w.shot('main-backing-up');
  // A pass over the test files takes a while on a busy machine.
  await w.expectText('#status-title', 'Everything is backed up', undefined, 300000);
  await page.waitForSelector('#status-dot.good');
  const files = await w.tn(PASS_FILES, '{n} file backed up', '{n} files backed up');
  const meta = await w.text(`[data-folder="${photos}"] .meta`);
  assert.ok(meta.startsWith(files), `folder line ${JSON.stringify(meta)} starts with ${JSON.stringify(files)}`);
  assert.equal(await w.text(`[data-folder="${photos}"] .name`), 'Photos');
  // "Last backup today 14:02 — all files backed up", the time the page's own.
  const lastLine = await w.t('Last backup {when} — {outcome}', {
    when: await w.t('today {time}', { time: '\u0000' }),
    outcome: await w.t('all files backed up'),
  });
  const [lineStart, lineEnd] = lastLine.split('\u0000');
  const line = (await w.text('#status-line')).replace(/\s+/g, ' ').trim();
  assert.ok(line.startsWith(lineStart) && line.endsWith(lineEnd) && /\d/.test(line),
    `status line ${JSON.stringify(line)} is ${JSON.stringify(lastLine)}`);
  const usage = await w.text('#usage');
  assert.ok(usage.endsWith(LITERAL[w.lang].usageEnd), `usage line ${JSON.stringify(usage)}`);
  await w.audit('main (backed up)');

  // Adding the same folder again: the agent's refusal in the dialog.
  await page.click('[data-action=add]');
  await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
  await page.locator('#picker-list button', { hasText: 'Photos' }).click();
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p, photos);
  await page.click('#picker-choose');
  await page.click('#ho-go');
  await w.expectText('#ho-error', 'That folder is already being backed up.');
  assert.equal(await page.isVisible('#howoften'), true);
  await page.click('#ho-cancel');
  await page.waitForSelector('#howoften', { state: 'hidden' });
}

async function intervalAndRemove(w, photos) {
  const page = w.page;
  const menu = `select[data-path="${photos}"]`;
  assert.equal(await page.inputValue(menu), '5');
  await page.selectOption(menu, '10');
  await page.locator(menu).blur();
  await h.waitFor('the new interval', async () =>
    (await w.agent.state()).folders.find((f) => f.path === photos)?.interval_days === 10, 10000);
  await h.waitFor('the redrawn menu', async () => (await page.inputValue(menu)) === '10', 10000);

  // Remove asks first, then the row goes.
  const asked = await w.dialog(() => page.click(`[data-folder="${photos}"] [data-action=remove]`));
  assert.equal(asked.type, 'confirm');
  assert.equal(asked.message,
               await w.t('Stop backing up this folder? Files already backed up stay in your Velquin.'));
  await page.waitForSelector(`[data-folder="${photos}"]`, { state: 'detached' });
  assert.equal((await w.agent.state()).folders.length, 0);

  // An interval change that fails is shown in an alert box. The menu keeps the
  // focus, so the page does not redraw the folder that has meanwhile gone.
  const added = await w.agent.api('POST', '/api/folders', { path: photos, interval_days: 2, start_now: false });
  assert.equal(added.status, 200);
  await page.waitForSelector(menu);
  await page.locator(menu).focus();
  await w.expectNoPolling('a folder\'s interval menu had the focus');
  await w.agent.api('POST', '/api/folders/remove', { path: photos });
  const alert = await w.dialog(() => page.selectOption(menu, '15'));
  assert.equal(alert.type, 'alert');
  assert.equal(alert.message, await w.t("That folder isn't being backed up."));
  await page.waitForSelector(menu, { state: 'detached' });
}

// A switch that was just clicked keeps the focus, and the page does not redraw
// under it for a few seconds; then polling resumes though the focus stays, and
// the box shows what the agent reports.
async function switches(w) {
  const page = w.page;
  const box = '#account input[data-action=autostart]';
  const was = await page.isChecked(box);
  const before = w.reads.n;
  await page.click(box);
  assert.equal(await page.isChecked(box), !was);
  await h.sleep(3000);
  assert.equal(w.reads.n, before, 'the page polled right after a switch was clicked');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-action')), 'autostart');
  await w.expectPolling();
  assert.equal(await page.isChecked(box), (await w.agent.state()).autostart);
}

async function restore(w, home, count) {
  const page = w.page;
  const target = path.join(home, 'Restored');
  const gone = path.join(home, 'Gone');
  fs.mkdirSync(target);
  fs.mkdirSync(gone);
  await page.click('[data-action=restore]');
  await page.waitForSelector('#picker:not([hidden])');
  await w.expectText('#picker-title', 'Choose where to restore your files');
  await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p,
                             path.join(home, 'Documents'));
  // Back leads to the parent: the home folder.
  await page.locator('#picker-list button').first().click();
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p, home);
  await w.expectText('#picker-choose', 'Restore into this folder');
  // A folder that vanished after it was listed: the error under the list, the list kept.
  fs.rmdirSync(gone);
  await page.locator('#picker-list button', { hasText: 'Gone' }).click();
  await w.expectText('#picker-error', "Can't open that folder.");
  assert.equal(await page.textContent('#picker-here'), home);
  await page.locator('#picker-list button', { hasText: 'Restored' }).click();
  await page.waitForFunction((p) => document.getElementById('picker-here').textContent === p, target);
  assert.equal(await page.textContent('#picker-error'), '');
  await page.click('#picker-choose');
  await page.waitForSelector('#picker', { state: 'hidden' });

  if (!(await h.restoreStarts(w.agent))) {
    console.log('# the agent\'s restore never starts (a stand-in): its result is not checked');
    return;
  }
  await page.waitForSelector('#restore-result', { timeout: 120000 });
  const want = (await w.tn(count, 'Restored {n} file into <b>{dest}</b>.', 'Restored {n} files into <b>{dest}</b>.',
                           { dest: target })).replace(/<\/?b>/g, '');
  assert.equal((await w.text('#restore-result p')).trim(), want);
  assert.equal(await page.locator('#restore-result b').textContent(), target);
  assert.equal(await page.locator('#restore-result .error').count(), 0);
  await w.audit('main (restored)');
  const restored = [];
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) =>
    (e.isDirectory() ? walk(path.join(d, e.name)) : restored.push(e.name)));
  walk(target);
  assert.equal(restored.filter((n) => n.startsWith('file-')).length, count);
}

async function disconnect(w) {
  const page = w.page;
  const asked = await w.dialog(() => page.click('[data-action=disconnect]'));
  assert.equal(asked.type, 'confirm');
  assert.equal(asked.message, await w.t(
    "Disconnect this computer? Files already backed up stay in your Velquin. You'll need your recovery key to restore them or to back up again."));
  await page.waitForSelector('#setup');
  assert.equal((await w.agent.state()).configured, false);
  await w.audit('setup (after disconnecting)');
}

async function unlockWithKey(w, key) {
  const page = w.page;
  await page.fill('#code', await w.server.addDevice(`second ${w.lang}`));
  await page.click('#connect');
  await page.waitForSelector('#encryption #recovery-key', { timeout: 30000 });
  await w.expectText('#encryption h2', 'Enter your recovery key');
  await w.expectText('#status-title', 'Ready');
  await w.audit('main (enter the key)');
  await page.fill('#recovery-key', 'not a key');
  await page.click('[data-action=unlock]');
  await w.expectText('#enc-error',
                     "that doesn't look like a recovery key — check for a missing or mistyped character");
  assert.equal(await page.isEnabled('[data-action=unlock]'), true);
  await w.audit('main (wrong key)');
  await page.fill('#recovery-key', key.toLowerCase());
  await page.click('[data-action=unlock]');
  await page.waitForSelector('#restore [data-action=restore]', { timeout: 30000 });
  assert.equal(await page.locator('#encryption').count(), 0);
}

async function walkAll(lang) {
  // 5 ms each way: on loopback the pass could end between two of the
  // page's polls, and the page would never show it running.
  const server = await h.DevServer.start({ delayMs: 5 });
  await server.account(['--quota', String(LITERAL[lang].quota)]);
  const home = h.tempDir('home');
  const docs = path.join(home, 'Documents');
  h.makeFiles(path.join(docs, 'Photos'), PASS_FILES, PASS_FILE_SIZE);
  fs.mkdirSync(path.join(home, 'Desktop'));
  let agent;
  let browser;
  try {
    agent = await h.Agent.start({ server, home });
    browser = await h.openBrowser();
    const w = new Walk(browser.page, agent, server, lang);
    await browser.page.goto(agent.url);
    await chooseLanguage(w);
    await setupScreen(w, await server.addDevice(`first ${lang}`));
    await w.expectPolling();
    const key = await createKey(w);
    const photos = await addFolder(w, docs);
    await watchPass(w, photos);
    await intervalAndRemove(w, photos);
    if (lang === 'en') await switches(w);
    await restore(w, home, PASS_FILES);
    await disconnect(w);
    if (lang === 'en') {
      await unlockWithKey(w, key);
      await disconnect(w);
    }
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    if (browser) await browser.close();
    if (agent) await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
}

for (const lang of ['en', 'fr', 'zh']) {
  test(`control page flows in ${lang}`, { timeout: 600000 }, () => walkAll(lang));
}
