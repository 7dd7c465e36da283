// Judges a screenshot of the screen (xwd -root) for the demo page, and writes it as a PNG.
//   node screenshot.mjs <shot.xwd> <shot.png>
// Ends with status 0 when the screen shows the demo page as it is drawn: its near-black
// background (#050505) under much of the screen, the gold (#e2c27a) of its mark and buttons,
// and its light text (#f4f4f5); else with status 1 and a line of what it holds instead, such as
// a black or blank window. The PNG is written either way, for a person to look at.
import fs from 'node:fs';
import zlib from 'node:zlib';

const [xwdFile, pngFile] = process.argv.slice(2);

// The X Window Dump format: a header of 25 big-endian 32-bit fields and the window's name, the
// colour map (12 bytes an entry), then the rows of pixels.
function readXwd(data) {
  const field = (i) => data.readUInt32BE(i * 4);
  const [headerSize, , , , width, height, , byteOrder, , , , bitsPerPixel, bytesPerLine] =
    Array.from({ length: 13 }, (_, i) => field(i));
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  const colours = field(19);
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) {
    throw new Error(`${bitsPerPixel} bits per pixel: only true colour screens are read`);
  }
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const start = headerSize + colours * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * (bitsPerPixel / 8);
      const pixel = bitsPerPixel === 32
        ? (byteOrder === 0 ? data.readUInt32LE(at) : data.readUInt32BE(at))
        : (byteOrder === 0 ? data.readUIntLE(at, 3) : data.readUIntBE(at, 3));
      const o = (y * width + x) * 3;
      rgb[o] = (pixel & redMask) >>> shift(redMask);
      rgb[o + 1] = (pixel & greenMask) >>> shift(greenMask);
      rgb[o + 2] = (pixel & blueMask) >>> shift(blueMask);
    }
  }
  return { width, height, rgb };
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function writePng({ width, height, rgb }, file) {
  const chunk = (type, body) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(body.length);
    const typed = Buffer.concat([Buffer.from(type), body]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(typed));
    return Buffer.concat([length, typed, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8 bits a channel, RGB
  const rows = Buffer.alloc(height * (width * 3 + 1));
  for (let y = 0; y < height; y++) {
    rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
  ]));
}

const image = readXwd(fs.readFileSync(xwdFile));
writePng(image, pngFile);

const counts = { background: 0, gold: 0, text: 0, black: 0 };
const { rgb } = image;
for (let o = 0; o < rgb.length; o += 3) {
  const [r, g, b] = [rgb[o], rgb[o + 1], rgb[o + 2]];
  if (r === 0 && g === 0 && b === 0) counts.black++;
  // #050505, with the faint gold glow at the top of the page.
  else if (r >= 3 && r <= 24 && g >= 3 && g <= 20 && b >= 3 && b <= 16) counts.background++;
  else if (Math.abs(r - 0xe2) <= 24 && Math.abs(g - 0xc2) <= 24 && Math.abs(b - 0x7a) <= 30 && r > g && g > b) counts.gold++;
  else if (r >= 225 && g >= 225 && b >= 225) counts.text++;
}
const pixels = rgb.length / 3;
const share = (n) => `${((100 * n) / pixels).toFixed(1)}%`;
const summary = `background ${share(counts.background)}, gold ${counts.gold} px, light text ` +
  `${counts.text} px, pure black ${share(counts.black)} of ${image.width}x${image.height}`;
// The page's background fills the window (at least a fifth of the screen), its mark and buttons
// are gold, and its heading and values are light text.
if (counts.background >= pixels / 5 && counts.gold >= 100 && counts.text >= 150) {
  console.log(`the demo page: ${summary}`);
} else {
  console.log(`not the demo page: ${summary}`);
  process.exit(1);
}
