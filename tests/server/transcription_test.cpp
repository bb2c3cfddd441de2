// File transcriptions on the server: the form reader on bodies cut anywhere and on malformed ones,
// and the refusals and cancellation the clients' own tests (tests/api) do not reach.
#include "server/transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "server/multipart.h"
#include "server/reaper.h"
#include "testing/stand_ins/stand_in.h"
#include "tests/support/http_post.h"
#include "tests/support/test_server.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using quern_test::form_with_file;
using quern_test::post;
using quern_test::tone_wav;

// What a handler saw: each part's name, filename and bytes.
struct Collected : server::MultipartReader::Handler {
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  void begin(const server::FormPart& p) override {
    parts.emplace_back(p.name, p.filename.value_or("-"), "");
  }
  void data(std::span<const char> b) override {
    std::get<2>(parts.back()).append(b.data(), b.size());
  }
  void end() override {}
};

const std::string kBoundary = "xYz";
// A file whose bytes hold what looks like delimiters but is not one.
const std::string kFileBytes = std::string("RIFF\r\n--xY\r\n--xYq\0\xff", 20) + "\r\n-";
const std::string kForm =
    "preamble\r\n--xYz\r\n"
    "Content-Disposition: form-data; name=\"model\"\r\n\r\nfile-model-7\r\n"
    "--xYz  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".wav\"\r\n"
    "Content-Type: audio/wav\r\n\r\n" +
    kFileBytes + "\r\n--xYz--\r\nepilogue";

TEST(MultipartReader, TheSamePartsWhereverTheBodyIsCut) {
  for (std::size_t cut = 0; cut <= kForm.size(); ++cut) {
    server::MultipartReader reader(kBoundary);
    Collected got;
    reader.feed(std::string_view(kForm).substr(0, cut), got);
    reader.feed(std::string_view(kForm).substr(cut), got);
    ASSERT_TRUE(reader.complete()) << cut;
    ASSERT_EQ(got.parts.size(), 2u) << cut;
    EXPECT_EQ(got.parts[0], std::make_tuple("model", "-", "file-model-7"));
    EXPECT_EQ(got.parts[1], std::make_tuple("file", "a \"b\".wav", kFileBytes)) << cut;
  }
}

TEST(MultipartReader, MalformedBodiesAreRefusedWithWhatIsWrong) {
  const auto refused = [](const std::string& body) -> std::string {
    server::MultipartReader reader(kBoundary);
    Collected got;
    try {
      reader.feed(body, got);
    } catch (const server::FormError& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_THAT(refused("--xYz\r\nContent-Type: text/plain\r\n\r\nx"),
              HasSubstr("Content-Disposition"));
  EXPECT_THAT(refused("--xYz\r\nContent-Disposition: form-data\r\n\r\nx"),
              HasSubstr("without a name"));
  EXPECT_THAT(refused("--xYz\r\nContent-Disposition: attachment; name=a\r\n\r\n"),
              HasSubstr("not form-data"));
  EXPECT_THAT(refused("--xYz\r\nContent-Disposition: form-data; name=\"a\r\n\r\n"),
              HasSubstr("unterminated"));
  EXPECT_THAT(refused("--xYz junk\r\n"), HasSubstr("after a boundary"));
  EXPECT_THAT(refused("--xYz\r\nX: " + std::string(9000, 'a')), HasSubstr("too long"));
  std::string many;
  for (int i = 0; i < 65; ++i)
    many += "--xYz\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n";
  EXPECT_THAT(refused(many), HasSubstr("64 parts"));
}

TEST(MultipartReader, BoundaryOfAContentType) {
  EXPECT_EQ(server::boundary_of("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(server::boundary_of("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_FALSE(server::boundary_of("application/json"));
  EXPECT_FALSE(server::boundary_of("multipart/form-data"));
  EXPECT_FALSE(server::boundary_of("multipart/form-data; boundary=" + std::string(71, 'a')));
}

server::ServerOptions file_options() {
  server::ServerOptions o;
  o.vad_model = false;  // energy: the tone is speech
  o.max_upload_bytes = 4 << 20;
  o.max_transcriptions = 1;
  return o;
}

TEST(Transcriptions, RefusalsComeBeforeTheBodyAndInTheApisShape) {
  quern_test::TestServer server(file_options());
  // Too big, by its declared length: answered although the body never comes.
  const auto big = post(server.port(), "multipart/form-data; boundary=b", "", false, 8 << 20);
  EXPECT_EQ(big.status, 413) << big.text;
  EXPECT_THAT(big.text, HasSubstr(R"("param":"file")"));
  EXPECT_EQ(post(server.port(), "application/json", "{}").status, 415);
  const auto no_file =
      post(server.port(), "multipart/form-data; boundary=b",
           "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--b--\r\n");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_THAT(
      no_file.text,
      HasSubstr(
          R"({"error":{"message":"the form has no file","type":"invalid_request_error","param":"file","code":null}})"));
  // No body at all: answered at once, not when the stall limit has passed.
  const auto asked = std::chrono::steady_clock::now();
  const auto empty = post(server.port(), "multipart/form-data; boundary=b", "");
  EXPECT_EQ(empty.status, 400) << empty.text;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  const auto cut = post(server.port(), "multipart/form-data; boundary=b", "--b\r\nContent-Disp");
  EXPECT_EQ(cut.status, 400);
  EXPECT_THAT(cut.text, HasSubstr("closing boundary"));
  const auto format = post(server.port(), "multipart/form-data; boundary=b",
                           form_with_file(tone_wav(0.5),
                                          "--b\r\nContent-Disposition: form-data; "
                                          "name=\"response_format\"\r\n\r\nmp4\r\n"));
  EXPECT_EQ(format.status, 400);
  EXPECT_THAT(format.text, HasSubstr(R"("param":"response_format")"));
  EXPECT_EQ(server.metric("quern_transcriptions_open"), 0);
}

// A client that leaves while its file is transcribed cancels the work: its place is free long
// before the file would have been done, and the next client is served.
TEST(Transcriptions, AClientThatLeavesCancelsItsWork) {
  stand_in::on("ParaformerOfflineASR", "transcribe", {.elapsed = 0.5});
  quern_test::TestServer server(file_options());
  const std::string body = form_with_file(tone_wav(60));  // four pieces of 15 s: 2 s of work
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string request =
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "multipart/form-data; boundary=b\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.metric("quern_transcriptions_open"), 1);
  }  // gone
  const auto started = std::chrono::steady_clock::now();
  while (server.metric("quern_transcriptions_open") != 0 &&
         std::chrono::steady_clock::now() - started < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // the piece being recognised only
  stand_in::clear();
  const auto next =
      post(server.port(), "multipart/form-data; boundary=b", form_with_file(tone_wav(1)));
  EXPECT_EQ(next.status, 200) << next.text;
  EXPECT_THAT(next.text, HasSubstr(R"({"text":"[stand-in ParaformerOfflineASR)"));
}

// Letting a transcription go never waits for its decoding thread, however long that thread
// takes to see it (at idle priority on busy cores, it may take long): the I/O thread that lets
// it go serves every other client meanwhile. Here the thread is held in the job's callback.
TEST(Transcriptions, LettingOneGoNeverWaitsForItsDecodingThread) {
  server::Reaper reaper;
  transcribe::FileWork work({.workers = 1, .backlog = 1, .background = false, .engines = {}});
  const server::TranscriptionSetup setup{
      .spool_directory = std::filesystem::temp_directory_path().string(),
      .vad = std::make_shared<utils::vad::VADConfig>(),
      .segments = transcribe::kFilePieces,
      .reaper = &reaper};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // (The callback keeps its own future: it may still be waking when the test's locals go.)
  auto transcription = std::make_unique<server::Transcription>(work, setup, "b", [&held, released] {
    held = true;  // on the decoding thread: the file could not be decoded
    released.wait();
  });
  EXPECT_FALSE(transcription->feed(form_with_file("not audio at all")));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(held);
  auto let_go = std::async(std::launch::async, [&] { transcription.reset(); });
  const bool waited = let_go.wait_for(2s) == std::future_status::timeout;
  release.set_value();
  EXPECT_FALSE(waited) << "the destructor waited for the decoding thread";
}

}  // namespace
