// The page: hands each chosen or dropped file to the worker, shows the
// report it gives back, exactly as vem FILE prints it, and saves the
// normalised copy, vem FILE OUT's bytes, under a name the user can change.
// The copy is the File's own bytes behind the new header: the browser reads
// them from the file as it saves, and the file is never held in memory.
'use strict';

const vem = (() => {
  const params = new URLSearchParams(location.search);
  // Bytes a read asks for; smaller ones (?block=N) only so that tests reach
  // every place where a block can end.
  const blockSize = Number(params.get('block')) || 1024 * 1024;
  // Bytes read from the File's stream before reads by slices (?streamed=N,
  // for the tests): the worker's own choice unless given.
  const streamed = params.has('streamed') ? Number(params.get('streamed')) : undefined;
  // The worker that runs the core and the one that reads the files for it,
  // with a channel between them. Served, both run worker.js; opened as a
  // file, where the browser starts no worker from a file, both run a Blob
  // of worker_source.js's text, which holds the core and its WebAssembly.
  function startWorkers(url) {
    const core = new Worker(url);
    const reader = new Worker(url, { name: 'reader' });
    const channel = new MessageChannel();
    reader.postMessage({ reader: channel.port2 }, [channel.port2]);
    core.postMessage({ reader: channel.port1 }, [channel.port1]);
    return core;
  }
  const started = location.protocol !== 'file:'
    ? Promise.resolve(startWorkers('worker.js'))
    : new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = 'worker_source.js';
      script.onload = () => resolve(startWorkers(URL.createObjectURL(
        new Blob([self.vemWorkerSource], { type: 'text/javascript' }))));
      script.onerror = () => reject(new Error('worker_source.js could not be loaded'));
      document.head.append(script);
    });
  const pending = new Map();
  const results = [];
  let nextId = 0;
  let running = 0;
  let finished = 0;
  const waiters = [];

  started.then((worker) => {
    worker.onmessage = (event) => {
      const done = pending.get(event.data.id);
      pending.delete(event.data.id);
      done(event.data);
    };
  });

  function copyName(name) {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? `${name.slice(0, dot)}-normalised${name.slice(dot)}` : `${name}-normalised`;
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function save(blob, name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    // The download has taken its own reference by now.
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  function show(file, result, article) {
    const status = article.querySelector('.status');
    if (result.failure) {
      status.textContent = `The page failed: ${result.failure}`;
      status.classList.add('failed');
      return;
    }
    status.textContent = result.status === 1
      ? 'Exit status 1: the run completed'
      : 'Exit status 0: the run failed';
    status.classList.add(result.status === 1 ? 'ok' : 'failed');
    article.querySelector('pre').textContent = result.report;
    if (!result.header) return;
    // The copy differs from the file in its header alone; a file shorter
    // than the header gets a header's worth, its missing bytes 0xFF.
    const parts = file.size > 128 ? [result.header, file.slice(128)] : [result.header];
    const copy = new Blob(parts, { type: 'application/octet-stream' });
    result.copy = copy;
    const form = element('form');
    const label = element('label', '', 'Normalised copy:');
    const name = element('input');
    name.type = 'text';
    name.value = copyName(file.name);
    name.setAttribute('aria-label', 'name of the normalised copy');
    label.htmlFor = name.id = `name-${article.dataset.id}`;
    const button = element('button', '', 'Save copy');
    button.type = 'submit';
    form.append(label, name, button);
    form.onsubmit = (event) => {
      event.preventDefault();
      save(copy, name.value || copyName(file.name));
    };
    article.append(form);
  }

  // Reports on each of files (a FileList or an array of File), in order;
  // resolves to their results once all are shown. With floor, each is only
  // read through, with no report: what reading alone takes (bench/web.sh).
  function addFiles(files, { floor = false } = {}) {
    const list = document.getElementById('results');
    return Promise.all(Array.from(files, (file) => {
      const id = nextId++;
      const article = element('article');
      article.dataset.id = String(id);
      article.append(element('h2', '', file.name), element('p', 'status', 'Reading…'),
                     element('pre'));
      list.append(article);
      running++;
      return new Promise((resolve) => {
        pending.set(id, resolve);
        started.then((worker) => worker.postMessage({ id, file, name: file.name, blockSize, streamed,
                                                      floor }),
                     (e) => resolve({ failure: String(e) }));
      }).then((result) => {
        result.name = file.name;
        results[id] = result;
        show(file, result, article);
        running--;
        finished++;
        for (const w of waiters.splice(0)) {
          if (finished >= w.count) w.resolve(results.slice(0, w.count));
          else waiters.push(w);
        }
        return result;
      });
    }));
  }

  const input = document.getElementById('files');
  input.addEventListener('change', () => {
    addFiles(input.files);
    input.value = '';
  });
  const drop = document.getElementById('drop');
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  document.addEventListener('dragleave', () => drop.classList.remove('over'));
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    addFiles(event.dataTransfer.files);
  });

  // Resolves once count files in all have been reported on, with their
  // results in the order they came.
  function whenDone(count) {
    if (finished >= count) return Promise.resolve(results.slice(0, count));
    return new Promise((resolve) => waiters.push({ count, resolve }));
  }

  return { addFiles, whenDone, results, get running() { return running; } };
})();
