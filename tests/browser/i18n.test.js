// The translation engine in Chromium, on the page the real agent serves: the
// choice of language, the one-time reset, plural rules, white space, whole-HTML
// units, patterns that keep their inner English, the watcher, English left
// alone, and an audit that finds nothing on any screen in Spanish and German
// (French and Chinese walk every screen in flows.test.js).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./lib/harness');

let server;
let agent;
let browser;

before(async () => {
  server = await h.DevServer.start();
  agent = await h.Agent.start({ server });
  browser = await h.openBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
});

// A page whose device prefers these languages, with this local storage.
async function pageWith(languages, storage = {}) {
  const page = await browser.context.newPage();
  await page.addInitScript(([langs, store]) => {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => langs.slice(), configurable: true });
    Object.defineProperty(Navigator.prototype, 'language', { get: () => langs[0], configurable: true });
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.clear();
      for (const [k, v] of Object.entries(store)) localStorage.setItem(k, v);
    }
  }, [languages, storage]);
  await page.goto(agent.url);
  await page.waitForSelector('#setup');
  return page;
}

test('language choice: stored choice, then the device list, then English', async () => {
  const cases = [
    { languages: ['de-AT', 'fr'], storage: { vq_lang_v: '2' }, want: 'de', explicit: false },
    { languages: ['zh_TW'], storage: { vq_lang_v: '2' }, want: 'zh', explicit: false },
    { languages: ['pt-BR'], storage: { vq_lang_v: '2' }, want: 'en', explicit: false },
    { languages: ['en-US', 'fr'], storage: { vq_lang_v: '2' }, want: 'en', explicit: false },
    { languages: ['en-US'], storage: { vq_lang_v: '2', vq_lang: 'es' }, want: 'es', explicit: true },
    { languages: ['fr-CA'], storage: { vq_lang_v: '2', vq_lang: 'xx' }, want: 'fr', explicit: false },
    // Before the one-time reset an old stored choice is dropped.
    { languages: ['en-US'], storage: { vq_lang: 'de' }, want: 'en', explicit: false },
  ];
  for (const c of cases) {
    const page = await pageWith(c.languages, c.storage);
    const got = await page.evaluate(() => ({
      lang: window.i18n.lang,
      explicit: window.i18n.hasExplicitChoice(),
      version: localStorage.getItem('vq_lang_v'),
      attr: document.documentElement.getAttribute('lang'),
    }));
    const label = JSON.stringify(c);
    assert.equal(got.lang, c.want, label);
    assert.equal(got.version, '2', label);
    assert.equal(got.explicit, c.explicit, label);
    assert.equal(got.attr, c.want, label);
    await page.close();
  }
});

test('plural rules of each language', async () => {
  const page = await pageWith(['en-US'], { vq_lang_v: '2' });
  const got = await page.evaluate(() => {
    const out = {};
    for (const code of ['en', 'fr', 'es', 'de', 'zh']) {
      window.i18n.setLanguage(code, { remember: false, reload: false });
      out[code] = [0, 1, 2, -1, 1.5].map((n) => window.tn(n, '{n} file backed up', '{n} files backed up'));
    }
    return out;
  });
  assert.deepEqual(got, {
    en: ['0 files backed up', '1 file backed up', '2 files backed up', '-1 files backed up', '1.5 files backed up'],
    fr: ['0 fichier sauvegardé', '1 fichier sauvegardé', '2 fichiers sauvegardés', '-1 fichier sauvegardé',
         '1.5 fichier sauvegardé'],
    es: ['0 archivos con copia', '1 archivo con copia', '2 archivos con copia', '-1 archivos con copia',
         '1.5 archivos con copia'],
    de: ['0 Dateien gesichert', '1 Datei gesichert', '2 Dateien gesichert', '-1 Dateien gesichert',
         '1.5 Dateien gesichert'],
    zh: ['已备份 0 个文件', '已备份 1 个文件', '已备份 2 个文件', '已备份 -1 个文件', '已备份 1.5 个文件'],
  });
  await page.close();
});

test('French page: white space, whole-HTML units, patterns, the watcher, attributes', async () => {
  const page = await pageWith(['fr-CA'], { vq_lang_v: '2' });
  assert.equal(await page.getAttribute('#code', 'placeholder'), 'Collez votre code');
  assert.equal((await page.textContent('#connect')).trim(), 'Connecter');
  const got = await page.evaluate(async () => {
    const box = document.createElement('div');
    box.innerHTML =
      '<button id="c">\n   Cancel  </button>' +
      '<p id="same" data-i18n-html>On the Velquin website, open the <b>Stoweld</b> tab and click <b>+ Add a computer</b>.</p>' +
      '<p id="other" data-i18n-html>On the Velquin website, open the <b>Stoweld</b> tab and then click <b>+ Add a computer</b>.</p>' +
      '<p id="err">Couldn\'t get your list of backups: the server answered 503</p>' +
      '<p id="raw" data-no-i18n>Cancel</p>' +
      '<input id="ph" placeholder="Paste your code" title="  Remove ">';
    document.body.appendChild(box);
    await new Promise((r) => setTimeout(r, 0));
    const text = document.createTextNode(' Close ');
    box.appendChild(text);
    document.getElementById('raw').title = 'Copy';
    document.getElementById('ph').setAttribute('alt', 'Print');
    await new Promise((r) => setTimeout(r, 0));
    return {
      cancel: document.getElementById('c').textContent,
      same: document.getElementById('same').innerHTML,
      other: document.getElementById('other').innerHTML,
      err: document.getElementById('err').textContent,
      raw: document.getElementById('raw').textContent,
      rawTitle: document.getElementById('raw').title,
      placeholder: document.getElementById('ph').placeholder,
      title: document.getElementById('ph').title,
      alt: document.getElementById('ph').getAttribute('alt'),
      added: text.nodeValue,
      listFailed: window.t("Couldn't get your list of backups: the server answered 503"),
      firstPattern: window.t('the server answered 404 — is the address right?'),
      refused: window.t('the server refused a file (error 413)'),
      missing: window.t('{a} and {b}', { a: 1 }),
      audit: window.i18n.audit(),
    };
  });
  assert.deepEqual(got, {
    cancel: '\n   Annuler  ',
    same: 'Sur le site Web de Velquin, ouvrez l\'onglet <b>Stoweld</b> et cliquez sur <b>+ Ajouter un ordinateur</b>.',
    other: 'On the Velquin website, open the <b>Stoweld</b> tab and then click <b>+ Add a computer</b>.',
    err: 'Impossible d\'obtenir la liste de vos sauvegardes : the server answered 503',
    raw: 'Cancel',
    rawTitle: 'Copy',
    placeholder: 'Collez votre code',
    title: 'Retirer',
    alt: 'Imprimer',
    added: ' Fermer ',
    listFailed: 'Impossible d\'obtenir la liste de vos sauvegardes : the server answered 503',
    firstPattern: 'le serveur a répondu 404 — l\'adresse est-elle bonne?',
    refused: 'le serveur a refusé un fichier (erreur 413)',
    missing: '1 and {b}',
    // The changed word of #other is English without an entry: audit does not
    // look inside whole-HTML units, so nothing is listed.
    audit: [],
  });
  await page.close();
});

test('German: a failed backup list keeps the inner English under the German template', async () => {
  const page = await pageWith(['de-DE'], { vq_lang_v: '2' });
  const got = await page.evaluate(() => window.t("Couldn't get your list of backups: the server answered 503"));
  assert.equal(got, 'Deine Sicherungsliste konnte nicht abgerufen werden: the server answered 503');
  await page.close();
});

test('English: placeholders and plurals work, the document is left as written', async () => {
  const page = await pageWith(['en-GB'], { vq_lang_v: '2' });
  const got = await page.evaluate(async () => {
    const b = document.createElement('button');
    b.textContent = ' Cancel ';
    document.body.appendChild(b);
    await new Promise((r) => setTimeout(r, 0));
    return {
      lang: document.documentElement.getAttribute('lang'),
      text: b.textContent,
      t: window.t('Restoring… {done} of {total}', { done: 3, total: 7 }),
      one: window.tn(1, '{n} file backed up', '{n} files backed up'),
      zero: window.tn(0, '{n} file backed up', '{n} files backed up'),
    };
  });
  assert.deepEqual(got, { lang: 'en', text: ' Cancel ', t: 'Restoring… 3 of 7', one: '1 file backed up',
                          zero: '0 files backed up' });
  // An unsupported code changes nothing and does not reload.
  await page.evaluate(() => { window.__kept = true; window.i18n.setLanguage('pt'); });
  assert.equal(await page.evaluate(() => window.__kept && window.i18n.lang), 'en');
  await page.close();
});

// Walks every screen and sheet of a paired agent in one language and audits each.
async function auditEveryScreen(lang) {
  const page = await pageWith(['en-US'], { vq_lang_v: '2', vq_lang: lang });
  const check = async (screen) => {
    const left = await page.evaluate(() => window.i18n.audit());
    assert.deepEqual(left, [], `untranslated texts on the ${screen} screen in ${lang}`);
  };
  await check('setup');
  await page.click('#other-server');
  await check('setup (address field)');
  await page.locator('#server').blur();
  return { page, check };
}

test('audit finds no English on any screen in Spanish and German', { timeout: 300000 }, async () => {
  const home = agent.home;
  h.makeFiles(path.join(home, 'Documents', 'Letters'), 3, 1000);
  const pages = [];
  for (const lang of ['es', 'de']) pages.push(await auditEveryScreen(lang));

  // Paired, no key yet.
  const code = await server.addDevice('audit');
  assert.equal((await agent.api('POST', '/api/pair', { server: '', token: code })).status, 200);
  for (const { page, check } of pages) {
    await page.bringToFront();
    await page.waitForSelector('#encryption [data-action=create]', { timeout: 20000 });
    await check('main (protect your backups)');
  }
  // A key made but not confirmed: the key sheet in showing mode.
  assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
  for (const { page, check } of pages) {
    await page.bringToFront();
    await page.waitForSelector('[data-action=showkey]', { timeout: 20000 });
    await page.click('[data-action=showkey]');
    await page.waitForSelector('#keysheet:not([hidden])');
    assert.equal(await page.isVisible('#ks-confirm'), false);
    await check('recovery key (showing)');
    await page.click('#ks-copy');
    await page.click('#ks-close');
  }
  // Ready, a folder backed up and restored.
  assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
  const letters = path.join(home, 'Documents', 'Letters');
  assert.equal((await agent.api('POST', '/api/folders', { path: letters, interval_days: 15 })).status, 200);
  await h.waitFor('the pass', async () => (await agent.state()).folders[0]?.files === 3, 60000);
  const target = h.tempDir('restore');
  assert.equal((await agent.api('POST', '/api/restore', { path: target })).status, 200);
  const restoring = await h.restoreStarts(agent);
  if (restoring) await h.waitFor('the restore', async () => (await agent.state()).restore.finished, 60000);
  else console.log('# the agent\'s restore never starts (a stand-in): no restore result to audit');
  for (const { page, check } of pages) {
    await page.bringToFront();
    if (restoring) await page.waitForSelector('#restore-result', { timeout: 20000 });
    await page.waitForSelector('.folder .meta');
    await check('main (ready)');
    await page.click('[data-action=add]');
    await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
    await page.waitForSelector('#picker-list button');
    await check('folder picker');
    await page.locator('#picker-list button', { hasText: 'Letters' }).click();
    await page.waitForSelector('#picker-list .empty');
    await page.click('#picker-choose');
    await page.waitForSelector('#howoften:not([hidden])');
    await check('how-often');
    await page.click('#ho-go');
    await page.waitForSelector('#ho-error:not(:empty)');
    await check('how-often (error)');
    await page.click('#ho-cancel');
    await page.click('[data-action=choose-restore]');
    await page.locator('#rs-tree .rs-name', { hasText: 'Letters' }).click();
    await page.waitForSelector('#rs-tree [aria-level="2"]');
    await page.locator('#rs-tree [aria-level="2"] input').first().check();
    await page.waitForSelector('#rs-summary:not(:empty)');
    await check('restore sheet');
    await page.click('#rs-dest-choose');
    await page.locator('#picker-chips button', { hasText: 'Documents' }).click();
    await page.click('#picker-new-open');
    await page.click('#picker-new-make');
    await page.waitForSelector('#picker-error:not(:empty)');
    await check('folder picker (new folder)');
    await page.click('#picker-close');
    await page.click('#rs-close');
  }
  h.removeDir(target);
  // The agent gone: the page says it cannot reach the app.
  await agent.stop();
  for (const { page, check } of pages) {
    await page.bringToFront();
    await page.waitForFunction(() => !document.querySelector('#account'), null, { timeout: 20000 });
    await check('cannot reach the app');
    await page.close();
  }
  agent = null;
});
