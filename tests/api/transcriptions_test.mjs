// File transcriptions as their clients send them: the official openai client (its
// audio.transcriptions.create with a file stream, each response format, models.list, its errors)
// and curl -F, against quern serve with the real recognisers and a token made for the run. The
// server's transcript must be `quern transcribe`'s for the same file.
//   node transcriptions_test.mjs QUERN_BINARY RECORDING.wav
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import OpenAI from "openai";

const [quern, recording] = process.argv.slice(2);
let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    console.error("api test: " + what);
    failures++;
  }
};

const secrets = mkdtempSync(join(tmpdir(), "quern-api-"));
const token = randomBytes(24).toString("hex");
writeFileSync(join(secrets, "tokens"), token + "\n");
writeFileSync(join(secrets, "not-audio.wav"), "this is text, not sound\n".repeat(100));

const server = spawn(quern, ["serve", "--port", "0", "--engines", "pocketsphinx",
                             "--auth-tokens", join(secrets, "tokens")],
                     { stdio: ["ignore", "pipe", "inherit"] });
process.on("exit", () => {
  server.kill("SIGKILL");
  rmSync(secrets, { recursive: true, force: true });
});
const listening = await new Promise((resolve, reject) => {
  createInterface({ input: server.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  server.once("exit", (code) => reject(new Error("quern serve exited with " + code)));
});
const base = `http://127.0.0.1:${listening.port}/v1`;
const client = new OpenAI({ apiKey: token, baseURL: base, maxRetries: 0 });

// What the command line makes of the same file.
const expected = JSON.parse(execFileSync(quern, ["transcribe", "--format", "verbose_json",
                                                 recording]).toString());
check(expected.text.split(" ").length > 10, "quern transcribe gave almost no words");

const transcribe = (fields) =>
  client.audio.transcriptions.create({ file: createReadStream(recording), model: "file-model-7",
                                       ...fields });

const json = await transcribe({});
check(json.text === expected.text, `json: "${json.text}" is not "${expected.text}"`);

const text = await transcribe({ response_format: "text" });
check(typeof text === "string" && text.trim() === expected.text, `text: "${text}"`);

const srt = await transcribe({ response_format: "srt" });
check(/^1\r?\n\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\r?\n/.test(srt), `srt: "${srt}"`);
check(srt.includes(expected.segments[0].text), "srt: the first segment's text is missing");

const vtt = await transcribe({ response_format: "vtt" });
check(/^WEBVTT\r?\n\r?\n\d\d:\d\d:\d\d\.\d{3} --> /.test(vtt), `vtt: "${vtt}"`);

const verbose = await transcribe({ response_format: "verbose_json", language: "en",
                                   timestamp_granularities: ["word", "segment"] });
check(verbose.language === "en", "verbose_json: the language is not the one asked for");
check(Math.abs(verbose.duration - expected.duration) < 0.01, "verbose_json: duration");
check(JSON.stringify(verbose.segments.map((s) => [s.id, s.start, s.end, s.text])) ===
      JSON.stringify(expected.segments.map((s) => [s.id, s.start, s.end, s.text])),
      "verbose_json: the segments are not quern transcribe's");
check(verbose.words.length === expected.text.split(/\s+/).length,
      `verbose_json: ${verbose.words.length} words for the text's ${expected.text.split(/\s+/).length}`);
check(verbose.words.every((w, i) => w.start <= w.end &&
                                    (i === 0 || verbose.words[i - 1].start <= w.start)),
      "verbose_json: the words' times are not in order");

const models = await client.models.list();
check(models.data.some((m) => m.id === "pocketsphinx"), "models: pocketsphinx is not listed");

// The client's errors, as it reports them.
const rejected = async (promise, status, what) => {
  try {
    await promise;
    check(false, what + ": no error");
  } catch (e) {
    check(e.status === status, `${what}: status ${e.status}, not ${status}`);
    return e;
  }
};
const bad = await rejected(transcribe({ response_format: "mp4" }), 400, "a bad response_format");
check(bad?.param === "response_format", "a bad response_format: the error names no param");
await rejected(new OpenAI({ apiKey: "not-the-token", baseURL: base, maxRetries: 0 })
                 .audio.transcriptions.create({ file: createReadStream(recording), model: "x" }),
               401, "a wrong token");

// curl -F, as the API's own examples send it.
// The answer's body, and its status (written after it).
const curl = (...args) => {
  const out = execFileSync("curl", ["-sS", "-H", `Authorization: Bearer ${token}`,
                                    "-w", "\n%{http_code}", ...args,
                                    `${base}/audio/transcriptions`]).toString();
  const at = out.lastIndexOf("\n");
  return [out.slice(0, at), out.slice(at + 1)];
};
const [curled, curlStatus] = curl("-F", `file=@${recording}`, "-F", "model=file-model-7");
check(curlStatus === "200" && JSON.parse(curled).text === expected.text, `curl: ${curled}`);
const [notAudio, notAudioStatus] = curl("-F", `file=@${join(secrets, "not-audio.wav")}`);
check(notAudioStatus === "400" && JSON.parse(notAudio).error.param === "file",
      `curl, a file that is not audio: ${notAudioStatus} ${notAudio}`);

if (!failures) {
  console.log("api: the openai client and curl got every format; errors as the API gives them");
}
// The server (and the pipe to it) would keep the event loop alive: the test ends here.
process.exit(failures ? 1 : 0);
