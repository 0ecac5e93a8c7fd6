// The page's pause menu and Stop buttons, and the progress it shows against
// what is due: the real agent and reference server in Chromium; the totals
// of a running pass or restore from the agent's state answer, edited.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

let server;
let agent;

before(async () => {
  server = await h.DevServer.start();
  agent = await h.Agent.start({ server });
  assert.equal((await agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('pc') })).status, 200);
  assert.equal((await agent.api('POST', '/api/encryption/create')).status, 200);
  assert.equal((await agent.api('POST', '/api/encryption/confirm')).status, 200);
  const docs = path.join(agent.home, 'Documents');
  fs.mkdirSync(docs, { recursive: true });
  fs.writeFileSync(path.join(docs, 'a.txt'), 'a');
  // Its first backup waits two days: no pass runs unless asked.
  assert.equal((await agent.api('POST', '/api/folders', { path: docs, interval_days: 2, start_now: false })).status, 200);
});

after(async () => {
  if (agent) await agent.stop();
  if (server) await server.stop();
});

// Waits until the agent is `paused` or not and the page has drawn a state
// read that began after that: a read started before the change may still
// be answered after the page's own.
async function settled(page, paused) {
  await h.waitFor('the pause to change', async () => (await agent.state()).paused === paused, 10000);
  const since = Date.now();
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/state' &&
    r.request().timing().startTime >= since, { timeout: 10000 });
  await page.waitForSelector(paused ? '#resume' : '#pause');
}

test('the pause menu pauses backups, "Back up now" waits meanwhile, and Resume ends it', { timeout: 120000 }, async () => {
  const browser = await h.openBrowser();
  try {
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('#pause');
    assert.deepEqual(await page.locator('#pause option').allTextContents(),
      ['Pause backups', 'For 1 hour', 'Until tomorrow', 'Until I resume them']);

    await page.selectOption('#pause', 'hour');
    await settled(page, true);
    let s = await agent.state();
    assert.equal(s.paused, true);
    const left = Date.parse(s.paused_until) - Date.now();
    assert.ok(left > 58 * 60e3 && left <= 60 * 60e3, `paused for an hour, ${left} ms left`);
    assert.equal(await page.textContent('#status-title'), 'Backups are paused');
    assert.match(await page.textContent('#status-line'), /^Until /);
    assert.equal(await page.isDisabled('#folders [data-action=sync]'), true, 'Back up now waits for the pause');

    await page.click('#resume');
    await settled(page, false);
    assert.equal(await page.isDisabled('#folders [data-action=sync]'), false);

    // Until resumed: the page says so, also when opened again.
    await page.selectOption('#pause', 'resumed');
    await settled(page, true);
    await page.goto(agent.url);
    await page.waitForSelector('#resume');
    assert.equal(await page.textContent('#status-line'), 'Until you resume them.');
    s = await agent.state();
    assert.equal(s.paused, true);
    assert.equal(s.paused_until, '');
    await page.click('#resume');
    await settled(page, false);
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
  }
});

// The state of a pass and a restore under way, as a real one reports them.
function running(base, fields) {
  return {
    ...base,
    sync: { ...base.sync, running: true, current: '/home/u/Documents/a.txt', uploaded: 1200, failed: 4,
            files_total: 10000, bytes_done: 1.2e9, bytes_total: 4.8e9, seconds_left: 180, waiting: false,
            ...fields.sync },
    restore: { ...base.restore, running: true, total: 340, done: 11, failed: 1, current: 'b.txt',
               bytes_done: 1.5e6, bytes_total: 480e6, seconds_left: 7200, waiting: false, ...fields.restore },
  };
}

test('totals, time left and "Waiting for the server…" in each language; Stop asks the agent', { timeout: 180000 }, async () => {
  const base = await agent.state();
  const cases = [
    { lang: 'en-US', fields: {},
      sync: '1,204 of 10,000 files · 1.2 of 4.8 GB · about 3 minutes left',
      restore: '12 of 340 files · 2 of 480 MB · about 2 hours left', stop: 'Stop' },
    { lang: 'en-US', fields: { sync: { waiting: true }, restore: { seconds_left: null } },
      sync: '1,204 of 10,000 files · 1.2 of 4.8 GB · Waiting for the server…',
      restore: '12 of 340 files · 2 of 480 MB', stop: 'Stop' },
    { lang: 'fr-CA', fields: {},
      sync: '1\u202f204 sur 10\u202f000 fichiers · 1.2 sur 4.8 Go · environ 3 minutes restantes',
      restore: '12 sur 340 fichiers · 2 sur 480 Mo · environ 2 heures restantes', stop: 'Arrêter' },
    { lang: 'es-ES', fields: { sync: { waiting: true } },
      sync: '1204 de 10.000 archivos · 1.2 de 4.8 GB · Esperando al servidor…',
      restore: '12 de 340 archivos · 2 de 480 MB · alrededor de 2 horas restantes', stop: 'Detener' },
    { lang: 'de-DE', fields: { sync: { seconds_left: 30 } },
      sync: '1.204 von 10.000 Dateien · 1.2 von 4.8 GB · weniger als eine Minute übrig',
      restore: '12 von 340 Dateien · 2 von 480 MB · noch etwa 2 Stunden', stop: 'Anhalten' },
    { lang: 'zh-CN', fields: {},
      sync: '1,204/10,000 个文件 · 1.2/4.8 GB · 大约还剩 3 分钟',
      restore: '12/340 个文件 · 2/480 MB · 大约还剩 2 小时', stop: '停止' },
  ];
  for (const c of cases) {
    const browser = await h.openBrowser({ languages: [c.lang] });
    try {
      const page = browser.page;
      const stops = [];
      page.on('request', (r) => {
        const p = new URL(r.url()).pathname;
        if (p.endsWith('/stop')) stops.push(p);
      });
      await page.route('**/api/state', (route) => route.fulfill({ json: running(base, c.fields) }));
      await page.goto(agent.url);
      await page.waitForSelector('#sync-totals');
      assert.equal(await page.textContent('#sync-totals'), c.sync, c.lang);
      assert.equal(await page.textContent('#restore-totals'), c.restore, c.lang);
      assert.equal(await page.textContent('#stop-sync'), c.stop, c.lang);
      // The bar follows the bytes: 1.2 of 4.8 GB.
      assert.equal(await page.locator('#status .bar > div').evaluate((e) => e.style.width), '25%');

      await page.click('#stop-sync');
      await page.waitForSelector('#stop-restore');
      await page.click('#stop-restore');
      await h.waitFor('both stops asked', () => stops.length === 2, 5000);
      assert.deepEqual(stops, ['/api/sync/stop', '/api/restore/stop'], c.lang);
      assert.deepEqual(browser.errors, [], `errors in the page (${c.lang})`);
    } finally {
      await browser.close();
    }
  }
});

test('a stopped pass and a stopped restore say so', { timeout: 60000 }, async () => {
  const base = await agent.state();
  const browser = await h.openBrowser();
  try {
    const page = browser.page;
    await page.route('**/api/state', (route) => route.fulfill({ json: {
      ...base,
      sync: { ...base.sync, running: false, stopped: true, last_run_at: new Date().toISOString() },
      restore: { ...base.restore, running: false, finished: true, stopped: true, total: 3, done: 1, dest: '/tmp/r' },
    } }));
    await page.goto(agent.url);
    await page.waitForSelector('#restore-stopped');
    assert.equal(await page.textContent('#status-title'), 'The last backup was stopped');
    assert.equal(await page.textContent('#status-line'), "What it hadn't sent goes with the next backup.");
    assert.equal(await page.textContent('#restore-stopped'), "The restore was stopped. Files it hadn't finished were removed.");
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
  }
});
