'use strict';
// The Node.js package over the bundled sample, with the real recognisers:
//   node stream_test.js PACKAGE_DIR QUERN SAMPLE.wav
// - its finals equal those of `quern session` on the same audio (text, span to quern's 10 ms, reason, word count);
// - the event loop keeps running while the offline passes run: a 10 ms timer never waits as long
//   as the shortest offline pass took (it would wait at least that if one ran on the loop);
// - misuse answers with errors that say what was wrong; lifetimes hold (below).
// Run with --expose-gc.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const [packageDir, quernBin, samplePath] = process.argv.slice(2);
const quern = require(packageDir);
const { readWav16 } = require(path.join(packageDir, 'example', 'transcribe.js'));

function sessionFinals() {
  const out = execFileSync(quernBin, ['session', '--engines', 'pocketsphinx', samplePath],
                           { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  return out.split('\n').filter(Boolean).map(JSON.parse).filter((l) => l.type === 'final');
}

function misuse() {
  assert.throws(() => new quern.Stream({ sampleRate: 'fast' }), TypeError);
  assert.throws(() => new quern.Stream({ endpoint: 1, silenceTimeout: -1 }), { code: 'argument' });
  const s = new quern.Stream({});
  assert.throws(() => s.feed([0.1, 0.2]), TypeError);
  assert.throws(() => s.feed(new Float64Array(4)), TypeError);
  s.close();
  assert.throws(() => s.feed(new Float32Array(160)), { code: 'handle' });
  assert.throws(() => new quern.Stream({ maxWaitingSeconds: 0 }), { code: 'argument' });
}

// More than may wait behind a final being made is refused whole, with the figures; the same
// chunk goes in once the final is made.
async function full(samples) {
  const small = new quern.Stream({ vad: { useModel: true }, maxWaitingSeconds: 0.1 });
  let at = 0;
  while (!small.feed(samples.subarray(at, at + 1600)).finalDue) at += 1600;
  const chunk = samples.subarray(at + 1600, at + 3201);
  const waiting = small.waiting;
  assert.throws(() => small.feed(chunk),
                { code: 'full', message: /max_waiting_seconds \(1600, 0\.10 s\)/ });
  assert.equal(small.waiting, waiting);
  await new Promise((resolve) => small.once('final', resolve));
  small.feed(chunk);
  await small.finish();
  small.close();
}

// Lifetimes: a listener that throws loses nothing, close() during an offline pass ends the
// events and settles finish(), a stream dropped without close() is collected, and one nobody
// references while its offline passes run still delivers its finals and settles finish().
async function lifetimes(samples) {
  const thrown = [];
  const onUncaught = (error) => thrown.push(error);
  process.on('uncaughtException', onUncaught);
  const s = new quern.Stream({ vad: { useModel: true } });
  const got = [];
  s.on('final', (f) => {
    got.push(f);
    if (got.length === 1) throw new Error('a listener that throws');
  });
  for (let at = 0; at < samples.length; at += 1600) s.feed(samples.subarray(at, at + 1600));
  await s.finish();
  process.off('uncaughtException', onUncaught);
  assert.deepEqual(got.map((f) => f.segment), [0, 1, 2]);
  assert.equal(thrown.length, 1);

  const c = new quern.Stream({ vad: { useModel: true } });
  let after = 0;
  c.on('final', () => { after += 1; });
  for (let at = 0; at < 16000 * 5; at += 1600) c.feed(samples.subarray(at, at + 1600));
  const finishing = c.finish();
  assert.ok(c._native.busy(), 'the first sentence\'s pass runs');
  c.close();
  await finishing;
  await new Promise((resolve) => setTimeout(resolve, 2000)); // the pass ends meanwhile
  assert.equal(after, 0);

  let collected = false;
  const registry = new FinalizationRegistry(() => { collected = true; });
  (() => {
    const dropped = new quern.Stream({});
    dropped.feed(new Float32Array(1600));
    registry.register(dropped, 'dropped');
  })();
  for (let i = 0; i < 50 && !collected; i += 1) {
    global.gc();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.ok(collected, 'a dropped stream is collected');

  // As in `async function main() { ...; await s.finish(); }`: nothing but its jobs holds the
  // stream during its last offline passes, and full collections run meanwhile.
  const late = [];
  const unreferenced = (() => {
    const u = new quern.Stream({ vad: { useModel: true } });
    u.on('final', (f) => late.push(f.segment));
    for (let at = 0; at < samples.length; at += 1600) u.feed(samples.subarray(at, at + 1600));
    return u.finish();
  })();
  global.gc();
  const collector = setInterval(() => global.gc(), 50);
  const watchdog = setTimeout(() => {
    console.error(`node: finish() of an unreferenced stream never settled (finals ${late})`);
    process.exit(1);
  }, 30000);
  await unreferenced;
  clearInterval(collector);
  clearTimeout(watchdog);
  assert.deepEqual(late, [0, 1, 2]);
}

async function main() {
  quern.setLogLevel('error');
  quern.providePocketsphinx();
  misuse();

  const stream = new quern.Stream({ vad: { useModel: true } });
  const finals = [];
  stream.on('final', (f) => finals.push(f));
  const samples = readWav16(samplePath);
  await stream.load();

  // The engines' first decoder is made by the first chunk, on the loop; then a timer beside the
  // feeding, as a server's other work.
  stream.feed(samples.subarray(0, 1600));
  let last = performance.now();
  let longest = 0;
  let ticksWhileBusy = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (stream._native.busy()) ticksWhileBusy += 1;
  }, 10);

  // 100 ms chunks, each in its own turn of the loop, as messages from a client arrive.
  for (let at = 1600; at < samples.length; at += 1600) {
    stream.feed(samples.subarray(at, at + 1600));
    await new Promise((resolve) => setImmediate(resolve));
  }
  await stream.finish();
  clearInterval(timer);

  const expected = sessionFinals();
  assert.equal(finals.length, expected.length);
  assert.ok(finals.length >= 3, `${finals.length} finals`);
  finals.forEach((f, i) => {
    const e = expected[i];
    assert.equal(f.text, e.text, `final ${i}`);
    assert.equal(f.reason, e.reason);
    assert.ok(Math.abs(f.start - e.start) <= 0.005 && Math.abs(f.end - e.end) <= 0.005, `final ${i} span`);
    assert.equal(f.words.length, (e.words || []).length);
    assert.equal(f.segment, i);
  });
  const shortestPass = Math.min(...finals.map((f) => f.finalizeSeconds * 1000));
  assert.ok(ticksWhileBusy > 0, 'the timer fired while an offline pass ran');
  assert.ok(longest < shortestPass,
            `the timer waited ${longest.toFixed(1)} ms; the shortest offline pass took ` +
            `${shortestPass.toFixed(1)} ms`);
  await full(samples);
  await lifetimes(samples);
  console.log(`node: ${finals.length} finals equal quern session's; the 10 ms timer waited at ` +
              `most ${longest.toFixed(1)} ms (${ticksWhileBusy} ticks during offline passes, the ` +
              `shortest ${shortestPass.toFixed(0)} ms)`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
