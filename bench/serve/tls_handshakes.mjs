// Full handshakes against quern serve over TLS: each one a new TLS connection (no resumption),
// an upgrade to /v1/stream with a bearer token, the 101 read, the socket dropped. Prints one
// JSON line: handshakes, seconds, and the server's CPU seconds meanwhile (from /proc).
//   node tls_handshakes.mjs PORT TOKEN SERVER_PID SECONDS [PARALLEL]
import { readFileSync } from "node:fs";
import tls from "node:tls";

const [port, token, pid, seconds, parallel = "4"] = process.argv.slice(2);
const cpu = () => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in ticks of 10 ms
};
const request =
  `GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: Upgrade\r\n` +
  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
  `Authorization: Bearer ${token}\r\n\r\n`;

function handshake() {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: "127.0.0.1", port: Number(port), rejectUnauthorized: false },
                               () => socket.write(request));
    let answer = "";
    socket.on("data", (d) => {
      answer += d;
      if (!answer.includes("\r\n\r\n")) return;
      socket.destroy();
      answer.startsWith("HTTP/1.1 101") ? resolve() : reject(new Error(answer.split("\r\n")[0]));
    });
    socket.on("error", reject);
  });
}

const cpuBefore = cpu(), start = Date.now(), until = start + Number(seconds) * 1000;
let handshakes = 0;
await Promise.all(Array.from({ length: Number(parallel) }, async () => {
  while (Date.now() < until) {
    await handshake();
    ++handshakes;
  }
}));
const wall = (Date.now() - start) / 1000, server = cpu() - cpuBefore;
console.log(JSON.stringify({ handshakes, seconds: wall, per_second: +(handshakes / wall).toFixed(1),
                             server_cpu_seconds: +server.toFixed(2),
                             per_server_cpu_second: +(handshakes / server).toFixed(1) }));
