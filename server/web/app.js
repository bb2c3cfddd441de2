// The page's script: microphone to the quern-stream/1 WebSocket, partials and finals to the page.
// A token, if the server asks for one, travels as a WebSocket subprotocol (a page cannot set an
// Authorization header on a WebSocket), never in the URL.
const $ = (id) => document.getElementById(id);
let socket = null, context = null, stream = null, worklet = null, flushTimer = null;

function status(text) { $("status").textContent = text; }

function show(message) {
  if (message.type === "partial") {
    $("partial").textContent = message.results.map((r) => r.text || "").join(" ");
  } else if (message.type === "final") {
    const line = document.createElement("div");
    line.className = "final";
    line.textContent = message.text;
    $("finals").appendChild(line);
    $("partial").textContent = "";
  } else if (message.type === "error") {
    status("error: " + message.message);
  } else if (message.type === "ready") {
    status("listening");
  }
}

async function start() {
  const token = $("token").value.trim();
  if (!/^[A-Za-z0-9._~+-]*$/.test(token)) return status("a token holds only letters, digits and - . _ ~ +");
  $("start").disabled = true;
  stream = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
  });
  // 16 kHz where the browser resamples for us; otherwise its own rate, which the server takes.
  try {
    context = new AudioContext({ sampleRate: 16000 });
  } catch (e) {
    context = new AudioContext();
  }
  await context.audioWorklet.addModule("pcm-worklet.js");
  const source = context.createMediaStreamSource(stream);
  worklet = new AudioWorkletNode(context, "pcm-worklet");
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/v1/stream";
  socket = token ? new WebSocket(url, ["quern-stream", "quern-token." + token]) : new WebSocket(url);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    socket.opened = true;
    socket.send(JSON.stringify({ sample_rate: context.sampleRate, format: "s16le" }));
    worklet.port.onmessage = (e) => {
      if (e.data === "flushed") return finish();
      if (socket.readyState === WebSocket.OPEN) socket.send(e.data);
    };
    source.connect(worklet);
    $("stop").disabled = false;
  };
  socket.onmessage = (e) => show(JSON.parse(e.data));
  socket.onclose = (e) => {
    release();  // the server may close first (a drain, a fault): the microphone goes too
    if (e.code === 1006 && !e.target.opened) {
      status("refused: the server wants a valid token, or does not serve this page's site");
    } else {
      status(e.code === 1000 ? "done" : "closed (" + e.code + (e.reason ? ": " + e.reason : "") + ")");
    }
    document.body.dataset.closed = String(e.code);
    $("start").disabled = false;
    $("stop").disabled = true;
  };
}

// Stop asks the worklet for what it still holds; the chunks it posted before arrive first, and
// "flushed" after them calls finish(), so the end is the last message (audio after it would be
// refused). Should the worklet not answer, the end goes after a second all the same.
function stop() {
  $("stop").disabled = true;
  status("finishing");
  if (!worklet) return finish();
  worklet.port.postMessage("flush");
  flushTimer = setTimeout(finish, 1000);
}

function finish() {
  release();
  // The server finalises what it has and closes once the last final is sent.
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: "end" }));
}

function release() {
  clearTimeout(flushTimer);
  if (worklet) worklet.port.onmessage = null;
  worklet = null;
  if (stream) stream.getTracks().forEach((t) => t.stop());
  if (context && context.state !== "closed") context.close();
  stream = context = null;
}

$("start").onclick = () => start().catch((e) => { status("error: " + e.message); $("start").disabled = false; });
$("stop").onclick = stop;
