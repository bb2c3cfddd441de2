// Server: `quern serve` — the streaming speech service. HTTP and WebSocket on one port:
//   GET /v1/stream   WebSocket, the quern-stream/1 protocol (docs/serve.md)
//   GET /healthz     200 "ready" or 503 "draining"
//   POST /v1/audio/transcriptions  a file's transcript, as the clients of that API send it
//   GET /v1/models   the recognisers, as those clients list them
//   GET /metrics     Prometheus text format
//   GET /            the browser page (microphone to partial and final text)
// Who may use it (docs/security.md): with tokens, the stream and the metrics only for a token
// holder; a WebSocket only from the page's own site (or --allowed-origins); every request only
// for a name the server answers to (no DNS rebinding); per-client limits on sessions and sockets.
//
// One Dualis controller and one VADDetector per stream. I/O threads only read, decode and write;
// a tick thread runs the detection of every session with audio waiting in one batch and hands
// each session's chunk to a worker pool for its streaming pass; finalisation runs on a second
// bounded pool and engine loading on a third, so no I/O thread waits for an engine and no new
// session waits behind offline passes. Every queue and buffer is bounded
// (worst_case_session_bytes).
//
// The engines are whatever the seam provides (models/engine_seam.h): provide them before run().
//
// Thread safety: drain() and port() may be called from any thread while run() runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/dualis/dualis.h"
#include "server/metrics.h"
#include "server/session.h"
#include "server/stream_config.h"

namespace server {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port (see Server::port())
  std::size_t io_threads = 1;
  std::size_t workers = std::max(1u, std::thread::hardware_concurrency());  // streaming passes
  std::size_t finalize_workers = std::max(1u, std::thread::hardware_concurrency());
  // Seconds into a pause after speech at which a stream's offline pass starts ahead of the end
  // (on threads of its own, as many as finalize_workers, and never while a final waits for a
  // thread); none: never.
  std::optional<double> speculate_after = 0.3;
  std::size_t max_sessions = 1024;               // open WebSocket sessions; beyond: HTTP 503
  std::size_t max_message_bytes = 128 * 1024;    // one WebSocket message, text or binary
  double max_message_seconds = 1.0;              // of audio in one message, at the client's rate
  std::size_t max_send_queue = 256;              // messages queued for a client that does not read
  std::size_t max_send_queue_bytes = 64 * 1024;  // ... and their bytes
  double max_pending_seconds = 1.0;  // a session's audio waiting to be fed: reading pauses then
  // All sessions' audio held for their open utterances; beyond it a session's next chunk waits
  // (and so, in time, its reading). 0: 6 s for each of max_sessions.
  double max_buffered_seconds = 0;
  double pass_seconds = 0.1;                  // audio per streaming pass (and partial) of a session
  double config_timeout = 10.0;               // seconds from the upgrade to the config
  double idle_timeout = 60.0;                 // seconds without a message from the client
  double send_timeout = 10.0;                 // seconds a message may take to leave
  std::size_t socket_send_buffer = 0;         // bytes of kernel send buffer a socket; 0: system's
  double drain_seconds = 10.0;                // the longest a drain may take
  double tick_seconds = 0.02;                 // how often waiting audio is fed
  double poll_seconds = 0.1;                  // how often the silence timeout is polled
  bool vad_model = true;                      // Silero VAD (else smoothed energy)
  std::optional<std::string> vad_model_path;  // a TorchScript VAD model (else the packaged one)
  StreamConfig defaults;                      // what a client's config leaves out
  models::dualis::DualisOptions engines;  // model_type, punctuation, 2-pass; the rest per stream
  bool handle_signals = true;  // SIGTERM and SIGINT start a drain, SIGHUP reloads the tokens

  // Who may connect (docs/security.md).
  std::optional<std::string> auth_tokens;    // a file of tokens, one a line; none: anyone may
  bool allow_anonymous = false;              // serve without tokens on an address beyond loopback
  std::vector<std::string> allowed_origins;  // pages of other sites that may open the stream
  std::vector<std::string>
      allowed_hosts;  // Host names besides addresses and "localhost" ("*": any)
  std::size_t max_sessions_per_client = 0;  // sessions one client holds; 0: no limit
  std::vector<std::string>
      trust_forwarded_from;  // balancers whose X-Forwarded-For names the client
  std::size_t max_requests_per_connection = 100;  // HTTP requests on one keep-alive connection
  std::optional<std::uint16_t> admin_port;        // /healthz and /metrics apart (0: any free port)
  std::string admin_host = "127.0.0.1";  // ... on this address (a private one, never public)

  // Files (POST /v1/audio/transcriptions, docs/serve.md): cut at the detector's pauses, their
  // pieces recognised by file workers that run only when the streams' work leaves a core free.
  std::size_t file_workers = 1;        // threads recognising files' pieces
  std::size_t max_transcriptions = 8;  // at once, from the upload to the answer; beyond: 503
  // ... of them from one client (beyond: 429); 0: a quarter of max_transcriptions, at least 1.
  std::size_t max_transcriptions_per_client = 0;
  std::size_t max_upload_bytes = std::size_t{256} << 20;  // one request's body; beyond: 413
  // A slow or stalled upload holds a place nobody else can have: it gets 408 when it has sent
  // less than upload_min_rate bytes a second on average (counted from upload_stall_seconds on),
  // when upload_stall_seconds pass without a byte, or when it lasts upload_timeout seconds.
  double upload_min_rate = 1024;     // bytes a second
  double upload_stall_seconds = 20;  // seconds
  double upload_timeout = 600;       // seconds, the whole body
  std::string upload_dir;  // where uploads are kept while they arrive; "": $TMPDIR or /tmp
  std::vector<std::string> models = {"quern"};  // the names GET /v1/models lists

  // TLS on the port (https:// and wss://): PEM files, both or neither; re-read on SIGHUP.
  std::optional<std::string> tls_cert;  // the certificate chain, the server's first
  std::optional<std::string> tls_key;   // its private key
};

// The most memory the server's own buffers can take for one session, in bytes, when all of
// max_sessions are open and every limit is reached: its largest message as read and as decoded,
// its waiting audio, the chunk being fed, its queue of messages out, its share of
// max_buffered_seconds, and its last waiting audio, which its end feeds beyond it. Not counted:
// what each session's engines and detector keep (their state, a constant per session), and the
// offline passes' copies of an utterance (one per finalize worker).
std::size_t worst_case_session_bytes(const ServerOptions& options);

class Server {
 public:
  // Binds and listens (throws std::runtime_error naming the address when it cannot) and loads
  // the VAD model, so that the first session does not wait for it.
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port, and the admin port (0 without one).
  std::uint16_t port() const;
  std::uint16_t admin_port() const;
  // Serves until a drain ends. Returns true when every session was finalised and closed in time,
  // false when the drain deadline cut some off (the caller should exit without waiting).
  bool run();
  // Starts a drain: stop accepting, finalise every open utterance, send its final, close each
  // session with 1001; run() returns when all are closed or drain_seconds have passed.
  void drain();
  // Reads the token file and the TLS certificate and key again (as SIGHUP does); open sessions
  // stay. Throws std::runtime_error when one cannot be read or is not valid: then what was in use
  // stays in use (the other is still read again).
  void reload();

  Metrics& metrics();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
