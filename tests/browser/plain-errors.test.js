// With its server gone, the status card tells in each language that the
// server can't be reached, never the transport's own text, which "Details"
// shows: the real agent and reference server, in Chromium.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const UNREACHABLE = {
  'en-US': "The Velquin server can't be reached. Check your internet connection.",
  'fr-FR': 'Le serveur Velquin est injoignable. Vérifiez votre connexion Internet.',
  'es-ES': 'No se puede contactar con el servidor de Velquin. Comprueba tu conexión a Internet.',
  'de-DE': 'Der Velquin-Server ist nicht erreichbar. Prüfe deine Internetverbindung.',
  'zh-CN': '无法连接 Velquin 服务器。请检查你的网络连接。',
};

test('with the server stopped the status card says it cannot be reached, in every language', { timeout: 180000 }, async () => {
  const server = await h.DevServer.start();
  const home = h.tempDir('home');
  const docs = path.join(home, 'Documents');
  fs.mkdirSync(docs);
  fs.writeFileSync(path.join(docs, 'note.txt'), 'a note');
  let agent = await h.Agent.start({ server, home });
  try {
    const paired = await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('laptop') });
    assert.equal(paired.status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
    assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
    assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: false })).status, 200);
    await agent.stop();
    await server.stop();

    agent = await h.Agent.start({ server, home });
    assert.equal((await agent.api('POST', '/api/sync')).status, 200);
    let sync = {};
    for (let i = 0; i < 200; i++) {
      sync = (await agent.state()).sync;
      if (!sync.running && sync.last_error) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(sync.last_error_kind, 'unreachable', sync.last_error);
    assert.match(sync.last_error, /http:\/\//, 'the state keeps the raw text');

    for (const [lang, sentence] of Object.entries(UNREACHABLE)) {
      const browser = await h.openBrowser({ languages: [lang] });
      try {
        const page = browser.page;
        await page.goto(agent.url);
        await page.waitForSelector('#status-line');
        const line = await page.textContent('#status-line');
        assert.equal(line, sentence, lang);
        const card = await page.textContent('#status');
        assert.equal(card.includes('Post "'), false, `${lang}: ${card}`);
        assert.equal(card.includes('http://'), false, `${lang}: ${card}`);
        await page.click('#status-details-toggle');
        await page.waitForSelector('#status-details');
        assert.equal(await page.textContent('#status-details'), sync.last_error, lang);
        assert.deepEqual(browser.errors, [], `${lang}: errors in the page`);
      } finally {
        await browser.close();
      }
    }
  } finally {
    await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
});
