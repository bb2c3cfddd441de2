'use strict';
// The package's example WebSocket server as a client meets it: the sample's first sentence as
// 16-bit messages, then "end"; partials and the sentence's final arrive, then a normal close.
// A server that exits early, or never says where it listens, fails the test (a watchdog keeps the
// process alive until the verdict).
//   node server_test.js PACKAGE_DIR SAMPLE.wav
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const [packageDir, samplePath] = process.argv.slice(2);
const WebSocket = require(path.join(__dirname, '../../bindings/node/node_modules/ws'));
const { readWav16 } = require(path.join(packageDir, 'example', 'transcribe.js'));

const server = spawn(process.execPath, [path.join(packageDir, 'example', 'server.js'), '0'], {
  stdio: ['ignore', 'ignore', 'pipe'],
  env: { ...process.env, NODE_PATH: path.join(__dirname, '../../bindings/node/node_modules') },
});
let said = ''; // the server's standard error, for the verdict
const done = (code, message) => {
  if (message) console.error(message);
  server.kill();
  process.exit(code);
};
const fail = (why) => done(1, `server_test: ${why}\n--- the server said:\n${said}`);
setTimeout(() => fail('no verdict within 60 s'), 60000);
server.on('error', (error) => fail(`the server did not start: ${error.message}`));
server.on('close', (code, signal) => fail(`the server exited (${signal || `code ${code}`})`));

let talking = false;
server.stderr.on('data', (chunk) => {
  said += chunk;
  const m = /ws:\/\/127\.0\.0\.1:(\d+)\//.exec(said);
  if (m && !talking) {
    talking = true;
    talk(Number(m[1]));
  }
});

function talk(port) {
  const samples = readWav16(samplePath).subarray(0, 16000 * 4.6); // the first sentence
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  const got = [];
  ws.on('open', () => {
    for (let at = 0; at < samples.length; at += 1600) {
      const chunk = samples.subarray(at, at + 1600);
      ws.send(Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength));
    }
    ws.send('end');
  });
  ws.on('message', (message) => got.push(JSON.parse(message)));
  ws.on('error', (error) => fail(`the connection failed: ${error.message}`));
  ws.on('close', (code) => {
    try {
      assert.equal(code, 1000);
      const finals = got.filter((m) => m.type === 'final');
      assert.equal(finals.length, 1, JSON.stringify(got.filter((m) => m.type !== 'partial')));
      assert.match(finals[0].text, /^Hello .+\.$/);
      assert.ok(got.some((m) => m.type === 'partial' && m.text !== ''));
      console.log('node server: the example server gave the sentence\'s partials and final');
      done(0);
    } catch (error) {
      fail(error.stack);
    }
  });
}
