// The page's worker: runs vem's core on each File it is sent, one after the
// other, off the page's thread. The core reads the File in blocks through
// File.slice() and FileReaderSync, so no more than a block of it is ever in
// memory here.
'use strict';

importScripts('vem_core.js');

const reader = new FileReaderSync();
let file = null;
let offset = 0;

const core = createVemCore({
  // The core's reads: the bytes copied to [ptr, ptr + size), 0 at the end of
  // the File, -1 when it is gone (a File chosen, then deleted or moved), -2
  // when it cannot be read (changed since it was chosen, no permission).
  vemRead(ptr, size) {
    const end = Math.min(file.size, offset + size);
    if (offset >= end && offset > 0) return 0;
    let bytes;
    try {
      bytes = reader.readAsArrayBuffer(file.slice(offset, end));
    } catch (e) {
      return e.name === 'NotFoundError' ? -1 : -2;
    }
    instance.HEAPU8.set(new Uint8Array(bytes), ptr);
    offset += bytes.byteLength;
    return bytes.byteLength;
  },
  vemBytesLeft() {
    return file.size - offset;
  },
  print() {},
  printErr() {},
});
let instance = null;

// Messages are handled in order: each waits for the core and for the one
// before it.
let queue = core.then((ready) => {
  instance = ready;
});

function report(message) {
  file = message.file;
  offset = 0;
  const name = message.name;
  const nameSize = instance.lengthBytesUTF8(name) + 1;
  const namePtr = instance._malloc(nameSize);
  instance.stringToUTF8(name, namePtr, nameSize);
  const status = instance._vemRun(namePtr, message.blockSize);
  instance._free(namePtr);
  const text = new TextDecoder().decode(
    instance.HEAPU8.slice(instance._vemReport(), instance._vemReport() + instance._vemReportSize()));
  const headerPtr = instance._vemCopyHeader();
  const header = headerPtr === 0 ? null : instance.HEAPU8.slice(headerPtr, headerPtr + 128);
  file = null;
  return { id: message.id, status, report: text, header };
}

self.onmessage = (event) => {
  queue = queue.then(() => {
    let reply;
    try {
      reply = report(event.data);
    } catch (e) {
      reply = { id: event.data.id, failure: String(e) };
    }
    self.postMessage(reply);
  });
};
