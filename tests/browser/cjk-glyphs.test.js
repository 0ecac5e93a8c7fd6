// The Chinese page draws its characters from a CJK face, not missing-glyph
// boxes: Chromium reports, through the DevTools protocol, which installed
// font drew the glyphs of each element.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

// The families the page's font stack names for Chinese, as fontconfig reports them.
const CJK_FACE = /Noto Sans CJK|Noto Serif CJK|Source Han|WenQuanYi|PingFang|Hiragino|Microsoft YaHei/;

async function fontsFor(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts;
}

test('the Chinese page draws its text with a CJK face', { timeout: 60000 }, async () => {
  const server = await h.DevServer.start();
  const agent = await h.Agent.start({ server });
  const browser = await h.openBrowser({ languages: ['zh-CN'] });
  try {
    const page = browser.page;
    await page.goto(agent.url);
    await page.waitForSelector('#setup');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh');
    for (const selector of ['#setup h2', '#connect', 'header p']) {
      const text = await page.textContent(selector);
      const han = [...text].filter((c) => /\p{Script=Han}/u.test(c)).length;
      assert.ok(han > 0, `${selector} is in Chinese: ${text}`);
      const fonts = await fontsFor(page, selector);
      const cjk = fonts.filter((f) => CJK_FACE.test(f.familyName));
      const drawn = cjk.reduce((n, f) => n + f.glyphCount, 0);
      assert.ok(drawn >= han, `${selector}: ${han} Chinese characters, drawn by ${JSON.stringify(fonts)}`);
    }
    assert.deepEqual(browser.errors, [], 'errors in the page');
  } finally {
    await browser.close();
    await agent.stop();
    await server.stop();
  }
});
