// Headless Chromium, the one installed on the machine, driven through the
// DevTools protocol over a pipe (--remote-debugging-pipe: commands on its
// fd 3, answers on its fd 4), and a static server on loopback for the page.
// Node's own modules only.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

// The browser: $VEM_CHROMIUM, else chromium on PATH.
function findChromium() {
  if (process.env.VEM_CHROMIUM) return process.env.VEM_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {}
    }
  }
  return null;
}

const running = new Set();  // browsers started and not yet closed

// Ends every browser still running and removes its profile: for a test
// stopped by a signal.
function killAll() {
  for (const b of running) b.kill();
}

// Starts the browser with a profile of its own under scratch; resolves to
// { send(method, params, sessionId), on(method, handler), close(), pid }.
function launch(chromium, scratch) {
  const profile = fs.mkdtempSync(path.join(scratch, 'profile-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--disable-default-apps', '--disable-extensions', '--no-default-browser-check',
                // Shared memory in TMPDIR (the profile), not /dev/shm, which
                // containers keep small.
                '--disable-dev-shm-usage',
                '--user-data-dir=' + profile, '--remote-debugging-pipe', 'about:blank'];
  // Chromium refuses to run as root with its sandbox; an ordinary user keeps it.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  // Its settings, caches, crash reports and temporary files in the profile
  // too, not the home or /tmp.
  const env = { ...process.env, HOME: profile, XDG_CONFIG_HOME: path.join(profile, 'config'),
                XDG_CACHE_HOME: path.join(profile, 'cache'), TMPDIR: profile };
  const child = spawn(chromium, args, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const calls = new Map();
  const handlers = new Map();
  let buffered = '';
  fromBrowser.on('data', (chunk) => {
    buffered += chunk.toString('utf8');
    let end;
    while ((end = buffered.indexOf('\0')) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (message.id !== undefined) {
        const call = calls.get(message.id);
        calls.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const h of handlers.get(message.method) || []) h(message.params, message.sessionId);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const self = {
    kill() {
      child.kill('SIGKILL');
      fs.rmSync(profile, { recursive: true, force: true });
      running.delete(self);
    },
  };
  running.add(self);
  exited.then(() => {
    for (const call of calls.values()) call.reject(new Error(`chromium ended: ${stderr}`));
  });
  return {
    pid: child.pid,
    send(method, params = {}, sessionId) {
      const id = nextId++;
      const message = { id, method, params };
      if (sessionId) message.sessionId = sessionId;
      toBrowser.write(JSON.stringify(message) + '\0');
      return new Promise((resolve, reject) => calls.set(id, { resolve, reject, method }));
    },
    on(method, handler) {
      if (!handlers.has(method)) handlers.set(method, []);
      handlers.get(method).push(handler);
    },
    async close() {
      try {
        await this.send('Browser.close');
      } catch {}
      await exited;
      fs.rmSync(profile, { recursive: true, force: true });
      running.delete(self);
    },
  };
}

// Serves the files of dir (and nothing else) on 127.0.0.1; resolves to
// { origin, requests (the paths asked for), close() }.
function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
                  '.wasm': 'application/wasm', '.png': 'image/png' };
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    requests.push(url.pathname);
    const name = path.basename(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.join(dir, name);
    if (!url.pathname.endsWith('/' + name) && url.pathname !== '/' || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(name)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        origin: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
      });
    });
  });
}

module.exports = { findChromium, launch, serve, killAll };
