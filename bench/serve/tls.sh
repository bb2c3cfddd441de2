#!/usr/bin/env bash
# The service over TLS beside the same run in plain (bench/, not CI): 1,000 real-time streams for
# 60 s on the stand-in engines, the load generator speaking ws:// in one run and wss:// (TLS 1.3,
# the certificate checked) in the other, with a token on every session; then full handshakes
# (TLS, token, upgrade) per second of the server's CPU, beside `openssl speed` for the same key
# and key exchange. Certificates and tokens are made for the run.
#   bench/serve/tls.sh [SECONDS [IO_THREADS]]   QUERN=path/to/quern to use another build
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
io_threads=${2:-1}
if [ -z "${QUERN:-}" ]; then
  scripts/setup.sh >&2
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUERN_BUILD_TESTS=OFF >&2
  cmake --build build-release --target quern >&2
  QUERN=build-release/tools/quern
fi
speech=data/generated/fixtures/sample.wav
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

token=$(openssl rand -hex 24)
echo "$token" >"$work/tokens"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

run() {  # run plain|tls: a server, and the load test against it
  local port admin server_pid tls_flags=() scheme=ws
  port=$(free_port); admin=$(free_port)
  if [ "$1" = tls ]; then
    tls_flags=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
    scheme=wss
  fi
  "$QUERN" serve --port "$port" --admin-port "$admin" --engines stand-in --max-sessions 3000 \
    --io-threads "$io_threads" --idle-timeout 3600 --auth-tokens "$work/tokens" "${tls_flags[@]}" >/dev/null 2>&1 &
  server_pid=$!; pids+=("$server_pid")
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$admin/healthz" >/dev/null && break; sleep 0.1; done
  echo "# $1: 1000 real-time streams, ${seconds} s, stand-in engines, Silero VAD, $io_threads I/O thread(s)"
  "$QUERN" loadtest "$scheme://127.0.0.1:$port/v1/stream" --streams 1000 --file "$speech" \
    --seconds "$seconds" --token-file "$work/tokens" --ca-file "$work/cert.pem" \
    --metrics-port "$admin" || true
  if [ "$1" = tls ]; then
    echo "# full handshakes (TLS 1.3, token, upgrade), 10 s, 4 at a time"
    node bench/serve/tls_handshakes.mjs "$port" "$token" "$server_pid" 10 4
  fi
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

run plain
run tls
echo "# openssl speed: the server's signature (ECDSA P-256) and key exchange (X25519), one core"
openssl speed -seconds 3 ecdsap256 ecdhx25519 2>/dev/null | grep -E "^ *(256|253) bits"
