'use strict';
// Prints the finals of a 16 kHz mono 16-bit WAV file as JSON lines, fed in 100 ms chunks as a
// client would send them, with the built-in pocketsphinx recognisers and the Silero VAD:
//   node example/transcribe.js FILE.wav
const fs = require('node:fs');
const quern = require('..');

// The 16-bit samples of a PCM WAV file (its "data" chunk).
function readWav16(file) {
  const bytes = fs.readFileSync(file);
  let at = 12;
  while (at + 8 <= bytes.length && bytes.toString('ascii', at, at + 4) !== 'data') {
    at += 8 + bytes.readUInt32LE(at + 4);
  }
  if (at + 8 > bytes.length) throw new Error(`${file}: no WAV data chunk`);
  const data = bytes.subarray(at + 8, at + 8 + bytes.readUInt32LE(at + 4));
  return new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
}

async function main(file) {
  quern.setLogLevel('error');
  quern.providePocketsphinx();
  const stream = new quern.Stream({ vad: { useModel: true } });
  stream.on('final', (f) => {
    const { text, reason, start, end, words } = f;
    console.log(JSON.stringify({ type: 'final', text, reason, start, end, words: words.length }));
  });
  await stream.load();
  const samples = readWav16(file);
  for (let at = 0; at < samples.length; at += 1600) {
    stream.feed(samples.subarray(at, at + 1600));
    await new Promise((resolve) => setImmediate(resolve)); // the next message's turn
  }
  await stream.finish();
}

module.exports = { readWav16 };
if (require.main === module) {
  main(process.argv[2]).catch((error) => {
    console.error(`transcribe: ${error.message}`);
    process.exit(1);
  });
}
