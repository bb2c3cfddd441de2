'use strict';
// A small WebSocket server over the quern package: each connection is one stream. A client sends
// 16 kHz mono audio as binary messages of 16-bit little-endian samples, then the text "end"; it
// gets JSON messages {"type":"partial",...} and {"type":"final",...}, and the socket closes after
// the last final. The offline passes run on libuv's thread pool: the server keeps answering
// while they run.
//   npm install ws && node example/server.js [PORT]     (127.0.0.1 only; PORT 0: any free port)
const { WebSocketServer } = require('ws');
const quern = require('..');

const port = Number(process.argv[2] || 8090);
const maxStreams = 64; // each stream holds up to 30 s of audio and one offline pass at a time

quern.setLogLevel('error');
quern.providePocketsphinx();

const server = new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 1 << 20 });
server.on('listening', () => console.error(`quern example: ws://127.0.0.1:${server.address().port}/`));

server.on('connection', (ws) => {
  if (server.clients.size > maxStreams) return ws.close(1013, 'too many streams');
  const stream = new quern.Stream({ vad: { useModel: true } });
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
  stream.on('final', (final) => send('final', final));
  stream.on('partial', (partial) => send('partial', partial));
  stream.on('error', (error) => fail(1011, error));

  let ending = false;
  ws.on('message', (data, isBinary) => {
    if (ending) return;
    if (!isBinary) {
      if (data.toString() !== 'end') return fail(1008, new Error('the only text message is "end"'));
      ending = true;
      stream.finish().then(() => ws.close(1000), (error) => fail(1011, error));
      return;
    }
    if (data.length % 2 !== 0) return fail(1007, new Error('audio is whole 16-bit samples'));
    // A view of the message when it is aligned (no copy), else one copy.
    const samples = data.byteOffset % 2 === 0
      ? new Int16Array(data.buffer, data.byteOffset, data.length / 2)
      : new Int16Array(new Uint8Array(data).buffer);
    try {
      deliver(stream.feed(samples));
    } catch (error) {
      fail(error.code === 'state' ? 1008 : 1011, error);
    }
  });
  ws.on('close', () => {
    clearInterval(timer);
    stream.close(); // after the last final, or a client gone mid-stream: nothing more to send
  });
});
