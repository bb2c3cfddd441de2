// The browser page end to end: quern serve with the real recognisers, Debian's Chromium with a
// fake microphone playing a recording, the page's Start and Stop buttons, a token typed into the
// page (the server asks for one), over https:// at a name other than localhost (the microphone
// is given to secure contexts only), with a certificate made for the run. Passes when the page
// shows a final per spoken sentence and their words are the recording's, and a page without the
// token is refused. Then the subtitles quern transcribe writes, played as a video's track.
//   node page_test.mjs QUERN_BINARY RECORDING.wav EXPECTED.txt
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";

const [quern, recording, expectedFile] = process.argv.slice(2);
const fail = (message) => {
  console.error("browser test: " + message);
  process.exitCode = 1;
};

// The recording's length, from its WAV header (16-bit PCM).
function seconds(path) {
  const wav = readFileSync(path);
  const rate = wav.readUInt32LE(24), channels = wav.readUInt16LE(22);
  let at = 12;
  while (wav.toString("ascii", at, at + 4) !== "data") at += 8 + wav.readUInt32LE(at + 4);
  return wav.readUInt32LE(at + 4) / (2 * channels * rate);
}

const words = (text) => text.toLowerCase().match(/[a-z']+/g) ?? [];

// A token made for this run, in a file of its own.
const secrets = mkdtempSync(join(tmpdir(), "quern-page-"));
const token = randomBytes(24).toString("hex");
writeFileSync(join(secrets, "tokens"), "# the page test's\n" + token + "\n");
process.on("exit", () => rmSync(secrets, { recursive: true, force: true }));

// A certificate for quern.test, which the browser resolves to loopback; it trusts the
// certificate's key alone.
const [cert, key] = [join(secrets, "cert.pem"), join(secrets, "key.pem")];
execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
  "-nodes", "-days", "1", "-subj", "/CN=quern.test", "-addext", "subjectAltName=DNS:quern.test",
  "-keyout", key, "-out", cert], { stdio: "ignore" });
const spki = execFileSync("sh", ["-c", `openssl x509 -pubkey -noout -in ${cert} |
  openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]).toString().trim();

const server = spawn(quern, ["serve", "--port", "0", "--engines", "pocketsphinx",
                             "--auth-tokens", join(secrets, "tokens"), "--tls-cert", cert,
                             "--tls-key", key, "--allowed-hosts", "quern.test"], {
  stdio: ["ignore", "pipe", "inherit"],
});
const listening = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error("quern serve exited with " + code)));
});
const url = `https://quern.test:${listening.port}/`;

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    `--use-file-for-fake-audio-capture=${recording}%noloop`,
    "--autoplay-policy=no-user-gesture-required",
    "--host-resolver-rules=MAP quern.test 127.0.0.1",
    `--ignore-certificate-errors-spki-list=${spki}`,
  ],
});
// A new page of the server, started with the token: its session is ready and the microphone
// flows.
async function startedPage() {
  const page = await browser.newPage();
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(url);
  await page.type("#token", token);
  await page.click("#start");
  await page.waitForFunction(() => document.querySelector("#status").textContent === "listening", {
    timeout: 10000,
  });
  return page;
}

try {
  const page = await startedPage();
  // The fake microphone plays the recording in real time from the start of capture.
  await new Promise((r) => setTimeout(r, (seconds(recording) + 1.5) * 1000));
  await page.click("#stop");
  await page.waitForFunction(() => document.body.dataset.closed !== undefined, { timeout: 20000 });
  const closed = await page.evaluate(() => document.body.dataset.closed);
  const finals = await page.$$eval("#finals .final", (lines) => lines.map((l) => l.textContent));
  console.log(JSON.stringify({ closed, finals }));

  const expected = readFileSync(expectedFile, "utf8").trim().split("\n");
  if (closed !== "1000") fail("the session closed with " + closed);
  const spoken = finals.filter((f) => f.trim() !== "");
  // The silence after the last sentence is no utterance: no empty final for it.
  if (spoken.length !== finals.length) fail(`${finals.length - spoken.length} empty finals`);
  if (spoken.length < expected.length) {
    fail(`${spoken.length} finals with text, expected one per sentence (${expected.length})`);
  }
  // The recognisers make mistakes; most of the words must be there.
  const heard = new Set(words(finals.join(" ")));
  const want = words(expected.join(" "));
  const found = want.filter((w) => heard.has(w)).length;
  if (found < 0.6 * want.length) fail(`only ${found} of ${want.length} words recognised`);

  // Stopped mid-sentence while the page is busy: the chunks the worklet posted meanwhile still go
  // before the end (audio after it would close the session with 1008).
  const second = await startedPage();
  await new Promise((r) => setTimeout(r, 2000));
  await second.evaluate(() => {
    const until = Date.now() + 500;
    while (Date.now() < until);
    document.querySelector("#stop").click();
  });
  await second.waitForFunction(() => document.body.dataset.closed !== undefined, { timeout: 20000 });
  const stoppedMid = await second.evaluate(() => document.body.dataset.closed);
  if (stoppedMid !== "1000") fail("stopped mid-speech, the session closed with " + stoppedMid);

  // Without the token the page gets no session, and says why.
  const stranger = await browser.newPage();
  await stranger.goto(url);
  await stranger.click("#start");
  await stranger.waitForFunction(() => document.body.dataset.closed !== undefined, {
    timeout: 10000,
  });
  const refused = await stranger.evaluate(() => document.querySelector("#status").textContent);
  if (!refused.startsWith("refused")) fail("a page without the token: " + refused);

  // Subtitles a player takes: quern transcribe's WebVTT as a video's track, one cue a sentence.
  const vtt = execFileSync(quern, ["transcribe", "--format", "vtt", recording]).toString();
  const player = await browser.newPage();
  await player.setContent(`<video><track default kind="subtitles"
    src="data:text/vtt;base64,${Buffer.from(vtt).toString("base64")}"></video>`);
  const cues = await player.evaluate(() => new Promise((resolve) => {
    const track = document.querySelector("track");
    const done = () => resolve([...track.track.cues].map((c) => [c.startTime, c.endTime, c.text]));
    if (track.readyState === 2) done();
    track.addEventListener("load", done);
    track.addEventListener("error", () => resolve(null));
  }));
  if (!cues || cues.length !== expected.length) {
    fail(`the WebVTT subtitles: ${JSON.stringify(cues)} for ${expected.length} sentences`);
  } else if (!cues.every(([start, end], i) => start < end && (i === 0 || cues[i - 1][1] <= start))) {
    fail("the WebVTT cues are not in order: " + JSON.stringify(cues));
  }
} finally {
  await browser.close();
  server.kill("SIGTERM");
}
