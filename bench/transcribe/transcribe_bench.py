"""File transcription: speed, words and the server beside live streams (bench/transcribe/run.sh).

On bench/wer's clean long-form set (110 sentences, four flite voices, pauses of 0.4-2 s):
  wer        `quern transcribe --jobs 2` against the two-pass finals of `quern session` (anchor),
             WER over each file's words as one sequence
  speed      ten minutes of that speech (the three files, repeated), `quern transcribe` with
             --jobs 1 and --jobs 2: wall time as a share of the audio, and the speed-up
  server     `quern serve` (pocketsphinx, two file workers): the ten minutes as one request; 5 s
             later a 3 s request, timed; then STREAMS real-time live streams (quern loadtest)
             alone (anchor) and beside two clients posting the ten minutes again and again
  streams    the same with 100 live streams on the stand-in engines: what the files' decoding
             and detection (running flat out, the stand-ins answering at once) take from them
  memory     a one-hour upload (stand-in engines: the decoding and buffering, not the engines):
             the server's peak resident memory above its start

Usage: transcribe_bench.py QUERN OUT_DIR [STREAMS]
"""
import atexit
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "wer"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "accuracy"))
import wer  # noqa: E402
from accuracy import RATE, write  # noqa: E402

PORT = 18941


def run(cmd):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    assert status == 0, cmd
    return out, time.monotonic() - start, usage.ru_utime + usage.ru_stime


def words_of_finals(session_out):
    finals = [json.loads(line) for line in session_out.splitlines()]
    return [w for f in finals if f["type"] == "final" for w in wer.words(f["text"])]


def post(path, fmt="json"):
    start = time.monotonic()
    out = subprocess.run(["curl", "-sS", "-F", f"file=@{path}", "-F", f"response_format={fmt}",
                          f"http://127.0.0.1:{PORT}/v1/audio/transcriptions"],
                         capture_output=True, text=True, check=True).stdout
    return out, time.monotonic() - start


class Server:
    def __init__(self, quern, *args):
        self.proc = subprocess.Popen([quern, "serve", "--port", str(PORT), *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        atexit.register(self.proc.kill)  # whatever ends the run
        for _ in range(100):
            assert self.proc.poll() is None, "the server did not start (is the port taken?)"
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{PORT}/healthz")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the server did not start")

    def rss_mb(self, key="VmRSS"):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) / 1024 for line in f if line.startswith(key))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def loadtest(quern, streams, speech, seconds=60):
    # (Its status says whether every final came; the report says what came.)
    out = subprocess.run([quern, "loadtest", f"ws://127.0.0.1:{PORT}/v1/stream", "--file", speech,
                          "--streams", str(streams), "--seconds", str(seconds)],
                         capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def beside_files(quern, streams, speech, path):
    """The live streams alone, then beside two clients posting `path` one request after another."""
    alone = loadtest(quern, streams, speech)
    done = threading.Event()
    answered = []

    def client():
        while not done.is_set():
            answered.append(post(path)[1])

    clients = [threading.Thread(target=client) for _ in range(2)]
    for c in clients:
        c.start()
    time.sleep(2)
    beside = loadtest(quern, streams, speech)
    done.set()
    for c in clients:
        c.join()
    return alone, beside, len(answered)


def streams_line(r):
    p = r["partial_latency_ms"]
    return (f"partial p50 / p99 {p['p50']} / {p['p99']} ms, finals {r['finals_received']} of "
            f"{r['finals_expected']}, final latency p95 {r['final_latency_ms']['p95']} ms")


def main():
    quern, out = sys.argv[1], sys.argv[2]
    streams = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    tmp = os.path.join(out, "tmp")
    os.makedirs(tmp, exist_ok=True)
    texts = wer.sentences()
    files, clean = [], []
    for index in range(wer.FILES):
        x, spans = wer.make_file(index, texts[index::wer.FILES], tmp)
        path = os.path.join(out, f"clean{index}.wav")
        write(path, x)
        files.append((path, [w for _, _, t in spans for w in wer.words(t)]))
        clean.append(x)

    # PARTS=wer,speed,server,streams,memory (default: all) runs some of them.
    parts = os.environ.get("PARTS", "wer,speed,server,streams,memory").split(",")
    joined = np.concatenate(clean * 4)[: 600 * RATE]
    ten = os.path.join(out, "ten_minutes.wav")
    write(ten, joined)

    if "wer" in parts:  # the transcript against the two-pass finals
        ref_words = sum(len(r) for _, r in files)
        errors = {"transcribe": 0, "session": 0}
        for path, ref in files:
            text, _, _ = run([quern, "transcribe", "--jobs", "2", path])
            errors["transcribe"] += wer.edits(ref, wer.words(text))
            session, _, _ = run([quern, "session", path])
            errors["session"] += wer.edits(ref, words_of_finals(session))
        print(f"WER on the clean set ({ref_words} words): quern transcribe "
              f"{100 * errors['transcribe'] / ref_words:.1f} %, two-pass finals of quern session "
              f"{100 * errors['session'] / ref_words:.1f} %")

    if "speed" in parts:  # ten minutes at one and two jobs
        times = {}
        for jobs in (1, 2):
            _, wall, cpu = run([quern, "transcribe", "--jobs", str(jobs), ten])
            times[jobs] = wall
            print(f"10 min, --jobs {jobs}: {wall:.1f} s wall ({wall / 600:.3f} x real time), "
                  f"{cpu:.1f} s CPU")
        print(f"speed-up of --jobs 2 over --jobs 1: {times[1] / times[2]:.2f} x")

    if "server" in parts:  # a short request behind a long one; live streams beside files
        three = os.path.join(out, "three_seconds.wav")
        write(three, clean[0][: 3 * RATE + RATE // 2][RATE // 2:])
        server = Server(quern, "--engines", "pocketsphinx", "--file-workers", "2")
        long_request = threading.Thread(target=post, args=(ten,))
        long_request.start()
        time.sleep(5)
        _, short_wall = post(three)
        print(f"a 3 s request 5 s into a 10-minute one: answered in {short_wall:.2f} s")
        long_request.join()
        loadtest(quern, streams, files[0][0], 10)  # the engines' decoders loaded once
        alone, beside, n = beside_files(quern, streams, files[0][0], ten)
        server.stop()
        print(f"pocketsphinx, {streams} real-time live streams alone: {streams_line(alone)}")
        print(f"... beside two clients posting 10 minutes ({n} answered): {streams_line(beside)}")

    if "streams" in parts:  # 100 live streams beside files: the files' decoding and detection
        server = Server(quern, "--engines", "stand-in")
        alone, beside, n = beside_files(quern, 100, files[0][0], ten)
        server.stop()
        print(f"stand-in engines, 100 real-time live streams alone: {streams_line(alone)}")
        print(f"... beside two clients posting 10 minutes ({n} answered): {streams_line(beside)}")

    if "memory" in parts:  # a one-hour upload
        hour = os.path.join(out, "one_hour.wav")
        write(hour, np.concatenate([joined] * 6))
        server = Server(quern, "--engines", "stand-in", "--max-upload-bytes", str(1 << 30))
        base = server.rss_mb()
        _, wall = post(hour)
        peak = server.rss_mb("VmHWM")
        server.stop()
        print(f"a one-hour upload ({os.path.getsize(hour) / 1e6:.0f} MB, stand-in engines): "
              f"peak resident memory {peak - base:.0f} MB above the idle server's {base:.0f} MB, "
              f"answered in {wall:.1f} s")


if __name__ == "__main__":
    main()
