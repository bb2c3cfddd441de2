'use strict';
// Builds build/quern.node against an installed quern (pkg-config quern-c; set PKG_CONFIG_PATH to
// PREFIX/lib/pkgconfig for a prefix of your own) and this Node's own headers, with the system's
// C++ compiler (CXX). Downloads nothing: Node's headers come with Node (Debian: libnode-dev).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function fail(message) {
  console.error(`quern: ${message}`);
  process.exit(1);
}

const nodeInclude = [
  process.env.QUERN_NODE_INCLUDE,
  path.resolve(path.dirname(process.execPath), '..', 'include', 'node'),
  '/usr/include/node',
].find((dir) => dir && fs.existsSync(path.join(dir, 'node_api.h')));
if (!nodeInclude) {
  fail("Node's headers (node_api.h) are not installed; on Debian: apt-get install libnode-dev");
}
const addonApi = path.dirname(require.resolve('node-addon-api/napi.h'));

let quern;
try {
  quern = execFileSync('pkg-config', ['--cflags', '--libs', 'quern-c'], { encoding: 'utf8' });
} catch {
  fail('pkg-config finds no quern-c: set PKG_CONFIG_PATH to the installed prefix\'s lib/pkgconfig');
}

fs.mkdirSync(path.join(__dirname, 'build'), { recursive: true });
const args = [
  '-std=c++17', '-O2', '-fPIC', '-shared', '-fvisibility=hidden', '-Wall', '-Wextra',
  `-I${nodeInclude}`, `-I${addonApi}`,
  path.join(__dirname, 'src', 'addon.cpp'),
  ...quern.trim().split(/\s+/),
  '-o', path.join(__dirname, 'build', 'quern.node'),
];
execFileSync(process.env.CXX || 'c++', args, { stdio: 'inherit' });
