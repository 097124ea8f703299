// The page in headless Chromium against the command line: the report and
// the saved copy of every sample and edge case equal vem's, at several block
// sizes and many files at once; files that cannot be read; memory on a
// large file no more than on a small one; no request beyond the page's own
// files.
//
//   node tests/web/web_test.js PAGE_DIR VEM SAMPLES_DIR
//
// PAGE_DIR is the built page (build-web/web/page), VEM the native vem.
// Prints one line a row, "ok - ..." or "not ok - ..." with what differed;
// the status is 1 if any row failed.
'use strict';

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { findChromium, launch, serve, killAll } = require('./browser.js');
const { openPage, evaluate, setFiles, report, saveCopy, closePage } = require('./page.js');
const { writeCases, writeSparse } = require('./cases.js');

const [pageDir, vem, samplesDir] = process.argv.slice(2).map((p) => path.resolve(p));
const pageFiles = ['index.html', 'vem.css', 'vem.js', 'worker.js', 'vem_core.js', 'vem_core.wasm'];
const MiB = 1024 * 1024;
let failures = 0;

function row(ok, what, detail = '') {
  console.log(`${ok ? 'ok' : 'not ok'} - ${what}${ok || !detail ? '' : `\n  ${detail.replace(/\n/g, '\n  ')}`}`);
  if (!ok) failures++;
}

// What vem FILE prints and its status, run where the file is so that the
// name it prints is the one the page has.
function nativeReport(file) {
  const r = spawnSync(vem, [path.basename(file)], { cwd: path.dirname(file) });
  return { report: r.stdout.toString('utf8'), status: r.status };
}

// The bytes vem FILE OUT writes, or null when it writes none.
function nativeCopy(file, scratch) {
  const out = path.join(scratch, 'native-copy');
  spawnSync(vem, [path.basename(file), out], { cwd: path.dirname(file) });
  if (!fs.existsSync(out)) return null;
  const bytes = fs.readFileSync(out);
  fs.rmSync(out);
  return bytes;
}

// What each input holds, to check that nothing wrote to it.
function fingerprint(file) {
  const st = fs.statSync(file);
  if (st.size > 64 * MiB) return `${st.size} ${st.mtimeMs}`;
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// Compares the page's results with vem's on files (paths, in order).
function compareReports(results, files) {
  const wrong = [];
  results.forEach((r, i) => {
    const want = nativeReport(files[i]);
    if (r.failure) wrong.push(`${files[i]}: the page failed: ${r.failure}`);
    else if (r.report !== want.report || r.status !== want.status) {
      wrong.push(`${files[i]}: page (status ${r.status}):\n${r.report}vem (status ${want.status}):\n${want.report}`);
    }
  });
  if (results.length !== files.length) wrong.push(`${results.length} results for ${files.length} files`);
  return wrong;
}

// The processes of the browser started as pid, itself included.
function processTree(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

// The peak resident memory of the browser's processes, in bytes: all of
// them summed, and the largest renderer's (the page's and its worker's).
function peakMemory(pid) {
  const peak = { total: 0, renderer: 0 };
  for (const p of processTree(pid)) {
    try {
      const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
      if (!m) continue;
      const bytes = Number(m[1]) * 1024;
      peak.total += bytes;
      if (fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer')) {
        peak.renderer = Math.max(peak.renderer, bytes);
      }
    } catch {}
  }
  return peak;
}

async function withBrowser(chromium, scratch, body) {
  const browser = launch(chromium, scratch);
  try {
    return await body(browser);
  } finally {
    await browser.close();
  }
}

function checkRequests(pages, server) {
  const allowed = new Set(pageFiles.map((f) => `${server.origin}/${f}`));
  const strays = [];
  for (const page of pages) {
    for (const url of page.requests) {
      if (!allowed.has(url.replace(/\?.*/, '')) && !url.startsWith(`blob:${server.origin}/`) && url !== 'data:,') strays.push(url);
    }
  }
  for (const p of server.requests) if (!pageFiles.includes(p.slice(1))) strays.push(`server: ${p}`);
  return strays;
}

async function main() {
  const chromium = findChromium();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vem-web-'));
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      killAll();
      fs.rmSync(scratch, { recursive: true, force: true });
      process.exit(1);
    });
  }
  const server = await serve(pageDir);
  const pages = [];
  try {
    const downloads = path.join(scratch, 'downloads');
    fs.mkdirSync(downloads);
    const casesDir = path.join(scratch, 'cases');
    const files = [
      ...fs.readdirSync(samplesDir).filter((f) => f.endsWith('.pcx')).sort().map((f) => path.join(samplesDir, f)),
      ...writeCases(casesDir).map((f) => path.join(casesDir, f)),
    ];
    const before = new Map(files.map((f) => [f, fingerprint(f)]));

    await withBrowser(chromium, scratch, async (browser) => {
      // Every file at once, in blocks of the page's own size.
      const page = await openPage(browser, `${server.origin}/index.html`, downloads);
      pages.push(page);
      const results = await report(page, files);
      const wrong = compareReports(results, files);
      row(wrong.length === 0, `${files.length} files chosen at once: each report and status as vem FILE's`, wrong.join('\n'));

      if (page.errors.length) row(false, 'no error on the page', page.errors.join('\n'));
      await closePage(page);

      // Each copy saved through its button, under a name typed in; ten a
      // tab, as many as the browser lets a page save.
      const badCopies = [];
      for (let first = 0; first < files.length; first += 10) {
        const chunk = files.slice(first, first + 10);
        const saving = await openPage(browser, `${server.origin}/index.html`, downloads);
        pages.push(saving);
        const offered = await report(saving, chunk);
        for (let i = 0; i < chunk.length; i++) {
          const want = nativeCopy(chunk[i], scratch);
          if (!offered[i].saves) {
            if (want !== null) badCopies.push(`${chunk[i]}: no copy offered, vem writes one`);
            continue;
          }
          const name = `saved ${first + i} ${path.basename(chunk[i])}`;
          const saved = await saveCopy(saving, i, name, downloads);
          if (saved.name !== name) badCopies.push(`${chunk[i]}: saved as ${saved.name}, not ${name}`);
          if (want === null) badCopies.push(`${chunk[i]}: a copy offered, vem writes none`);
          else if (!saved.bytes.equals(want)) {
            badCopies.push(`${chunk[i]}: the saved copy (${saved.bytes.length} bytes) differs from vem's (${want.length})`);
          }
        }
        await closePage(saving);
      }
      row(badCopies.length === 0, 'each saved copy, under the name typed, is vem FILE OUT\'s', badCopies.join('\n'));

      // Blocks that end everywhere: inside the header, between a run byte
      // and its value, inside every 64-byte chunk; and reads by slices after
      // the first bytes streamed.
      for (const query of ['block=1', 'block=7', 'block=64', 'block=4096', 'block=64&streamed=300']) {
        const small = await openPage(browser, `${server.origin}/index.html?${query}`, downloads);
        pages.push(small);
        const wrongSmall = compareReports(await report(small, files), files);
        row(wrongSmall.length === 0, `page?${query}: every report as vem FILE's`, wrongSmall.join('\n'));
        await closePage(small);
      }

      // Files chosen, then gone or changed before they are read.
      const held = await openPage(browser, `${server.origin}/index.html`, downloads);
      pages.push(held);
      const gone = path.join(scratch, 'gone.pcx');
      const changed = path.join(scratch, 'changed.pcx');
      fs.copyFileSync(files[0], gone);
      fs.copyFileSync(files[0], changed);
      await evaluate(held, `(() => { const i = document.createElement('input'); i.type = 'file';
        i.multiple = true; i.id = 'held'; document.body.append(i); })()`);
      await setFiles(held, '#held', [gone, changed]);
      fs.rmSync(gone);
      fs.appendFileSync(changed, 'more');
      fs.utimesSync(changed, new Date(2001, 0, 1), new Date(2001, 0, 1));
      const unread = await evaluate(held, `vem.addFiles(document.getElementById('held').files)
        .then((all) => all.map((r) => ({ status: r.status, report: r.report, saves: !!r.header })))`);
      const wantGone = nativeReport(gone);
      row(unread[0].report === wantGone.report && unread[0].status === wantGone.status && !unread[0].saves,
          'a file gone since it was chosen: vem\'s message for a missing file, status 0, no copy',
          `page: ${JSON.stringify(unread[0])}\nvem: ${JSON.stringify(wantGone)}`);
      row(unread[1].report === 'vem error : Cannot read changed.pcx\n' && unread[1].status === 0 && !unread[1].saves,
          'a file changed since it was chosen: "Cannot read", status 0, no copy', JSON.stringify(unread[1]));
      fs.rmSync(changed);
      await closePage(held);

      // Opened from the file system, where the browser starts no worker from
      // a file: the page's workers run from a Blob, and report and save as
      // served.
      const local = await openPage(browser, `file://${path.join(pageDir, 'index.html')}`, downloads);
      const localWrong = compareReports(await report(local, files), files);
      const first = files.find((f) => nativeCopy(f, scratch) !== null);
      const localCopy = await saveCopy(local, files.indexOf(first), 'local copy.pcx', downloads);
      if (!localCopy.bytes.equals(nativeCopy(first, scratch))) {
        localWrong.push(`${first}: the copy saved differs from vem's`);
      }
      row(localWrong.length === 0,
          'opened as a file: every report as vem FILE\'s, and a copy saved as vem FILE OUT\'s',
          localWrong.join('\n'));
      await closePage(local);
    });

    // Large files: counters past 2 GiB, and the memory the page takes for
    // a file of 3 GiB (1 GiB of it read) against one of 1 MiB, each in a
    // browser of its own.
    const big = path.join(scratch, 'counters.pcx');
    const small = path.join(scratch, 'small.pcx');
    writeSparse(big, 3 * 1024 * MiB + 5, -32768, -32768);
    writeSparse(small, MiB, -32768, -32768);
    before.set(big, fingerprint(big));
    before.set(small, fingerprint(small));
    const peaks = [];
    for (const file of [small, big]) {
      await withBrowser(chromium, scratch, async (browser) => {
        const page = await openPage(browser, `${server.origin}/index.html`, downloads);
        pages.push(page);
        const [r] = await report(page, [file]);
        const wrong = compareReports([r], [file]);
        row(wrong.length === 0, `${path.basename(file)} (${fs.statSync(file).size} bytes): the report as vem FILE's`, wrong.join('\n'));
        const copy = await evaluate(page, `vem.results[0].copy.size`);
        row(copy === Math.max(fs.statSync(file).size, 128), `${path.basename(file)}: the copy is as long as the file`, `${copy}`);
        peaks.push(peakMemory(browser.pid));
        await closePage(page);
      });
    }
    // The browser's own buffers for a file's streams grow a little with its
    // length (about 40 MiB over 1 GiB); holding the file would be 1 GiB more.
    const mib = (b) => (b / MiB).toFixed(1);
    const grown = (peaks[1].renderer - peaks[0].renderer) / MiB;
    row(grown < 64, `memory: the page's process at its peak with 1 GiB read of a 3 GiB file within 64 MiB of that with 1 MiB (${mib(peaks[0].renderer)} MiB, ${mib(peaks[1].renderer)} MiB; the browser's processes summed: ${mib(peaks[0].total)} MiB, ${mib(peaks[1].total)} MiB)`);

    const strays = checkRequests(pages, server);
    row(strays.length === 0, 'no request but the page\'s own files', strays.join('\n'));

    const changedInputs = [...before].filter(([f, fp]) => fingerprint(f) !== fp).map(([f]) => f);
    row(changedInputs.length === 0, 'every input unchanged', changedInputs.join('\n'));
  } finally {
    await server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then(() => process.exit(failures ? 1 : 0), (e) => {
  console.log(`not ok - the test itself failed: ${e.stack}`);
  process.exit(1);
});
