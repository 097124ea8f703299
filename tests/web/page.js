// One tab of the page under test: opened, watched (every request it and its
// worker make), driven (files set on its input, copies saved through its
// button) and read back.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Opens url in a new tab of browser; downloads go to downloads (a folder).
async function openPage(browser, url, downloads) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const page = { browser, sessionId, targetId, requests: [], errors: [], downloads: new Map() };
  const mine = (s) => s === sessionId || page.workerSessions.has(s);
  page.workerSessions = new Set();
  browser.on('Network.requestWillBeSent', (p, s) => { if (mine(s)) page.requests.push(p.request.url); });
  browser.on('Runtime.exceptionThrown', (p, s) => {
    if (mine(s)) page.errors.push(p.exceptionDetails.exception?.description || p.exceptionDetails.text);
  });
  browser.on('Target.attachedToTarget', async (p, s) => {
    if (s !== sessionId) return;
    page.workerSessions.add(p.sessionId);
    await browser.send('Network.enable', {}, p.sessionId);
    await browser.send('Runtime.enable', {}, p.sessionId);
    await browser.send('Runtime.runIfWaitingForDebugger', {}, p.sessionId);
  });
  // Downloads (Browser events, the one tab the test drives): each one's
  // suggested name and, once it has ended, its state.
  browser.on('Browser.downloadWillBegin', (p) => {
    const d = { name: p.suggestedFilename, state: null, finish: null };
    page.downloads.set(p.guid, d);
    if (page.nextDownload) page.nextDownload(p.guid);
    page.nextDownload = null;
  });
  browser.on('Browser.downloadProgress', (p) => {
    const d = page.downloads.get(p.guid);
    if (!d || (p.state !== 'completed' && p.state !== 'canceled')) return;
    d.state = p.state;
    if (d.finish) d.finish(p.state);
  });
  await browser.send('Browser.setDownloadBehavior',
                     { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  await browser.send('Network.enable', {}, sessionId);
  await browser.send('Runtime.enable', {}, sessionId);
  await browser.send('Page.enable', {}, sessionId);
  // The worker is held until its requests are watched too.
  await browser.send('Target.setAutoAttach',
                     { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, sessionId);
  const loaded = new Promise((resolve) => browser.on('Page.loadEventFired', (p, s) => {
    if (s === sessionId) resolve();
  }));
  await browser.send('Page.navigate', { url }, sessionId);
  await loaded;
  return page;
}

// The value of expression (awaited when a promise); throws what it throws.
// userGesture: as if the user had done it (the browser lets a page start one
// download on its own, not one a file).
async function evaluate(page, expression, userGesture = false) {
  const r = await page.browser.send('Runtime.evaluate',
                                    { expression, awaitPromise: true, returnByValue: true, userGesture },
                                    page.sessionId);
  if (r.exceptionDetails) {
    throw new Error(`${expression}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  }
  return r.result.value;
}

// Sets files (paths) on the input chosen by selector, as a user's choice.
async function setFiles(page, selector, files) {
  const { browser, sessionId } = page;
  const doc = await browser.send('DOM.getDocument', {}, sessionId);
  const { nodeId } = await browser.send('DOM.querySelector',
                                        { nodeId: doc.root.nodeId, selector }, sessionId);
  await browser.send('DOM.setFileInputFiles', { nodeId, files }, sessionId);
}

// Chooses files on the page's own input; resolves to their results (status,
// report, whether a copy can be saved) once the page has shown them all.
async function report(page, files) {
  const before = await evaluate(page, 'document.querySelectorAll("article").length');
  await setFiles(page, '#files', files);
  return evaluate(page, `vem.whenDone(${before + files.length}).then((all) =>
    all.slice(${before}).map((r) => ({ name: r.name, status: r.status, report: r.report,
                                       failure: r.failure, saves: !!r.header })))`);
}

// Saves the copy of the index-th file reported on through its form, under
// name typed into the name field; resolves to the saved bytes.
async function saveCopy(page, index, name, downloads) {
  const started = new Promise((resolve) => { page.nextDownload = resolve; });
  await evaluate(page, `(() => {
    const form = document.querySelector('article[data-id="${index}"] form');
    form.querySelector('input').value = ${JSON.stringify(name)};
    form.querySelector('button').click();
  })()`, true);
  const guid = await started;
  const d = page.downloads.get(guid);
  const state = d.state || await new Promise((resolve) => { d.finish = resolve; });
  if (state !== 'completed') throw new Error(`download of ${name}: ${state}`);
  const file = path.join(downloads, guid);
  const bytes = fs.readFileSync(file);
  fs.rmSync(file);
  return { name: d.name, bytes };
}

async function closePage(page) {
  await page.browser.send('Target.closeTarget', { targetId: page.targetId });
}

module.exports = { openPage, evaluate, setFiles, report, saveCopy, closePage };
