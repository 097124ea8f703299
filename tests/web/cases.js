// The files the page is tried on besides the samples: a table of edge cases
// of the header and the image data, made afresh in a scratch folder.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// A 128-byte header: an 8-bit, one-plane image unless fields say otherwise.
function header(fields = {}) {
  const f = { manufacturer: 10, version: 5, encoding: 1, bitsPerPixel: 8, xMin: 0, yMin: 0,
              xMax: 9, yMax: 9, hRes: 10, vRes: 10, planes: 1, bytesPerLine: 10, paletteType: 1,
              ...fields };
  const b = Buffer.alloc(128);
  b.writeInt8(f.manufacturer, 0);
  b.writeInt8(f.version, 1);
  b.writeInt8(f.encoding, 2);
  b.writeInt8(f.bitsPerPixel, 3);
  ['xMin', 'yMin', 'xMax', 'yMax', 'hRes', 'vRes'].forEach((k, i) => b.writeInt16LE(f[k], 4 + 2 * i));
  for (let i = 16; i < 64; i++) b[i] = (i * 37) & 0xff;  // a colour map to carry through
  b.writeInt8(f.planes, 65);
  b.writeInt16LE(f.bytesPerLine, 66);
  b.writeInt16LE(f.paletteType, 68);
  for (let i = 70; i < 128; i++) b[i] = 0xff - i;        // and a filler
  return b;
}

const palette = Buffer.concat([Buffer.from([0x0c]), Buffer.from(Array.from({ length: 768 }, (_, i) => (i * 7) & 0xff))]);

// Packets standing for more than pixels pixels: runs and literals of every
// kind, value bytes of 0xC0 and above included, from a fixed seed.
function packets(pixels, seed) {
  let x = seed;
  const next = () => (x = (x * 1103515245 + 12345) >>> 0) >>> 16;
  const out = [];
  let counted = 0;
  while (counted <= pixels) {
    const r = next() % 4;
    if (r === 0) {
      out.push(next() % 0xc0);
      counted += 1;
    } else {
      const n = next() % 64;
      out.push(0xc0 + n, next() & 0xff);
      counted += n;
    }
  }
  return Buffer.from(out);
}

// name -> bytes.
function edgeCases() {
  return {
    'empty.pcx': Buffer.alloc(0),
    'short-header.pcx': header().subarray(0, 50),
    'header-only.pcx': header(),
    'exact-fit.pcx': Buffer.concat([
      header({ xMin: 2, yMin: 3, xMax: 5, yMax: 4, hRes: 4, vRes: 2 }),
      Buffer.from([0xc4, 0x07, 0x05, 0xc0, 0x09, 0xc3, 0x01]), palette]),
    'offset-window.pcx': Buffer.concat([
      header({ xMin: 10, yMin: 20, xMax: 329, yMax: 219, hRes: 300, vRes: 300 }),
      packets(64000, 7), palette]),
    'negative-window.pcx': Buffer.concat([header({ xMin: -5, yMin: -1, xMax: 32767 }), packets(50, 3)]),
    'ends-inside.pcx': Buffer.concat([header(), Buffer.from([1, 2, 3, 0xc5, 4])]),
    'ends-inside-run.pcx': Buffer.concat([header(), Buffer.from([1, 2, 0xc9])]),
    'negative-size.pcx': Buffer.concat([header({ hRes: -1, vRes: 200 }), packets(300, 5)]),
    'zero-size.pcx': Buffer.concat([header({ hRes: 0, vRes: 0 }),
                                    Buffer.from([0xc0, 0x00, 0xc0, 0xff, 0xc5, 0x00, 0xff, 0xff])]),
    'runs-across-blocks.pcx': Buffer.concat([header({ xMax: 199, yMax: 199, hRes: 200, vRes: 200 }),
                                             packets(40000, 11), palette]),
    'nothing after.pcx': Buffer.concat([header({ hRes: 2, vRes: 4 }), Buffer.from([0xc5, 0, 0xc5, 0])]),
    'café ends inside.pcx': Buffer.concat([header({ hRes: 300, vRes: 300 }), packets(100, 9)]),
  };
}

function writeCases(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const cases = edgeCases();
  for (const [name, bytes] of Object.entries(cases)) fs.writeFileSync(path.join(dir, name), bytes);
  return Object.keys(cases);
}

// A file of size bytes (sparse: the header, then zeros, each a literal) whose
// header's resolution words are hRes and vRes.
function writeSparse(file, size, hRes, vRes) {
  fs.writeFileSync(file, header({ hRes, vRes }));
  fs.truncateSync(file, size);
}

module.exports = { writeCases, writeSparse, header };
