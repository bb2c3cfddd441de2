'use strict';
// The Node.js package's feed of a 100 ms chunk on engines that do nothing, against the C++ call
// it wraps (Stream::feed), timed in the same process in alternating blocks. Prints one JSON line.
//   node bench/node/feed_bench.js BUILD
const path = require('node:path');

const build = path.resolve(process.argv[2]);
const quern = require(path.join(build, 'bindings', 'node'));
const helper = require(path.join(build, 'bench', 'quern_bench.node'));
helper.provideSilentEngines();

const floats = new Float32Array(1600);
for (let i = 0; i < floats.length; i += 1) floats[i] = 0.2 * Math.sin(0.07 * i);
const s16 = Int16Array.from(floats, (x) => Math.round(x * 32767));

// ns per feed over at least `calls` calls, in blocks; a block ends at a final falling due, whose
// offline pass (on the thread pool) is waited for outside the clock, as the C++ anchor runs it
// outside its own.
async function perCallNs(stream, samples, calls) {
  let ns = 0;
  let n = 0;
  while (n < calls) {
    let due = false;
    const start = process.hrtime.bigint();
    for (let k = 0; k < 200 && !due; k += 1, n += 1) due = stream.feed(samples).finalDue;
    ns += Number(process.hrtime.bigint() - start);
    while (due && stream._native.busy()) await new Promise((resolve) => setImmediate(resolve));
  }
  return ns / n;
}

async function main() {
  const cpp = new helper.CppStream();
  const node = { float32: new quern.Stream(), int16: new quern.Stream() };
  const blocks = Number(process.env.BLOCKS || 200);
  const calls = 200;
  const sum = { cpp: 0, float32: 0, int16: 0 };
  for (let b = 0; b < blocks; b += 1) {
    sum.cpp += cpp.feedNs(floats, calls);
    sum.float32 += await perCallNs(node.float32, floats, calls);
    sum.int16 += await perCallNs(node.int16, s16, calls);
  }
  const ns = Object.fromEntries(Object.entries(sum).map(([k, v]) => [k, v / blocks]));
  console.log(JSON.stringify({
    node_feed_cpp_ns: ns.cpp,
    node_feed_float32_ns: ns.float32,
    node_feed_int16_ns: ns.int16,
    node_version: process.versions.node,
  }));
}

main();
