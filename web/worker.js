// The page's worker: runs vem's core on each File it is sent, one after the
// other, off the page's thread. The File is read ahead in segments, a few at
// once (one stream at a time reads at about a third of the speed), each into
// a buffer of a ring used again and again: no more than the ring (16 MiB)
// of a file is ever in memory here, however large it is. The core takes its
// blocks from the ring in order.
//
// Past 2 GiB a File's stream can stall in Chromium (a stream of a slice
// starting there never delivers), so those segments are read as slices.
'use strict';

const kSegmentSize = 4 * 1024 * 1024;
const kSegmentsAhead = 4;
const kStreamedBytes = 2 ** 31;

let file = null;
let offset = 0;    // where the next read of the core starts
let streamed = 0;  // segments that start before this are streamed
let ring = [];     // segments in the order the core takes them
let nextStart = 0; // where the next segment to read ahead starts
let spare = [];    // buffers of segments done with

// The reading itself is done by a second worker, this same script started
// by the page under the name "reader", with a port to this one: a stream
// delivers its bytes only while the thread that reads it is free, and this
// one is scanning. Buffers go there and back transferred, never copied.
function readSegments(port, message) {
  const { start, end, streamed } = message;
  let buffer = message.buffer;
  (async () => {
    if (start >= streamed) {
      buffer = await message.file.slice(start, end).arrayBuffer();
      return buffer.byteLength;
    }
    const reader = message.file.slice(start, end).stream().getReader({ mode: 'byob' });
    let filled = 0;
    try {
      while (filled < end - start) {
        const got = await reader.read(new Uint8Array(buffer, filled, end - start - filled));
        if (got.value) buffer = got.value.buffer;
        if (got.done) break;
        filled += got.value.byteLength;
      }
    } finally {
      reader.releaseLock();
    }
    return filled;
  })().then((filled) => port.postMessage({ id: message.id, buffer, filled }, [buffer]),
            (e) => port.postMessage({ id: message.id, error: e.name || String(e) }));
}

let reader = null;        // the port to the reader
const reads = new Map();  // the reader's answers awaited, by id
let nextRead = 0;

function takeReader(port) {
  reader = port;
  reader.onmessage = (event) => {
    const { id, buffer, filled, error } = event.data;
    const read = reads.get(id);
    reads.delete(id);
    if (error !== undefined) read.reject({ name: error });
    else read.resolve(new Uint8Array(buffer, 0, filled));
  };
}

// Reads the File's bytes from start, as many as a segment holds, into
// buffer (or a new one past streamed); resolves to the bytes.
function readSegment(start, buffer) {
  const end = Math.min(file.size, start + kSegmentSize);
  return new Promise((resolve, reject) => {
    const id = nextRead++;
    reads.set(id, { resolve, reject });
    reader.postMessage({ id, file, start, end, streamed, buffer }, [buffer]);
  });
}

function readAhead() {
  while (ring.length < kSegmentsAhead && nextStart < file.size) {
    const buffer = spare.pop() ?? new ArrayBuffer(kSegmentSize);
    const segment = { start: nextStart, taken: 0, bytes: null, error: null };
    segment.ready = readSegment(nextStart, buffer).then((bytes) => { segment.bytes = bytes; },
                                                        (e) => { segment.error = e; });
    ring.push(segment);
    nextStart += kSegmentSize;
  }
}

// The next bytes of the File from offset, at most size of them; null at its
// end. Throws what the browser throws.
async function nextBytes(size) {
  // A File gone before it was first read says it is empty; reading all of
  // it, nothing, finds out.
  if (file.size === 0) await file.arrayBuffer();
  readAhead();
  if (ring.length === 0) return null;
  const segment = ring[0];
  await segment.ready;
  if (segment.error) throw segment.error;
  const bytes = segment.bytes.subarray(segment.taken, segment.taken + size);
  segment.taken += bytes.byteLength;
  if (segment.taken === segment.bytes.byteLength) {
    ring.shift();
    if (segment.bytes.buffer.byteLength === kSegmentSize) segment.recycle = segment.bytes.buffer;
  }
  if (bytes.byteLength === 0) return null;  // the File ended before its size
  return { bytes, segment };
}

let core = null;  // the instance, once ready

async function report(message) {
  const { name, blockSize } = message;
  file = message.file;
  offset = 0;
  // Fewer (?streamed=N) only so that tests reach the reads by slices.
  streamed = message.streamed ?? kStreamedBytes;
  ring = [];
  nextStart = 0;
  try {
    if (message.floor) {
      // Reading alone, no scan: the floor of the page's time.
      for (let got; (got = await nextBytes(blockSize)) !== null;) {
        if (got.segment.recycle) spare.push(got.segment.recycle);
      }
      return { id: message.id, status: 1, report: '', header: null };
    }
    const status = await core.ccall('vemRun', 'number', ['string', 'number'], [name, blockSize],
                                    { async: true });
    const text = new TextDecoder().decode(
      core.HEAPU8.slice(core._vemReport(), core._vemReport() + core._vemReportSize()));
    const at = core._vemCopyHeader();
    const header = at === 0 ? null : core.HEAPU8.slice(at, at + 128);
    return { id: message.id, status, report: text, header };
  } finally {
    // Segments still being read ahead are left to end on their own, and
    // their buffers with them.
    ring = [];
    file = null;
  }
}

function startCore() {
  // Started from a Blob (a page opened as a file), the core is in the same
  // script, its WebAssembly with it.
  if (typeof createVemCore === 'undefined') importScripts('vem_core.js');
  const ready = createVemCore({
    wasmBinary: self.vemWasm,
    // The core's reads: the bytes copied to [ptr, ptr + size), 0 at the end of
    // the File, -1 when it is gone (a File chosen, then deleted or moved), -2
    // when it cannot be read (changed since it was chosen, no permission).
    async vemRead(ptr, size) {
      let got;
      try {
        got = await nextBytes(size);
      } catch (e) {
        return e.name === 'NotFoundError' ? -1 : -2;
      }
      if (got === null) return 0;
      core.HEAPU8.set(got.bytes, ptr);
      offset += got.bytes.byteLength;
      if (got.segment.recycle) spare.push(got.segment.recycle);
      return got.bytes.byteLength;
    },
    vemBytesLeft() {
      return file.size - offset;
    },
    print() {},
    printErr() {},
  }).then((instance) => {
    core = instance;
  });

  // Files are reported on in the order they came, each once the core is
  // ready and the one before it is done.
  let queue = ready;
  self.onmessage = (event) => {
    if (event.data.reader) return takeReader(event.data.reader);
    queue = queue.then(() => report(event.data)).then(
      (reply) => self.postMessage(reply),
      (e) => self.postMessage({ id: event.data.id, failure: String(e) }));
  };
}

if (self.name === 'reader') {
  self.onmessage = (event) => {
    const port = event.data.reader;
    port.onmessage = (e) => readSegments(port, e.data);
  };
} else {
  startCore();
}
