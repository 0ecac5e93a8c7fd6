#!/usr/bin/env node
// Driver of bench/restore-sheet.sh: an account holding FILES small backups
// (default 100,000: 100 folders of 1,000) made by the real agent on the
// reference server, then the page's time in Chromium from a click on
// "Choose what to restore…" to the first folder of the catalogue on screen:
// once with the catalogue read from nothing (every head fetched), then RUNS
// times opened again (the cached catalogue). The timed part runs while the
// command in LOCK_COMMAND (when set) holds its lock: it prints one line once
// it has the lock and lets go when its standard input closes. Prints one
// JSON object.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../tests/browser/lib/harness');

const FILES = Number(process.env.FILES || 100000);
const PER_FOLDER = 1000;
const RUNS = Number(process.env.RUNS || 5);

function makeTree(root) {
  for (let i = 0; i < FILES; i++) {
    const dir = path.join(root, `folder-${String(Math.floor(i / PER_FOLDER)).padStart(3, '0')}`);
    if (i % PER_FOLDER === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `file-${String(i % PER_FOLDER).padStart(4, '0')}.txt`), `file ${i}\n`);
  }
}

// Holds the lock of LOCK_COMMAND until `release` is called; its promise
// ends when the command has ended. When the lock is not had in time, the
// figures are taken all the same, marked as taken under load.
async function holdLock() {
  const command = process.env.LOCK_COMMAND;
  if (!command) return { held: false, release: async () => {}, waitedMs: 0 };
  const start = Date.now();
  const child = spawn('sh', ['-c', command], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const held = await Promise.race([
    new Promise((resolve) => child.stdout.once('data', () => resolve(true))),
    ended.then(() => false),
  ]);
  return { held, release: () => { child.stdin.end(); return ended; }, waitedMs: Date.now() - start };
}

// Milliseconds from the click to the first row of the tree.
async function firstFolder(agent) {
  const browser = await h.openBrowser();
  try {
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('[data-action=choose-restore]', { timeout: 60000 });
    const ms = await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      const seen = () => document.querySelector('#rs-tree [role=treeitem]');
      new MutationObserver((_, observer) => {
        if (!seen()) return;
        observer.disconnect();
        resolve(performance.now() - start);
      }).observe(document.getElementById('rs-tree'), { childList: true, subtree: true });
      document.querySelector('[data-action=choose-restore]').click();
    }));
    if (browser.errors.length) throw new Error(browser.errors.join('\n'));
    return ms;
  } finally {
    await browser.close();
  }
}

const say = (what) => console.error(`restore-sheet bench: ${what}`);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const server = await h.DevServer.start();
  const home = h.tempDir('bench-home');
  let agent = null;
  try {
    const tree = path.join(home, 'Archive');
    makeTree(tree);
    say(`${FILES} files made; backing them up`);
    agent = await h.Agent.start({ server, home });
    const ok = async (r) => { if ((await r).status !== 200) throw new Error('a setup command failed'); };
    await ok(agent.api('POST', '/api/pair', { server: server.base, token: await server.addDevice('bench') }));
    await server.account(['--premium', 'yes', '--quota', String(2 ** 42)]);
    await ok(agent.api('POST', '/api/encryption/create'));
    await ok(agent.api('POST', '/api/encryption/confirm'));
    await ok(agent.api('POST', '/api/folders', { path: tree, interval_days: 2, start_now: true }));
    await h.waitFor('the first backup', async () => {
      const s = await agent.state();
      return s.folders[0] && s.folders[0].files === FILES && !s.sync.running;
    }, 3600 * 1000);

    say('backed up; waiting for the lock');
    const lock = await holdLock();
    say(lock.held ? `the lock had after ${lock.waitedMs} ms` : 'the lock not had: measuring under load');
    const cache = path.join(home, '.cache', 'velquin-stoweld');
    let fromNothing, again = [];
    try {
      fs.rmSync(cache, { recursive: true, force: true });
      fromNothing = await firstFolder(agent);
      for (let i = 0; i < RUNS; i++) again.push(await firstFolder(agent));
    } finally {
      await lock.release();
    }
    console.log(JSON.stringify({
      files: FILES, from_nothing_ms: Math.round(fromNothing), again_median_ms: Math.round(median(again)),
      again_ms: again.map(Math.round), lock_held: lock.held, lock_waited_ms: lock.waitedMs,
    }));
  } finally {
    if (agent) await agent.stop();
    await server.stop();
    h.removeDir(home);
  }
}

main().catch((e) => {
  console.error(`restore-sheet bench: ${e.stack || e}`);
  process.exit(1);
});
