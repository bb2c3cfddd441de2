#!/usr/bin/env python3
"""Hostile uploads against quern serve on its defaults (stand-in engines), as a stranger would
send them over loopback, with the server's figures from its own /metrics:

  1. 400 KB whose WAV header says 1 Hz: the time to the answer, and the server's memory before
     and after;
  2. nine clients trickling uploads at 2.5 KB a second each from one address (127.0.0.2), and a
     well-behaved client (127.0.0.1) sending the sample: the time to its answer, and what the
     trickling clients were answered.

  bench/serve/hostile_uploads.py QUERN_BINARY [SAMPLE.wav]

Prints one JSON object. Every connection is to 127.0.0.1; the run ends by itself.
"""
import json
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

quern = sys.argv[1]
sample = sys.argv[2] if len(sys.argv) > 2 else "data/generated/fixtures/sample.wav"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
server = subprocess.Popen([quern, "serve", "--port", str(port), "--engines", "stand-in"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def get(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return r.read().decode()


def metric(name):
    for line in get("/metrics").splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def form(file_bytes, name="f.wav"):
    return (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name.encode() +
            b"\"\r\n\r\n" + file_bytes + b"\r\n--b--\r\n")


def head(length):
    return (f"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {length}\r\n\r\n"
            ).encode()


def status_of(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0


def exchange(body, source="127.0.0.1", rate=None, limit=120):
    """Sends the request (at `rate` bytes a second, or at once) and reads the answer."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(limit)
    s.connect(("127.0.0.1", port))
    request = head(len(body)) + body
    try:
        if rate is None:
            s.sendall(request)
        else:
            step = int(rate / 10)
            s.setblocking(False)
            ends = time.monotonic() + limit
            for at in range(0, len(request), step):
                try:
                    if s.recv(1, socket.MSG_PEEK):
                        break  # answered
                except BlockingIOError:
                    pass
                if time.monotonic() > ends:
                    break
                try:
                    s.send(request[at:at + step])
                except (BlockingIOError, OSError):
                    pass
                time.sleep(0.1)
            s.setblocking(True)
            s.settimeout(limit)
    except OSError:
        pass  # answered and closed early
    answer = b""
    try:
        while chunk := s.recv(65536):
            answer += chunk
    except OSError:
        pass
    s.close()
    return answer


try:
    for _ in range(200):
        try:
            if get("/healthz") == "ready\n":
                break
        except OSError:
            time.sleep(0.1)
    result = {}

    # 1. 400 KB declaring 1 Hz.
    wav = b"RIFF" + struct.pack("<I", 36 + 400000) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 1, 2, 2, 16) + b"data" + struct.pack("<I", 400000) + b"\x01" * 400000
    before = metric("process_resident_memory_bytes")
    started = time.monotonic()
    answer = exchange(form(wav))
    took = time.monotonic() - started
    time.sleep(0.5)
    after = metric("process_resident_memory_bytes")
    result["one_hz"] = {"status": status_of(answer), "seconds": round(took, 3),
                        "rss_before_mb": round(before / 1e6, 1), "rss_after_mb": round(after / 1e6, 1),
                        "healthz": get("/healthz").strip()}

    # 2. Nine trickling clients, then a well-behaved one.
    with open(sample, "rb") as f:
        good_body = form(f.read())
    quiet = b"RIFF" + struct.pack("<I", 36 + 200000) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", 200000)
    trickle_body = form(quiet + b"\x00" * 200000)
    answers = [None] * 9

    def trickle(i):
        answers[i] = status_of(exchange(trickle_body, "127.0.0.2", rate=2500, limit=90))

    threads = [threading.Thread(target=trickle, args=(i,)) for i in range(9)]
    for t in threads:
        t.start()
    time.sleep(2)
    started = time.monotonic()
    good = exchange(good_body, limit=90)
    result["well_behaved"] = {"status": status_of(good),
                              "seconds": round(time.monotonic() - started, 3)}
    for t in threads:
        t.join()
    result["tricklers"] = {str(code): answers.count(code) for code in sorted(set(answers))}
    print(json.dumps(result))
finally:
    server.kill()
    server.wait()
