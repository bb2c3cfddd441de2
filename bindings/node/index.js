'use strict';
// quern for Node.js: one Stream per client audio stream. feed() judges the audio and runs the
// streaming pass at once, returning the partial; each utterance's final comes as a 'final' event,
// from an offline pass on libuv's thread pool, so the event loop never waits for one.
const { EventEmitter } = require('node:events');
const path = require('node:path');

const native = require(path.join(__dirname, 'build', 'quern.node'));

class Stream extends EventEmitter {
  constructor(options = {}) {
    super();
    this._finished = null; // the promise finish() returned
    this._settle = null;
    this._native = new native.Stream(options, (kind, value) => this._event(kind, value));
  }

  load() {
    return this._native.load();
  }

  feed(samples) {
    return this._native.feed(samples);
  }

  poll() {
    return this._native.poll();
  }

  finish({ shutdown = false } = {}) {
    if (this._finished) return this._finished;
    this._finished = new Promise((resolve, reject) => {
      this._settle = { resolve, reject };
    });
    try {
      this._native.finish(shutdown);
    } catch (error) {
      this._settle.reject(error);
      this._settle = null;
      return this._finished;
    }
    if (!this._native.busy()) this._idle();
    return this._finished;
  }

  close() {
    this._native.close();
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
