// The page's worker: runs vem's core on each File it is sent, one after the
// other, off the page's thread. The core reads the File in blocks from its
// stream, into one buffer used again and again, so that no more than a
// block of the file is ever in memory here, however large it is.
//
// Past 2 GiB a File's stream can stall in Chromium (a stream of a slice
// starting there never delivers), so those bytes are read slice by slice.
'use strict';

importScripts('vem_core.js');

const kStreamedBytes = 2 ** 31;

let file = null;
let offset = 0;     // where the next read starts
let streamed = 0;   // the bytes before this are read from the stream
let reader = null;  // the stream of the File's first streamed bytes
let buffer = null;  // what the stream fills, handed back by each read

// The next bytes of the File from offset, at most size of them; null at its
// end. Throws what the browser throws.
async function nextBytes(size) {
  // A File gone before it was first read says it is empty; reading all of
  // it, nothing, finds out.
  if (file.size === 0) await file.arrayBuffer();
  if (offset < streamed) {
    if (reader === null) {
      reader = file.slice(0, Math.min(file.size, streamed)).stream().getReader({ mode: 'byob' });
    }
    if (buffer === null || buffer.byteLength < size) buffer = new ArrayBuffer(size);
    const got = await reader.read(new Uint8Array(buffer, 0, size));
    if (got.value) buffer = got.value.buffer;
    if (!got.done) return got.value;
    reader = null;
    streamed = offset;  // the stream ended here: the rest, if any, by slices
  }
  if (offset >= file.size) return null;
  return new Uint8Array(await file.slice(offset, offset + size).arrayBuffer());
}

let core = null;  // the instance, once ready
const ready = createVemCore({
  // The core's reads: the bytes copied to [ptr, ptr + size), 0 at the end of
  // the File, -1 when it is gone (a File chosen, then deleted or moved), -2
  // when it cannot be read (changed since it was chosen, no permission).
  async vemRead(ptr, size) {
    let bytes;
    try {
      bytes = await nextBytes(size);
    } catch (e) {
      return e.name === 'NotFoundError' ? -1 : -2;
    }
    if (bytes === null) return 0;
    core.HEAPU8.set(bytes, ptr);
    offset += bytes.byteLength;
    return bytes.byteLength;
  },
  vemBytesLeft() {
    return file.size - offset;
  },
  print() {},
  printErr() {},
}).then((instance) => {
  core = instance;
});

async function report(message) {
  const { name, blockSize } = message;
  file = message.file;
  offset = 0;
  // Fewer (?streamed=N) only so that tests reach the reads by slices.
  streamed = message.streamed ?? kStreamedBytes;
  reader = null;
  try {
    const status = await core.ccall('vemRun', 'number', ['string', 'number'], [name, blockSize],
                                    { async: true });
    const text = new TextDecoder().decode(
      core.HEAPU8.slice(core._vemReport(), core._vemReport() + core._vemReportSize()));
    const at = core._vemCopyHeader();
    const header = at === 0 ? null : core.HEAPU8.slice(at, at + 128);
    return { id: message.id, status, report: text, header };
  } finally {
    if (reader !== null) reader.cancel().catch(() => {});
    reader = null;
    file = null;
  }
}

// Files are reported on in the order they came, each once the core is
// ready and the one before it is done.
let queue = ready;
self.onmessage = (event) => {
  queue = queue.then(() => report(event.data)).then(
    (reply) => self.postMessage(reply),
    (e) => self.postMessage({ id: event.data.id, failure: String(e) }));
};
