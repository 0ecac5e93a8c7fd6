// How the page draws states that a real run reaches only with time or luck:
// relative times around their limits, sizes, a state without "encryption",
// restore progress, and server values that look like markup. The page is the
// one the real agent serves; the state answer is the agent's own, edited.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let server;
let agent;
let browser;
let base;

before(async () => {
  server = await h.DevServer.start();
  agent = await h.Agent.start({ server });
  browser = await h.openBrowser();
  base = await agent.state();
});

after(async () => {
  if (browser) await browser.close();
  if (agent) await agent.stop();
  if (server) await server.stop();
});

const HOUR = 3600e3;
const iso = (offsetMs) => new Date(Date.now() + offsetMs).toISOString().replace(/\.\d+Z$/, 'Z');

function folder(name, fields) {
  return { path: `/home/u/${name}`, name, interval_days: 2, last_sync_at: '', next_sync_at: iso(0), files: 1,
           missing: false, ...fields };
}

function paired(fields) {
  return {
    ...base,
    configured: true,
    server: 'https://velquin.example',
    username: 'ada',
    account: { username: 'ada', device_name: 'pc', premium: true, total_bytes: 0, used_bytes: 0, key_check: 'ab',
               key_device: 'pc', max_file_bytes: 0 },
    encryption: { ready: true, has_key: true, server_has_key: true, key_device: 'pc' },
    ...fields,
  };
}

// Opens the page with every state read answered by make().
async function pageWithState(make, ready = '#account') {
  const page = await browser.context.newPage();
  await page.route('**/api/state', (route) => route.fulfill({ json: make() }));
  await page.goto(agent.url);
  await page.waitForSelector(ready);
  return page;
}

test('setup screen: the address field, shown when a server other than the default is set', async () => {
  const cases = [
    { server: '', field: false, value: server.base },
    { server: server.base, field: false, value: server.base },
    { server: 'https://other.example/', field: true, value: 'https://other.example/' },
  ];
  for (const c of cases) {
    const page = await pageWithState(() => ({ ...base, configured: false, server: c.server }), '#setup');
    assert.equal(await page.isVisible('#server-field'), c.field, c.server);
    assert.equal(await page.isVisible('#server-note'), !c.field, c.server);
    assert.equal(await page.inputValue('#server'), c.value, c.server);
    if (!c.field) {
      await page.click('#other-server');
      assert.equal(await page.isVisible('#server-field'), true);
      assert.equal(await page.isVisible('#server-note'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server');
      assert.equal(await page.getAttribute('#server', 'placeholder'), 'velquin.example.com');
    }
    await page.close();
  }
});

test('relative times around their limits', async () => {
  const cases = [
    { last: '', next: '', want: '1 file backed up · last backup: not yet · next: soon' },
    { last: iso(-60e3), next: iso(30 * 60e3), want: '1 file backed up · last backup: just now · next: soon' },
    { last: iso(-85e3), next: iso(-HOUR), want: '1 file backed up · last backup: just now · next: soon' },
    { last: iso(-95e3), next: iso(23 * HOUR), want: '1 file backed up · last backup: 2 min ago · next: today' },
    { last: iso(-59 * 60e3), next: iso(30 * HOUR), want: '1 file backed up · last backup: 59 min ago · next: tomorrow' },
    { last: iso(-3 * HOUR), next: iso(36 * HOUR + 60e3), want: '1 file backed up · last backup: 3 h ago · next: in 2 days' },
    { last: iso(-36 * HOUR - 60e3), next: iso(5 * 24 * HOUR), want: '1 file backed up · last backup: 2 days ago · next: in 5 days' },
  ];
  const folders = cases.map((c, i) => folder(`f${i}`, { last_sync_at: c.last, next_sync_at: c.next }));
  const page = await pageWithState(() => paired({ folders }));
  const metas = await page.locator('.folder .meta').allTextContents();
  assert.deepEqual(metas, cases.map((c) => c.want));
  await page.close();
});

test('sizes of the usage line', async () => {
  const cases = [
    { used: 0, total: 999999999, want: '0 MB of 1000 MB used', width: 0 },
    { used: 1.5e9, total: 12e9, want: '1.5 GB of 12 GB used', width: 12.5 },
    { used: 20e9, total: 1e10, want: '20 GB of 10 GB used', width: 100 },
    { used: 5e5, total: 0, want: '1 MB of 0 MB used', width: 0 },
  ];
  for (const c of cases) {
    const page = await pageWithState(() => paired({
      folders: [], account: { ...paired({}).account, used_bytes: c.used, total_bytes: c.total } }));
    assert.equal(await page.textContent('#usage'), c.want);
    assert.equal(await page.locator('#account .bar > div').evaluate((e) => parseFloat(e.style.width)), c.width);
    await page.close();
  }
});

test('a paired state without "encryption" yet', async () => {
  const state = paired({ folders: [folder('a', {})] });
  delete state.account;
  delete state.encryption;
  const page = await pageWithState(() => state);
  assert.equal(await page.locator('#encryption [data-action=create]').count(), 1, 'Protect your backups');
  assert.equal(await page.locator('#restore').count(), 0);
  assert.equal(await page.isDisabled('[data-action=sync]'), true);
  assert.equal(await page.getAttribute('[data-action=sync]', 'title'), 'Enter your recovery key first');
  assert.notEqual(await page.textContent('#status-title'), 'Waiting for your recovery key');
  assert.equal(await page.locator('#status-dot.bad').count(), 1);
  assert.equal(await page.locator('#usage').count(), 0);
  await page.close();
});

test('status rules', async () => {
  const ready = { ready: true, has_key: true, server_has_key: true, key_device: '' };
  const waiting = { ready: false, has_key: false, server_has_key: true, key_device: '' };
  const sync = (fields) => ({ ...base.sync, ...fields });
  const cases = [
    { state: { encryption: waiting, folders: [folder('a', {})], sync: sync({ running: true }) },
      dot: 'busy', title: 'Waiting for your recovery key', line: 'Nothing is backed up until your files can be protected.' },
    { state: { encryption: ready, folders: [folder('a', {})], sync: sync({ running: true, current: 'C:\\x\\b.txt', uploaded: 7 }) },
      dot: 'busy', title: 'Backing up…', line: 'b.txt', uploaded: '7 uploaded so far' },
    { state: { encryption: ready, folders: [folder('a', {})], sync: sync({ running: true, current: '' }) },
      dot: 'busy', title: 'Backing up…', line: 'Getting ready' },
    { state: { encryption: ready, folders: [folder('a', {})], sync: sync({ last_error: 'the server answered 507' }) },
      dot: 'bad', title: "Some files couldn't be backed up", line: 'the server answered 507' },
    { state: { encryption: ready, folders: [], sync: sync({ skipped: 1 }) },
      dot: 'good', title: 'Ready', line: 'Add a folder to start backing up.',
      skipped: '1 file is larger than this server allows and was left out.' },
    { state: { encryption: ready, folders: [], sync: sync({ skipped: 3 }),
               account: { ...paired({}).account, premium: false } },
      dot: 'good', title: 'Ready', line: 'Add a folder to start backing up.',
      skipped: '3 files are larger than this server allows and were left out.', notPremium: true },
  ];
  for (const c of cases) {
    const page = await pageWithState(() => paired(c.state));
    const label = c.title;
    assert.equal(await page.locator(`#status-dot.${c.dot}`).count(), 1, label);
    assert.equal(await page.textContent('#status-title'), c.title, label);
    assert.equal(await page.textContent('#status-line'), c.line, label);
    const uploaded = c.state.sync.running ? (c.uploaded || '0 uploaded so far') : undefined;
    assert.equal(await page.locator('#uploaded').count() ? await page.textContent('#uploaded') : undefined,
                 uploaded, label);
    assert.equal(await page.locator('#skipped').count() > 0 ? await page.textContent('#skipped') : undefined,
                 c.skipped, label);
    assert.equal(await page.locator('#not-premium').count(), c.notPremium ? 1 : 0, label);
    await page.close();
  }
});

test('restore progress and results', async () => {
  const r = (fields) => ({ running: false, finished: false, total: 0, done: 0, failed: 0, current: '', dest: '',
                           last_error: '', ...fields });
  const cases = [
    { restore: r({ running: true }), progress: 'Restoring… 0 of 0', width: '5%' },
    { restore: r({ running: true, total: 4, done: 1, failed: 1, current: 'a.txt' }),
      progress: 'Restoring… 2 of 4 · a.txt', width: '50%' },
    { restore: r({ running: true, total: 3, done: 2 }), progress: 'Restoring… 2 of 3', width: '67%' },
    { restore: r({ finished: true }), result: ['No backups to restore yet.'] },
    { restore: r({ finished: true, total: 1, done: 1, dest: '/r' }), result: ['Restored 1 file into /r.'] },
    { restore: r({ finished: true, total: 2, done: 2, dest: '/<i>r</i>&amp;' }),
      result: ['Restored 2 files into /<i>r</i>&amp;.'] },
    { restore: r({ finished: true, total: 0, dest: '/r', last_error: "Couldn't get your list of backups: can't reach the server" }),
      result: ['Restored 0 files into /r.', "Couldn't get your list of backups: can't reach the server"] },
    { restore: r({ finished: true, total: 3, done: 1, failed: 2, dest: '/r', last_error: 'unsafe path in backup' }),
      result: ['Restored 1 file into /r.', "2 couldn't be restored.", 'unsafe path in backup'] },
  ];
  for (const c of cases) {
    const page = await pageWithState(() => paired({ folders: [], restore: c.restore }));
    const label = JSON.stringify(c.restore);
    assert.equal(await page.isDisabled('[data-action=restore]'), c.restore.running, label);
    if (c.progress) {
      assert.equal(await page.textContent('#restore-progress'), c.progress, label);
      assert.equal(await page.locator('#restore .bar > div').evaluate((e) => e.style.width), c.width, label);
    } else {
      assert.deepEqual(await page.locator('#restore-result p').allTextContents(), c.result, label);
    }
    await page.close();
  }
});

test('server values that look like markup are shown as text', async () => {
  const evil = '<img src=x onerror="window.hit=1">&amp;\'"';
  const keyPage = await pageWithState(() => paired({
    username: evil,
    server: `https://${evil}`,
    folders: [],
    encryption: { ready: false, has_key: false, server_has_key: true, key_device: evil, key_error: 'x' },
    sync: { ...base.sync, last_error: evil },
  }));
  const folderPage = await pageWithState(() => paired({ folders: [folder(evil, { path: `/x/${evil}` })] }));
  assert.equal(await keyPage.textContent('#account .status-title'), evil);
  assert.equal(await keyPage.textContent('#account .muted'), evil);
  assert.equal(await keyPage.textContent('#status-line'), evil);
  assert.equal(await keyPage.locator('#encryption p.small b').nth(1).textContent(), evil);
  assert.equal(await keyPage.textContent('#key-why'),
               "This computer's saved key isn't valid any more, so type your recovery key again.");
  assert.equal(await folderPage.textContent('.folder .name'), evil);
  assert.equal(await folderPage.getAttribute('.folder [data-action=remove]', 'data-path'), `/x/${evil}`);
  for (const page of [keyPage, folderPage]) {
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.close();
  }
});
