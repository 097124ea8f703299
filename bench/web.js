// Times the page's report on files in headless Chromium against the native
// vem's, side by side: the best of runs runs each, the file in the page
// cache. The page's time is from handing the file to the page to its report
// shown (the worker's reads and scan, and the message each way); its floor is
// the same page reading the file through with no scan. PORTABLE is a vem
// built with the portable scan alone, the one the page has.
//
//   node bench/web.js PAGE_DIR RUNS VEM PORTABLE FILE...
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { findChromium, launch, serve, killAll } = require('../tests/web/browser.js');
const { openPage, evaluate, setFiles, closePage } = require('../tests/web/page.js');

async function main() {
  const [pageDir, runsText, vemPath, portablePath, ...files] = process.argv.slice(2);
  const natives = [path.resolve(vemPath), path.resolve(portablePath)];
  const runs = Number(runsText);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vem-web-bench-'));
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      killAll();
      fs.rmSync(scratch, { recursive: true, force: true });
      process.exit(1);
    });
  }
  const server = await serve(pageDir);
  const browser = launch(findChromium(), scratch);
  try {
    // The page's time for the file on its input, and its report.
    const time = (page, floor) => evaluate(page, `(async () => {
      const t = performance.now();
      const [r] = await vem.addFiles(document.getElementById('bench').files, { floor: ${floor} });
      return { ms: performance.now() - t, report: r.report };
    })()`);
    console.log('file\tbytes\tvem s\tportable s\tpage s\tfloor s\tpage/vem\tfloor/vem\t' +
                'page/portable\treports equal');
    for (const file of files) {
      // A tab a file: after some gigabytes read in one tab, Chromium's
      // streams of a file can stall.
      const page = await openPage(browser, `${server.origin}/index.html`, scratch);
      await evaluate(page, `(() => { const i = document.createElement('input'); i.type = 'file';
        i.id = 'bench'; document.body.append(i); })()`);
      await setFiles(page, '#bench', [path.resolve(file)]);
      let page_s = Infinity;
      let floor_s = Infinity;
      const native_s = natives.map(() => Infinity);
      let same = true;
      for (let i = 0; i < runs; i++) {
        let r;
        natives.forEach((vem, k) => {
          const t = process.hrtime.bigint();
          r = spawnSync(vem, [path.basename(file)], { cwd: path.dirname(path.resolve(file)) });
          native_s[k] = Math.min(native_s[k], Number(process.hrtime.bigint() - t) / 1e9);
        });
        const got = await time(page, false);
        page_s = Math.min(page_s, got.ms / 1000);
        floor_s = Math.min(floor_s, (await time(page, true)).ms / 1000);
        same = same && got.report === r.stdout.toString('utf8');
      }
      console.log(`${path.basename(file)}\t${fs.statSync(file).size}\t${native_s[0].toFixed(3)}\t` +
                  `${native_s[1].toFixed(3)}\t${page_s.toFixed(3)}\t${floor_s.toFixed(3)}\t` +
                  `${(page_s / native_s[0]).toFixed(2)}\t${(floor_s / native_s[0]).toFixed(2)}\t` +
                  `${(page_s / native_s[1]).toFixed(2)}\t${same ? 'yes' : 'NO'}`);
      await closePage(page);
    }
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
