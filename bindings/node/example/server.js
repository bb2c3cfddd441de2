'use strict';
// A small WebSocket server over the quern package: each connection is one stream. A client sends
// 16 kHz mono audio as binary messages of 16-bit little-endian samples, then the text "end"; it
// gets JSON messages {"type":"partial",...} and {"type":"final",...}, and the socket closes after
// the last final. The offline passes run on libuv's thread pool: the server keeps answering
// while they run. A client that sends faster than its finals are made is slowed down: audio the
// stream has no room for waits here, with the socket's reading paused, until a final makes room.
//   npm install ws && node example/server.js [PORT]     (127.0.0.1 only; PORT 0: any free port)
const { WebSocketServer } = require('ws');
const quern = require('..');

const port = Number(process.argv[2] || 8090);
// Each stream holds at most its open utterance (maxUtterance, 30 s), 5 s of audio waiting behind a
// final being made (maxWaitingSeconds), the messages read before its socket paused, and one
// offline pass at a time.
const maxStreams = 64;
const streamOptions = { vad: { useModel: true }, maxWaitingSeconds: 5 };

quern.setLogLevel('error');
quern.providePocketsphinx();

const server = new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 1 << 20 });
server.on('listening', () => console.error(`quern example: ws://127.0.0.1:${server.address().port}/`));

server.on('connection', (ws) => {
  if (server.clients.size > maxStreams) return ws.close(1013, 'too many streams');
  const stream = new quern.Stream(streamOptions);
  const send = (type, value) => ws.send(JSON.stringify({ type, ...value }));
  const fail = (code, error) => {
    if (ws.readyState === ws.OPEN) send('error', { message: error.message });
    ws.close(code);
  };
  const deliver = (update) => update.partial && send('partial', update.partial);
  // The silence timeout ends an utterance when a client stops sending without saying "end".
  const timer = setInterval(() => {
    try {
      deliver(stream.poll());
    } catch (error) {
      fail(1011, error);
    }
  }, 250);
  stream.on('partial', (partial) => send('partial', partial));
  stream.on('error', (error) => fail(1011, error));

  // Audio the stream had no room for, in order; reading is paused while any waits here.
  const held = [];
  let ending = false;
  const end = () => stream.finish().then(() => ws.close(1000), (error) => fail(1011, error));
  // Feeds what is held; false while the stream is still full (or when it failed).
  const feedHeld = () => {
    while (held.length > 0) {
      try {
        deliver(stream.feed(held[0]));
      } catch (error) {
        if (error.code === 'full') return false;
        held.length = 0;
        fail(error.code === 'state' ? 1008 : 1011, error);
        return false;
      }
      held.shift();
    }
    return true;
  };
  stream.on('final', (final) => {
    send('final', final);
    // Each final lets the audio behind it go on: room for what is held.
    if (held.length > 0 && feedHeld()) {
      ws.resume();
      if (ending) end();
    }
  });

  ws.on('message', (data, isBinary) => {
    if (ending) return;
    if (!isBinary) {
      if (data.toString() !== 'end') return fail(1008, new Error('the only text message is "end"'));
      ending = true;
      if (held.length === 0) end(); // else once what is held is fed
      return;
    }
    if (data.length % 2 !== 0) return fail(1007, new Error('audio is whole 16-bit samples'));
    // A view of the message when it is aligned (no copy), else one copy.
    const samples = data.byteOffset % 2 === 0
      ? new Int16Array(data.buffer, data.byteOffset, data.length / 2)
      : new Int16Array(new Uint8Array(data).buffer);
    held.push(samples);
    // (Messages already read may still arrive after a pause: they queue behind.)
    if (held.length === 1 && !feedHeld()) ws.pause();
  });
  ws.on('close', () => {
    clearInterval(timer);
    stream.close(); // after the last final, or a client gone mid-stream: nothing more to send
  });
});
