#!/usr/bin/env bash
# Scale-out on an existing balancer: HAProxy (examples/haproxy/haproxy.cfg) in front of two
# quern serve replicas on loopback, a load test through it, and SIGTERM to one replica in the
# middle. Passes when the drained replica exits cleanly after finishing its sessions, the other
# takes the new ones, and the load test lost no final and saw no error. Then HAProxy terminating
# TLS (examples/haproxy/haproxy-tls.cfg) in front of a replica that asks for tokens: curl over
# https:// with the run's own certificate gets the upgrade with a token and 401 without.
#   scripts/scale_test.sh QUERN_BINARY
set -euo pipefail
cd "$(dirname "$0")/.."
quern=$1
speech=data/generated/fixtures/sample.wav
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
lb=$(free_port); a=$(free_port); b=$(free_port)
"$quern" serve --port "$a" --engines stand-in --drain-seconds 20 >"$work/a.out" &
pid_a=$!; pids+=("$pid_a")
"$quern" serve --port "$b" --engines stand-in >"$work/b.out" &
pids+=("$!")
QUERN_LB_ADDR="127.0.0.1:$lb" QUERN_A_ADDR="127.0.0.1:$a" QUERN_B_ADDR="127.0.0.1:$b" \
  haproxy -db -f examples/haproxy/haproxy.cfg >"$work/haproxy.log" 2>&1 &
pids+=("$!")
for port in "$a" "$b" "$lb"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
done
sleep 1.5  # both replicas seen up by the balancer's checks

# 40 real-time streams of 20 s each; replica a drains 6 s in.
"$quern" loadtest "ws://127.0.0.1:$lb/v1/stream" --streams 40 --file "$speech" --seconds 20 \
  >"$work/report.json" &
loader=$!
sleep 6
kill -TERM "$pid_a"
status_a=0; wait "$pid_a" || status_a=$?
status_load=0; wait "$loader" || status_load=$?
cat "$work/report.json"
sessions_b=$(curl -s "http://127.0.0.1:$b/metrics" | awk '/^quern_sessions_total/ {print $2}')

fail=0
[ "$status_a" -eq 0 ] || { echo "scale: the drained replica exited with $status_a" >&2; fail=1; }
grep -q '"drained":true' "$work/a.out" || { echo "scale: the replica did not drain cleanly" >&2; fail=1; }
[ "$status_load" -eq 0 ] || { echo "scale: the load test lost finals or saw errors" >&2; fail=1; }
grep -q '"reconnects":0,' "$work/report.json" &&
  { echo "scale: no session was moved off the drained replica" >&2; fail=1; }
[ "${sessions_b:-0}" -gt 20 ] || { echo "scale: the other replica took only ${sessions_b:-0} sessions" >&2; fail=1; }
[ "$fail" -eq 0 ] || { tail -n 20 "$work/haproxy.log" >&2; exit 1; }
echo "scale: one replica drained under load; no final lost, no error"

# TLS at the balancer, tokens at the replica.
token=$(openssl rand -hex 24)
echo "$token" >"$work/tokens"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=quern.test -addext subjectAltName=DNS:quern.test,IP:127.0.0.1 -keyout "$work/lb.key" \
  -out "$work/lb.crt" 2>/dev/null
cat "$work/lb.crt" "$work/lb.key" >"$work/lb.pem"
c=$(free_port); tls=$(free_port)
"$quern" serve --port "$c" --engines stand-in --auth-tokens "$work/tokens" \
  --trust-forwarded-from 127.0.0.1 --allowed-hosts quern.test >"$work/c.out" 2>/dev/null &
pids+=("$!")
QUERN_LB_ADDR="127.0.0.1:$tls" QUERN_LB_PEM="$work/lb.pem" QUERN_A_ADDR="127.0.0.1:$c" \
  QUERN_B_ADDR="127.0.0.1:$c" haproxy -db -f examples/haproxy/haproxy-tls.cfg \
  >"$work/haproxy-tls.log" 2>&1 &
pids+=("$!")
https() {
  curl -s -o /dev/null -w '%{http_code}' --cacert "$work/lb.crt" \
    --resolve "quern.test:$tls:127.0.0.1" "https://quern.test:$tls$1" "${@:2}"
}
for _ in $(seq 100); do [ "$(https /healthz)" = 200 ] && break; sleep 0.1; done
upgrade=(-H "Connection: Upgrade" -H "Upgrade: websocket" -H "Sec-WebSocket-Version: 13"
         -H "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==" --max-time 2)
with=$(https /v1/stream "${upgrade[@]}" -H "Authorization: Bearer $token" || true)
without=$(https /v1/stream "${upgrade[@]}" || true)
if [ "$with" != 101 ] || [ "$without" != 401 ]; then
  echo "scale: through TLS at the balancer, the upgrade got $with with the token, $without without" >&2
  tail -n 20 "$work/haproxy-tls.log" >&2
  exit 1
fi
# TLS at a replica itself: the load generator over wss://, checking the certificate, with the
# token; its streams lose nothing.
d=$(free_port)
"$quern" serve --port "$d" --engines stand-in --auth-tokens "$work/tokens" \
  --tls-cert "$work/lb.crt" --tls-key "$work/lb.key" >"$work/d.out" 2>/dev/null &
pids+=("$!")
for _ in $(seq 100); do curl -sf --cacert "$work/lb.crt" "https://127.0.0.1:$d/healthz" >/dev/null && break; sleep 0.1; done
"$quern" loadtest "wss://127.0.0.1:$d/v1/stream" --streams 4 --file "$speech" --seconds 4 \
  --token-file "$work/tokens" --ca-file "$work/lb.crt" >"$work/tls-report.json" ||
  { echo "scale: a token holder's streams over wss:// lost finals or saw errors" >&2; cat "$work/tls-report.json" >&2; exit 1; }
echo "scale: TLS at the balancer: the upgrade with a token, 401 without; over wss:// to a replica, a token holder's streams whole"
