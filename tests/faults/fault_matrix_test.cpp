// The fault matrix: each fault a client (or an engine) can bring to quern serve, on loopback,
// while a witness load of well-behaved real-time streams runs beside it. Each case checks the
// server's answer, and every case checks that the witness streams lost no final and saw no error,
// and that the server ends with no session open and no file descriptor more than it began with.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/load_test.h"
#include "testing/stand_ins/stand_in.h"
#include "tests/support/http_post.h"
#include "tests/support/test_server.h"

namespace {

using client::StreamClient;
using nlohmann::json;
using quern_test::TestServer;
using namespace std::chrono_literals;

std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// Polls `done` every 50 ms for at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both ends of 2,000 connections live in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  void SetUp() override {
    stand_in::set_journal(false);  // thousands of sessions: keep the test's memory flat
    stand_in::clear();
    fds_before_ = open_fds();
    server::ServerOptions o = options();
    o.max_sessions = 2100;
    o.max_message_bytes = quern_test::kFaultMessageLimit;
    o.max_send_queue = 64;
    o.send_timeout = 2.0;
    o.socket_send_buffer = 8192;
    o.config_timeout = 1.0;
    o.idle_timeout = 2.0;
    o.max_transcriptions = 4;  // one a client
    o.upload_min_rate = 4096;
    o.upload_stall_seconds = 1.0;
    o.upload_timeout = 6.0;
    service_ = std::make_unique<TestServer>(o);
    pcm_ = quern_test::sample_pcm();
  }

  // The servers' options: QUERN_TEST_IO_THREADS runs the matrix with that many I/O threads.
  static server::ServerOptions options() {
    server::ServerOptions o;
    if (const char* n = std::getenv("QUERN_TEST_IO_THREADS")) o.io_threads = std::stoul(n);
    return o;
  }

  // Well-behaved streams beside the fault: 6 clients, real time, `seconds` of speech each.
  void start_witness(double seconds = 6) {
    client::LoadTestOptions o;
    o.port = service_->port();
    o.streams = 6;
    o.audio = pcm_;
    o.seconds = seconds;
    witness_ = std::async(std::launch::async, [o] { return client::run_load_test(o); });
  }

  void TearDown() override {
    if (witness_.valid()) {
      const auto report = witness_.get();
      EXPECT_EQ(report["errors"], 0) << report;
      EXPECT_EQ(report["finals_received"], report["finals_expected"]) << report;
      EXPECT_GT(report["finals_received"].get<int>(), 0) << report;
    }
    EXPECT_TRUE(eventually([&] { return service_->metric("quern_sessions_open") == 0; }))
        << "sessions still open: " << service_->metric("quern_sessions_open");
    service_.reset();
    stand_in::clear();
    EXPECT_LE(open_fds(), fds_before_);
  }

  // The first `seconds` of the sample, in messages of 100 ms.
  void send_speech(StreamClient& client, double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t at = 0; at < n; at += 1600) client.send_pcm(std::span(pcm_).subspan(at, 1600));
  }

  // A session that has sent `seconds` of speech and seen the partials for it.
  std::unique_ptr<StreamClient> speaking_client(double seconds, std::uint16_t port = 0) {
    auto client = std::make_unique<StreamClient>("127.0.0.1", port ? port : service_->port());
    client->send_config({{"sample_rate", 16000}});
    EXPECT_EQ((*client->receive())["type"], "ready");
    const auto n = static_cast<std::size_t>(seconds * 16000);
    for (std::size_t at = 0; at < n; at += 1600)
      client->send_pcm(std::span(pcm_).subspan(at, 1600));
    double fed = 0;
    while (fed < seconds - 0.01) {
      const auto m = client->receive();
      if (!m) break;
      if ((*m)["type"] == "partial") fed = (*m)["time"];
    }
    return client;
  }

  std::unique_ptr<TestServer> service_;
  std::vector<std::int16_t> pcm_;
  std::future<nlohmann::ordered_json> witness_;
  std::size_t fds_before_ = 0;
};

TEST_F(FaultMatrix, AClientThatDisconnectsMidUtteranceIsForgotten) {
  start_witness();
  for (bool reset : {false, true}) {
    auto client = speaking_client(1.0);
    client->disconnect(reset);  // a FIN, then a TCP reset, without a close frame
  }
}

TEST_F(FaultMatrix, AClientThatDisconnectsDuringItsFinalisationIsForgotten) {
  start_witness();
  // The next offline pass takes a second: the client is gone before it returns.
  stand_in::once("ParaformerOfflineASR", "transcribe", {.elapsed = 1.0});
  auto client = speaking_client(2.0);
  client->send_end();
  std::this_thread::sleep_for(200ms);
  client->disconnect(true);
}

// What the test waits for is the server giving up on the client, not the client's own writes
// failing: once the server stops reading (its input full, or the client closed), a blocking write
// has no end of its own. So every write here has a deadline, and the verdict is the server's
// count of clients that do not read.
TEST_F(FaultMatrix, AClientThatStopsReadingIsDisconnected) {
  start_witness();
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().open(boost::asio::ip::tcp::v4());
  ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), service_->port()});
  ws.handshake("127.0.0.1", "/v1/stream");
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(R"({"sample_rate":16000})")));
  ws.binary(true);
  // Audio as fast as the server takes it, results never read: its partials pile up until the
  // server gives up on this client and closes the connection (the writes then fail).
  beast::error_code ec;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (std::size_t at = 0; !ec && std::chrono::steady_clock::now() < until; at += 1600) {
    bool written = false;
    ws.async_write(boost::asio::buffer(pcm_.data() + at % (pcm_.size() - 1600), 3200),
                   [&](beast::error_code e, std::size_t) {
                     ec = e;
                     written = true;
                   });
    ioc.restart();
    while (!written && std::chrono::steady_clock::now() < until) ioc.run_for(100ms);
  }
  const auto counted = [&] {
    return service_->metric("quern_errors_total{kind=\"slow_client\"}") >= 1;
  };
  EXPECT_TRUE(ec) << "the server still reads from a client that does not read";
  EXPECT_TRUE(eventually(counted))
      << client::http_get("127.0.0.1", service_->port(), "/metrics").body;
  beast::get_lowest_layer(ws).close(ec);
}

TEST_F(FaultMatrix, AClientSendingTenTimesFasterThanRealTimeGetsEveryFinal) {
  start_witness();
  StreamClient client("127.0.0.1", service_->port());
  client.send_config({{"sample_rate", 16000}});
  for (std::size_t at = 0; at + 1600 <= pcm_.size(); at += 1600) {
    client.send_pcm(std::span(pcm_).subspan(at, 1600));
    std::this_thread::sleep_for(10ms);  // 100 ms of audio every 10 ms
  }
  client.send_end();
  int finals = 0;
  for (const auto& m : quern_test::all_messages(client)) {
    if (m["type"] == "final") {
      EXPECT_EQ(m["segment"], finals++);
    }
  }
  EXPECT_GE(finals, 3);  // the sample's three sentences
  EXPECT_EQ(client.close_code(), 1000);
}

TEST_F(FaultMatrix, ProtocolFaultsAreAnsweredWhileOthersStream) {
  start_witness();
  for (const auto& c : quern_test::protocol_faults()) {
    SCOPED_TRACE(c.name);
    quern_test::expect_answer(service_->port(), c);
  }
}

TEST_F(FaultMatrix, TinyOrFastMessagesEarnAPassPerTenthOfASecondOfAudio) {
  start_witness();
  StreamClient client("127.0.0.1", service_->port());
  client.send_config({{"sample_rate", 16000}});
  ASSERT_EQ((*client.receive())["type"], "ready");
  // 250 messages of 4 samples, 2 ms apart; then 2 s as fast as the server reads.
  for (std::size_t i = 0; i < 250; ++i) {
    client.send_pcm(std::span(pcm_).subspan(8000 + 4 * i, 4));
    std::this_thread::sleep_for(2ms);
  }
  for (std::size_t at = 9000; at < 9000 + 32000; at += 2048) {
    client.send_pcm(std::span(pcm_).subspan(at, 2048));
  }
  client.send_end();
  int partials = 0, finals = 0;
  double time = 0;
  for (const auto& m : quern_test::all_messages(client)) {
    if (m["type"] == "final") ++finals;
    if (m["type"] != "partial") continue;
    ++partials;
    EXPECT_LE(m["time"].get<double>() - time, 0.1 + 1e-9) << m;  // a pass feeds 100 ms at most
    time = m["time"];
  }
  // A pass per 100 ms; an utterance's end, the end of the stream and a pause may each cut one
  // short.
  EXPECT_LE(partials, (1000 + 32000) / 1600 + 2 * finals + 2);
  EXPECT_EQ(client.close_code(), 1000);
}

TEST_F(FaultMatrix, NonFiniteFloatSamplesAreCleaned) {
  start_witness();
  StreamClient client("127.0.0.1", service_->port());
  client.send_config({{"sample_rate", 16000}, {"format", "f32le"}});
  // The first sentence, with NaN and -inf among its samples.
  std::vector<float> audio(pcm_.begin(), pcm_.begin() + 4 * 16000);
  for (auto& v : audio) v /= 32768;
  for (std::size_t i = 0; i < audio.size(); i += 97) audio[i] = (i % 2) ? NAN : -INFINITY;
  for (std::size_t at = 0; at < audio.size(); at += 1000) {
    client.send_binary(std::as_bytes(std::span(audio).subspan(at, 1000)));
  }
  client.send_end();
  const auto messages = quern_test::all_messages(client);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "final");
  EXPECT_EQ(client.close_code(), 1000);
}

TEST_F(FaultMatrix, NoConfigOrNoMessageInTimeIsClosed) {
  start_witness();
  StreamClient silent("127.0.0.1", service_->port());
  EXPECT_EQ((*silent.receive())["type"], "error");
  EXPECT_FALSE(silent.receive());
  EXPECT_EQ(silent.close_code(), 1008);
  auto idle = speaking_client(0.5);
  std::optional<json> error;
  while (auto m = idle->receive()) {
    if ((*m)["type"] == "error") error = *m;
  }
  ASSERT_TRUE(error);
  EXPECT_NE((*error)["message"].get<std::string>().find("idle timeout"), std::string::npos);
  EXPECT_EQ(idle->close_code(), 1008);
}

TEST_F(FaultMatrix, TwoThousandIdleConnectionsAreHeldAndReleased) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4400) {  // both ends of each connection, and the I/O contexts' own
    GTEST_SKIP() << "needs 4400 open files; this system allows " << limit.rlim_cur;
  }
  start_witness(8);
  client::LoadTestOptions o;
  o.port = service_->port();
  o.streams = 2000;
  o.audio = pcm_;
  o.idle = true;
  o.seconds = 1.5;  // under the idle timeout: each ends normally
  o.connect_rate = 2000;
  const auto report = client::run_load_test(o);
  EXPECT_EQ(report["errors"], 0) << report;
}

TEST_F(FaultMatrix, ConnectionsBeyondTheLimitAreRefusedAndTheLimitFrees) {
  server::ServerOptions o = options();
  o.max_sessions = 3;
  TestServer small(o);
  std::vector<std::unique_ptr<StreamClient>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::make_unique<StreamClient>("127.0.0.1", small.port()));
  EXPECT_THROW(StreamClient("127.0.0.1", small.port()), client::UpgradeRefused);
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    try {
      StreamClient again("127.0.0.1", small.port());
      return true;
    } catch (const client::UpgradeRefused&) {
      return false;
    }
  }));
}

TEST_F(FaultMatrix, ClientsChurningWhileTheOfflinePoolIsFullStrandNoSession) {
  server::ServerOptions o = options();
  o.max_sessions = 8;
  o.finalize_workers = 1;
  TestServer small(o);
  StreamClient witness("127.0.0.1", small.port());
  witness.send_config({{"sample_rate", 16000}});
  EXPECT_EQ((*witness.receive())["type"], "ready");
  send_speech(witness, 2.0);
  // The one finalisation worker is busy for 6 s with another session's last utterance.
  stand_in::once("ParaformerOfflineASR", "transcribe", {.elapsed = 6.0});
  StreamClient blocker("127.0.0.1", small.port());
  blocker.send_config({{"sample_rate", 16000}});
  send_speech(blocker, 2.0);
  blocker.send_end();
  std::this_thread::sleep_for(300ms);

  // 300 clients configure and vanish; each keeps its place until its work is done, so some are
  // refused, and none pushes another session's work out of a queue.
  for (int i = 0; i < 300; ++i) {
    try {
      StreamClient churn("127.0.0.1", small.port());
      churn.send_config({{"sample_rate", 16000}});
      churn.disconnect(i % 2 == 0);
    } catch (const client::UpgradeRefused&) {
      std::this_thread::sleep_for(2ms);
    }
  }
  // A new session (once the last places are free) is ready at once: loading does not wait behind
  // offline passes.
  std::unique_ptr<StreamClient> late;
  ASSERT_TRUE(eventually([&] {
    try {
      late = std::make_unique<StreamClient>("127.0.0.1", small.port());
      return true;
    } catch (const client::UpgradeRefused&) {
      return false;
    }
  }));
  const auto asked = std::chrono::steady_clock::now();
  late->send_config({{"sample_rate", 16000}});
  const auto ready = late->receive(3);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["type"], "ready");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  late->disconnect();

  witness.send_end();
  for (auto* client : {&blocker, &witness}) {
    const auto messages = quern_test::all_messages(*client);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["type"], "final") << messages.back();
    EXPECT_EQ(client->close_code(), 1000);
  }
  EXPECT_TRUE(eventually([&] { return small.metric("quern_sessions_open") == 0; }));
  small.server().drain();
  EXPECT_TRUE(small.drained_cleanly());
}

TEST_F(FaultMatrix, ClientsThatEndJustAfterADrainBeganGetTheirFinal) {
  TestServer replica(options());
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(speaking_client(2.0, replica.port()));
  stand_in::on("ParaformerOfflineASR", "transcribe", {.elapsed = 0.5});
  replica.server().drain();
  ASSERT_TRUE(eventually([&] { return replica.server().metrics().draining.load(); }));
  std::this_thread::sleep_for(100ms);
  for (auto& c : clients) c->send_end();  // each finished its file as the drain began
  for (auto& c : clients) {
    const auto messages = quern_test::all_messages(*c);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["type"], "final") << messages.back();
    EXPECT_EQ(c->close_code(), 1001);
  }
  EXPECT_TRUE(replica.drained_cleanly());
}

TEST_F(FaultMatrix, TwoHundredSessionsSendingMaximalMessagesStayWithinTheMemoryBound) {
  server::ServerOptions o = options();
  o.max_sessions = 200;
  o.max_buffered_seconds = 400;  // 2 s a session: reached here, so sessions are held back
  o.send_timeout = 60;           // its clients read only once they have sent everything
  TestServer big(o);
  std::vector<std::int16_t> pcm8k;
  for (std::size_t i = 0; i < pcm_.size(); i += 2) pcm8k.push_back(pcm_[i]);
  const std::size_t message = 8000;  // 1 s at 8 kHz: the largest audio message the server takes
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<StreamClient>("127.0.0.1", big.port()));
    // No pause ends an utterance: each would hold all its audio but for the budget.
    clients.back()->send_config(
        {{"sample_rate", 8000}, {"vad", {{"silence", 10}}}, {"endpoint", {{"max_utterance", 60}}}});
  }
  for (auto& c : clients) ASSERT_EQ((*c->receive())["type"], "ready");
  // A first pass each, so that what a session keeps whatever its audio (its engines', detector's
  // and resampler's state) is there before the measure starts: from here on only its buffers grow.
  for (auto& c : clients) c->send_pcm(std::span(pcm8k).subspan(0, 2400));
  for (auto& c : clients) {
    for (auto m = c->receive(); m && (*m)["type"] != "partial"; m = c->receive()) {
    }
  }
  const std::size_t before = resident_bytes();
  std::atomic<bool> sending{true};
  std::size_t peak = before;
  std::int64_t most_buffered = 0;
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak, resident_bytes());
      most_buffered = std::max(most_buffered, big.server().metrics().buffered_samples.load());
      std::this_thread::sleep_for(10ms);
    }
  });
  for (std::size_t m = 0; m < 5; ++m) {
    for (auto& c : clients) c->send_pcm(std::span(pcm8k).subspan(2400 + m * message, message));
  }
  for (auto& c : clients) c->send_end();
  for (auto& c : clients) {
    const auto messages = quern_test::all_messages(*c);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const json& m) { return m["type"] == "final"; }));
    EXPECT_EQ(c->close_code(), 1000) << messages.back();
  }
  sending = false;
  sampler.join();
  // The budget, and beyond it only each stream's end: at most its waiting audio (1 s and a
  // message of 1 s, and the resampler's delay).
  EXPECT_LE(most_buffered, 400 * 16000 + 200 * (16000 + 16000 + 256));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // (shadow memory, quarantine)
  // Memory the session set aside counts as it is touched.
  EXPECT_LE((peak - before) / 200, server::worst_case_session_bytes(o));
#endif
}

TEST_F(FaultMatrix, SilenceBeyondTheBudgetHoldsNoSessionBack) {
  server::ServerOptions o = options();
  o.max_sessions = 2;
  o.max_buffered_seconds = 1;  // less than the silence each client sends first
  TestServer tight(o);
  std::vector<std::int16_t> audio(5 * 16000, 0);
  audio.insert(audio.end(), pcm_.begin(), pcm_.begin() + 4 * 16000);
  StreamClient client("127.0.0.1", tight.port());
  client.send_config({{"sample_rate", 16000}});
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    client.send_pcm(std::span(audio).subspan(at, 1600));
  }
  client.send_end();
  const auto messages = quern_test::all_messages(client);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "final") << messages.back();
  EXPECT_EQ(client.close_code(), 1000);
}

TEST_F(FaultMatrix, AnEngineThatThrowsInFinalizeCostsOnlyThatUtterancesText) {
  // Every offline pass of the first sentence fails (the one run ahead at its pause, if any, and
  // the final's); the engine is well again for the second.
  stand_in::on("ParaformerOfflineASR", "transcribe", {.error = "scripted failure"});
  StreamClient client("127.0.0.1", service_->port());
  client.send_config({{"sample_rate", 16000}});
  send_speech(client, 5.0);  // the first sentence and its pause
  std::vector<json> finals;
  while (finals.empty()) {
    const auto m = client.receive();
    ASSERT_TRUE(m);
    if ((*m)["type"] == "final") finals.push_back(*m);
  }
  stand_in::on("ParaformerOfflineASR", "transcribe", {});
  for (std::size_t at = 5 * 16000; at < 10 * 16000; at += 1600) {
    client.send_pcm(std::span(pcm_).subspan(at, 1600));  // the second sentence
  }
  client.send_end();
  for (const auto& m : quern_test::all_messages(client)) {
    if (m["type"] == "final") finals.push_back(m);
  }
  ASSERT_GE(finals.size(), 2u);
  EXPECT_EQ(finals[0]["text"], "");
  EXPECT_EQ(finals[0]["error"], "recognition failed");  // the engine's words stay in the log
  EXPECT_FALSE(finals[1].contains("error"));
  EXPECT_NE(finals[1]["text"], "");
  EXPECT_EQ(client.close_code(), 1000);
  start_witness();  // and the server serves on
}

TEST_F(FaultMatrix, AnEngineThatTakesTenSecondsHoldsUpOnlyItsOwnSession) {
  stand_in::once("ParaformerOfflineASR", "transcribe", {.elapsed = 10.0});
  StreamClient slow("127.0.0.1", service_->port());
  slow.send_config({{"sample_rate", 16000}});
  send_speech(slow, 5.0);
  slow.send_end();
  std::this_thread::sleep_for(500ms);  // its finalisation has begun
  const auto started = std::chrono::steady_clock::now();
  start_witness(6);  // finishes, finals and all, while the slow pass runs
  const auto report = witness_.get();
  EXPECT_EQ(report["errors"], 0) << report;
  EXPECT_EQ(report["finals_received"], report["finals_expected"]) << report;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9.5s);
  const auto messages = quern_test::all_messages(slow);
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const json& m) { return m["type"] == "final"; }));
  EXPECT_EQ(slow.close_code(), 1000);
}

// Uploads that no client should be able to hurt anyone with, while the witnesses stream: each
// is answered in the API's error shape, and the process serves on.
TEST_F(FaultMatrix, HostileUploadsAreAnsweredInTheirShapeWhileOthersStream) {
  start_witness();
  using quern_test::form_with_file;
  using quern_test::post;
  using quern_test::wav_header;
  const std::uint16_t port = service_->port();
  const std::string form = "multipart/form-data; boundary=b";
  const auto error_of = [](const quern_test::Reply& r) {
    const json j = json::parse(r.body(), nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"] : json::object();
  };
  // A file name in Latin-1 and a body that is not audio (this ended the process).
  const auto latin = post(port, form, form_with_file("not audio at all", "", "caf\xe9.txt"));
  EXPECT_EQ(latin.status, 400) << latin.text;
  EXPECT_EQ(error_of(latin)["code"], "invalid_file") << latin.text;
  EXPECT_NE(latin.body().find("caf\xef\xbf\xbd.txt"), std::string::npos) << latin.text;
  // A field name whose 64th byte is inside a character, refused for its value's length while
  // more of the body is still coming (and is read meanwhile).
  const std::string name = std::string(63, 'n') + "\xc3\xa9";
  const auto field = post(port, form,
                          "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                              std::string(5000, 'v') + "\r\n" +
                              quern_test::form_with_file(std::string(600000, 'x')));
  EXPECT_EQ(field.status, 400);
  EXPECT_EQ(error_of(field)["message"], "the form is not valid: the field '" +
                                            std::string(63, 'n') + "' is longer than 4096 bytes");
  // 400 KB whose header says 1 Hz: refused at its header, without the memory it would take
  // (16,000 samples out for each one in).
  std::string one_hz = wav_header(1, 1, 200000);
  one_hz.resize(one_hz.size() + 400000, '\x01');
  const auto before = static_cast<std::int64_t>(resident_bytes());
  const auto asked = std::chrono::steady_clock::now();
  const auto slow = post(port, form, form_with_file(one_hz));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_LT(static_cast<std::int64_t>(resident_bytes()) - before, 64 << 20);
  EXPECT_EQ(slow.status, 400);
  EXPECT_EQ(error_of(slow)["code"], "invalid_file");
  EXPECT_NE(slow.body().find("1 Hz"), std::string::npos) << slow.text;
  // More channels than are read.
  std::string wide = wav_header(16000, 1000, 100);
  wide.resize(wide.size() + 200000, '\x01');
  const auto channels = post(port, form, form_with_file(wide));
  EXPECT_EQ(channels.status, 400);
  EXPECT_NE(channels.body().find("1000 channels"), std::string::npos) << channels.text;
  // A refusal shared with the other routes is in this route's shape too.
  boost::asio::io_context ioc;
  auto socket = quern_test::connect_from(ioc, port);
  boost::asio::write(socket,
                     boost::asio::buffer(quern_test::upload_head(form, 10, "rebound.example")));
  const auto host = quern_test::read_reply(socket);
  EXPECT_EQ(host.status, 421);
  EXPECT_EQ(error_of(host)["message"], "this server does not answer to that name") << host.text;
}

// Slow and stalled uploads cannot keep the transcriptions' places: each gets 408, one address
// holds no more than its share, and a well-behaved client is served meanwhile.
TEST_F(FaultMatrix, SlowUploadsLoseTheirPlace) {
  start_witness();
  const std::uint16_t port = service_->port();
  const std::string form = "multipart/form-data; boundary=b";
  const std::string body = quern_test::form_with_file(quern_test::tone_wav(3));
  boost::asio::io_context ioc;
  // Sends `body` from 127.0.0.2 at `rate` bytes a second until the server answers.
  const auto trickle = [&](double rate, std::size_t stop_after = SIZE_MAX) {
    auto socket = quern_test::connect_from(ioc, port, "127.0.0.2");
    boost::asio::write(socket, boost::asio::buffer(quern_test::upload_head(form, body.size())));
    boost::system::error_code ec;
    const std::size_t step = static_cast<std::size_t>(rate / 10);
    for (std::size_t at = 0; at < std::min(body.size(), stop_after) && !ec; at += step) {
      if (socket.available(ec) > 0) break;  // answered
      boost::asio::write(socket, boost::asio::buffer(body.substr(at, step)), ec);
      std::this_thread::sleep_for(100ms);
    }
    return quern_test::read_reply(socket);
  };
  const auto error_of = [](const quern_test::Reply& r) {
    const json j = json::parse(r.body(), nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"] : json::object();
  };
  // While a trickle below the least rate holds its client's one place, that client gets no
  // second, and another client is served.
  auto slow = std::async(std::launch::async, [&] { return trickle(2000); });
  std::this_thread::sleep_for(300ms);
  const auto second = [&] {
    boost::asio::io_context io;
    auto socket = quern_test::connect_from(io, port, "127.0.0.2");
    boost::asio::write(socket,
                       boost::asio::buffer(quern_test::upload_head(form, body.size()) + body));
    return quern_test::read_reply(socket);
  }();
  EXPECT_EQ(second.status, 429) << second.text;
  EXPECT_EQ(error_of(second)["code"], "rate_limit_exceeded");
  const auto good = quern_test::post(port, form, body);
  EXPECT_EQ(good.status, 200) << good.text;
  const auto too_slow = slow.get();
  EXPECT_EQ(too_slow.status, 408) << too_slow.text;
  EXPECT_EQ(error_of(too_slow)["message"], "the upload is slower than 4096 bytes a second");
  // Nothing at all for the stall limit.
  const auto stalled = trickle(100000, 1000);
  EXPECT_EQ(stalled.status, 408) << stalled.text;
  EXPECT_EQ(error_of(stalled)["message"], "the upload sent nothing for 1 s");
  // Fast enough, but longer than an upload may take.
  const auto endless = trickle(8000);
  EXPECT_EQ(endless.status, 408) << endless.text;
  EXPECT_EQ(error_of(endless)["message"], "the upload took longer than 6 s");
  EXPECT_GE(service_->metric("quern_errors_total{kind=\"timeout\"}"), 3);
}

// An exception nobody expected — here of no standard type, from a host's engine — ends only the
// session it came from (an internal error, counted); the pools and the tick serve on.
TEST_F(FaultMatrix, AnExceptionOfAnyTypeEndsOnlyItsSession) {
  for (const char* op : {"load", "stream_generate"}) {
    SCOPED_TRACE(op);
    stand_in::once("ParaformerStreamASR", op, {.callback = [] { throw 42; }});
    StreamClient victim("127.0.0.1", service_->port());
    victim.send_config({{"sample_rate", 16000}});
    send_speech(victim, 1.0);
    const auto messages = quern_test::all_messages(victim);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back()["type"], "error") << messages.back();
    EXPECT_EQ(messages.back()["message"], "internal error");
    EXPECT_EQ(victim.close_code(), 1011);
  }
  EXPECT_EQ(service_->metric("quern_errors_total{kind=\"internal\"}"), 2);
  // A file worker's engine: that file's answer says recognition failed.
  stand_in::once("ParaformerOfflineASR", "transcribe", {.callback = [] { throw 42; }});
  std::string speech = quern_test::wav_header(16000, 1, 4 * 16000);  // the first sentence
  speech.append(reinterpret_cast<const char*>(pcm_.data()), 4 * 16000 * 2);
  const auto file = quern_test::post(service_->port(), "multipart/form-data; boundary=b",
                                     quern_test::form_with_file(speech));
  EXPECT_EQ(file.status, 500) << file.text;
  EXPECT_NE(file.body().find("recognition failed"), std::string::npos) << file.text;
  start_witness();  // and everyone else is served
}

}  // namespace
