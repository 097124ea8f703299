// Takes the picture of the page in docs/web.md: headless Chromium reporting
// on two samples, one that ends inside its image data.
//
//   node tests/web/screenshot.js PAGE_DIR OUT.png SAMPLE...
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { findChromium, launch, serve } = require('./browser.js');
const { openPage, report } = require('./page.js');

async function main() {
  const [pageDir, out, ...samples] = process.argv.slice(2);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vem-web-shot-'));
  const server = await serve(pageDir);
  const browser = launch(findChromium(), scratch);
  try {
    const page = await openPage(browser, `${server.origin}/index.html`, scratch);
    await browser.send('Emulation.setDeviceMetricsOverride',
                       { width: 900, height: 760, deviceScaleFactor: 1, mobile: false }, page.sessionId);
    await report(page, samples.map((s) => path.resolve(s)));
    const shot = await browser.send('Page.captureScreenshot',
                                    { format: 'png', captureBeyondViewport: true }, page.sessionId);
    fs.writeFileSync(out, Buffer.from(shot.data, 'base64'));
  } finally {
    await browser.close();
    await server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.stack);
  process.exit(1);
});
