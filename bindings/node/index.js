'use strict';
// quern for Node.js: one Stream per client audio stream. feed() judges the audio and runs the
// streaming pass at once, returning the partial; each utterance's final comes as a 'final' event,
// from an offline pass on libuv's thread pool, so the event loop never waits for one. Audio fed
// while a final is being made waits in the stream, up to maxWaitingSeconds: beyond, feed() throws
// an Error with code 'full' and takes nothing (feed it again after the next 'final').
const { EventEmitter } = require('node:events');
const path = require('node:path');

const native = require(path.join(__dirname, 'build', 'quern.node'));

// A call's result from the native half: the partial's records as JSON (undefined: no partial) and
// [has partial, segment, time, final due] in `out`.
function update(json, out) {
  let partial = null;
  if (out[0]) {
    const results = JSON.parse(json);
    const first = results[0];
    const text = first && typeof first.text === 'string' ? first.text : '';
    partial = { segment: out[1], time: out[2], text, results };
  }
  return { partial, finalDue: out[3] !== 0 };
}

class Stream extends EventEmitter {
  constructor(options = {}) {
    super();
    this._finished = null; // the promise finish() returned
    this._settle = null;
    this._out = new Float64Array(4); // what the last call made: see update()
    this._emit = (kind, value) => this._event(kind, value); // the native half holds it weakly
    this._native = new native.Stream(options, this._emit, this._out);
  }

  load() {
    return this._native.load();
  }

  feed(samples) {
    return update(this._native.feed(samples), this._out);
  }

  poll() {
    return update(this._native.poll(), this._out);
  }

  get waiting() {
    return this._native.waiting();
  }

  finish({ shutdown = false } = {}) {
    if (this._finished) return this._finished;
    this._finished = new Promise((resolve, reject) => {
      this._settle = { resolve, reject };
    });
    let last;
    try {
      last = update(this._native.finish(shutdown), this._out);
    } catch (error) {
      this._settle.reject(error);
      this._settle = null;
      return this._finished;
    }
    if (!this._native.busy()) this._idle();
    if (last.partial) this.emit('partial', last.partial);
    return this._finished;
  }

  close() {
    this._native.close();
    this._idle(); // a finish() waiting resolves: nothing more will come
  }

  _event(kind, value) {
    if (kind === 'idle') return this._idle();
    if (kind === 'error' && this._settle) {
      const { reject } = this._settle;
      this._settle = null;
      return reject(value);
    }
    this.emit(kind, value);
  }

  _idle() {
    if (!this._settle) return;
    const { resolve } = this._settle;
    this._settle = null;
    resolve();
  }
}

module.exports = {
  Stream,
  providePocketsphinx: native.providePocketsphinx,
  setLogLevel: native.setLogLevel,
  version: native.version,
};
