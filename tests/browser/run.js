#!/usr/bin/env node
// Runs the browser tests one file after the other (one Chromium at a time).
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

async function main() {
  let h;
  try {
    h = require('./lib/harness');
  } catch (e) {
    console.error(`browser tests: ${e.message}\nrun scripts/install-deps (npm ci in tests/browser)`);
    process.exit(1);
  }
  if (!fs.existsSync(process.env.VQ_CHROMIUM || '/usr/bin/chromium')) {
    console.error('browser tests: /usr/bin/chromium is missing; run scripts/install-deps');
    process.exit(1);
  }
  const only = process.argv.slice(2);
  const files = (only.length ? only : fs.readdirSync(__dirname).filter((f) => f.endsWith('.test.js')).sort())
    .map((f) => path.resolve(__dirname, f));
  const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

main().catch((e) => {
  console.error(`browser tests: ${e.stack || e}`);
  process.exit(1);
});
