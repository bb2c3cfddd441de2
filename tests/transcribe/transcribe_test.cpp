// Files: decoding an upload while it arrives, cutting at pauses, the fair pool, the transcript's
// formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/stand_ins/stand_in.h"
#include "tests/support/http_post.h"
#include "tests/support/paths.h"
#include "tests/support/wav.h"
#include "transcribe/audio_reader.h"
#include "transcribe/file_work.h"
#include "transcribe/segments.h"
#include "transcribe/spool.h"
#include "transcribe/transcript.h"
#include "utils/json_text.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string temp_dir() { return std::filesystem::temp_directory_path().string(); }

// `samples` written with libsndfile in `format`, returned as the file's bytes.
std::string encode(const std::vector<float>& samples, int format) {
  const auto path = std::filesystem::temp_directory_path() / "quern-transcribe-test.audio";
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

std::vector<float> read_all(transcribe::AudioReader& reader) {
  reader.set_target_rate(16000);
  std::vector<float> all, block(1000);
  while (const std::size_t n = reader.read(block))
    all.insert(all.end(), block.begin(), block.begin() + n);
  return all;
}

// Each container decodes from a spool that is written in small pieces by another thread while it
// is read, to the same samples as from the whole file: Ogg and MP3 (which read their end first)
// included. WAV and FLAC give samples before the second half of the file has come.
TEST(Spool, EveryContainerDecodesWhileItArrives) {
  const auto sample = quern_test::read_wav(quern_test::fixture("sample.wav")).samples;
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                           SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_OGG | SF_FORMAT_OPUS,
                           SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}) {
    SCOPED_TRACE(format);
    const std::string bytes = encode(sample, format);
    auto whole = std::make_shared<transcribe::Spool>(temp_dir());
    whole->append(bytes);
    whole->end_input();
    transcribe::AudioReader from_whole(whole, "whole");
    const auto expected = read_all(from_whole);
    ASSERT_GT(expected.size(), sample.size() * 9 / 10);

    auto spool = std::make_shared<transcribe::Spool>(temp_dir());
    const bool streams = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV ||
                         (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
    std::atomic<bool> decoding{false};
    bool decoded_from_half = false;
    std::jthread writer([&] {
      for (std::size_t at = 0; at < bytes.size(); at += 1000) {
        if (streams && at == bytes.size() / 2000 * 1000) {
          const auto until = std::chrono::steady_clock::now() + 10s;
          while (!decoding && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
          }
          decoded_from_half = decoding;
        }
        spool->append(std::string_view(bytes).substr(at, 1000));
        std::this_thread::sleep_for(50us);
      }
      spool->end_input();
    });
    transcribe::AudioReader reader(spool, "arriving");
    reader.set_target_rate(16000);
    std::vector<float> all, block(1000);
    while (const std::size_t n = reader.read(block)) {
      decoding = true;
      all.insert(all.end(), block.begin(), block.begin() + n);
    }
    EXPECT_EQ(all, expected);
    writer.join();
    EXPECT_EQ(decoded_from_half, streams);
  }
}

TEST(Spool, ReadsWaitForBytesAndCancelWakesThem) {
  transcribe::Spool spool(temp_dir());
  std::array<char, 4> out{};
  std::jthread late([&] {
    std::this_thread::sleep_for(20ms);
    spool.append("abcdef");
  });
  EXPECT_EQ(spool.read_at(2, out), 4u);
  EXPECT_EQ(std::string_view(out.data(), 4), "cdef");
  late.join();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    spool.cancel();
  });
  EXPECT_EQ(spool.read_at(6, out), 0u);  // waits for bytes that never come, until cancelled
  EXPECT_EQ(spool.size_when_complete(), -1);
  EXPECT_THROW(transcribe::Spool("/nonexistent-quern-dir"), std::runtime_error);
}

// Pieces hold exactly the file's samples at their times, whatever the chunking; none is longer
// than max_speech and its padding at both ends.
// A header is believed only as far as it is plausible: rates and channel counts at each limit are
// read, one beyond is refused with what is wrong, and none costs more than a block's memory.
TEST(AudioReader, HeadersAtAndBeyondEveryLimit) {
  const auto opened = [](std::uint32_t rate, std::uint16_t channels) -> std::string {
    auto spool = std::make_shared<transcribe::Spool>(temp_dir());
    std::string wav = quern_test::wav_header(rate, channels, 4096);
    wav.resize(wav.size() + 4096u * channels * 2);
    spool->append(wav);
    spool->end_input();
    try {
      transcribe::AudioReader reader(spool, "caf\xe9.wav");
      reader.set_target_rate(16000);
      std::vector<float> out(1600);
      std::size_t n = 0;
      while (const std::size_t got = reader.read(out)) n += got;
      // 4096 frames at `rate`, as 16 kHz (the resampler's edges aside).
      EXPECT_NEAR(static_cast<double>(n), 4096.0 * 16000 / rate, 64) << rate;
      return "read";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  };
  using transcribe::AudioReader;
  EXPECT_EQ(opened(AudioReader::kMinRate, 1), "read");
  EXPECT_EQ(opened(AudioReader::kMaxRate, 2), "read");
  EXPECT_EQ(opened(16000, AudioReader::kMaxChannels), "read");
  EXPECT_THAT(opened(AudioReader::kMinRate - 1, 1),
              ::testing::HasSubstr("its sample rate of 999 Hz is not one of audio"));
  EXPECT_THAT(opened(1, 1), ::testing::HasSubstr("1 Hz"));
  EXPECT_THAT(opened(AudioReader::kMaxRate + 1, 1), ::testing::HasSubstr("384001 Hz"));
  EXPECT_THAT(opened(16000, AudioReader::kMaxChannels + 1),
              ::testing::HasSubstr("33 channels; at most 32"));
}

TEST(SegmentCutter, PiecesAreTheFilesSamplesAtTheirTimesWhateverTheChunking) {
  const auto sample = quern_test::read_wav(quern_test::fixture("sample.wav")).samples;
  const transcribe::SegmentSettings settings{
      .end_threshold = {}, .min_speech = 0, .max_speech = 2.0, .pad = 0.2};
  std::vector<std::vector<transcribe::Piece>> runs;
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{777}, sample.size()}) {
    auto config = std::make_shared<utils::vad::VADConfig>(
        utils::vad::VADConfigFields{.sample_rate = 16000, .frame_size = 512, .use_model = false});
    transcribe::SegmentCutter cutter(config, settings);
    std::vector<transcribe::Piece> pieces;
    for (std::size_t at = 0; at < sample.size(); at += chunk) {
      const auto n = std::min(chunk, sample.size() - at);
      for (auto& p : cutter.feed(std::span(sample).subspan(at, n))) pieces.push_back(std::move(p));
    }
    for (auto& p : cutter.finish()) pieces.push_back(std::move(p));
    runs.push_back(std::move(pieces));
  }
  const auto& pieces = runs.front();
  ASSERT_GE(pieces.size(), 3u);  // three sentences, none longer than 2 s
  for (const auto& p : pieces) {
    EXPECT_LE(p.end - p.start, 2.0 + 2 * 0.2 + 1e-9);
    const auto from = static_cast<std::size_t>(std::llround(p.start * 16000));
    ASSERT_EQ(p.samples.size(), static_cast<std::size_t>(std::llround(p.end * 16000)) - from);
    EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.end(), sample.begin() + from));
  }
  for (const auto& run : runs) {
    ASSERT_EQ(run.size(), pieces.size());
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].samples, pieces[i].samples);
  }
}

transcribe::Piece piece(double start, double end) {
  return {start, end, std::vector<float>(static_cast<std::size_t>((end - start) * 16000), 0.1f)};
}

// A waitable job: its done callback's moment, and the other job's progress then.
struct Watched {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void wait() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done; }));
  }
  std::function<void()> callback(std::function<void()> also = {}) {
    return [this, also] {
      if (also) also();
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_all();
    };
  }
};

// One worker, a long file started first: a short file that comes later waits for the piece being
// recognised, not for the long file's others.
TEST(FileWork, AShortFileDoesNotWaitBehindALongOne) {
  stand_in::on("ParaformerOfflineASR", "transcribe", {.elapsed = 0.05});
  transcribe::FileWork work({.workers = 1, .backlog = 100, .background = false, .engines = {}});
  Watched long_done, short_done;
  auto long_job = work.open(long_done.callback());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(long_job->add(piece(i, i + 0.5)));
  long_job->end_audio(20);
  long_job->start({});
  std::this_thread::sleep_for(60ms);  // the long file's first piece is being recognised
  double long_progress_then = -1;
  auto short_job =
      work.open(short_done.callback([&] { long_progress_then = long_job->recognised_seconds(); }));
  ASSERT_TRUE(short_job->add(piece(0, 0.5)));
  short_job->end_audio(1);
  short_job->start({.language = "en", .hotwords = "alpha beta"});
  short_done.wait();
  EXPECT_LE(long_progress_then, 3 * 0.5);  // one or two pieces, not twenty
  long_done.wait();
  const auto transcript = long_job->transcript();
  ASSERT_EQ(transcript.pieces.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(transcript.pieces[i].segment, static_cast<std::int64_t>(i));
    EXPECT_EQ(transcript.pieces[i].start, static_cast<double>(i));
  }
  EXPECT_THAT(short_job->transcript().pieces.at(0).text, HasSubstr("language=en"));
  stand_in::clear();
}

// Cancelling wakes a decoder waiting for room, and the job ends once its running piece is done;
// an engine's failure is the job's error; a decoding failure ends the job at once.
TEST(FileWork, CancelFailAndEngineErrorsEndTheJob) {
  transcribe::FileWork work({.workers = 1, .backlog = 1, .background = false, .engines = {}});
  {
    Watched done;
    auto job = work.open(done.callback());
    ASSERT_TRUE(job->add(piece(0, 0.1)));
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);
      job->cancel();
    });
    EXPECT_FALSE(job->add(piece(1, 1.1)));  // the backlog is full until the cancel
    done.wait();
    EXPECT_TRUE(job->cancelled());
  }
  {
    Watched done;
    auto job = work.open(done.callback());
    job->fail("cannot read 'x': Format not recognised.");
    done.wait();
    EXPECT_TRUE(job->failed());
    EXPECT_FALSE(job->add(piece(0, 0.1)));
  }
  {
    stand_in::on("ParaformerOfflineASR", "transcribe", {.error = "out of memory"});
    Watched done;
    auto job = work.open(done.callback());
    ASSERT_TRUE(job->add(piece(0, 0.1)));
    job->end_audio(0.1);
    job->start({});
    done.wait();
    EXPECT_FALSE(job->failed());
    EXPECT_EQ(job->error(), "out of memory");
    stand_in::clear();
  }
}

quern::Final final_of(double start, double end, std::string text,
                      std::vector<quern::Word> words = {}) {
  quern::Final f;
  f.start = start;
  f.end = end;
  f.text = std::move(text);
  f.words = std::move(words);
  return f;
}

TEST(Transcript, EachFormat) {
  transcribe::Transcript t{
      .language = "en",
      .duration = 3723.5,
      .pieces = {
          final_of(0.5, 1.25, "Hello there.", {{"hello", 0.5, 0.8, 0.5}, {"there", 0.8, 1.25, {}}}),
          final_of(2, 3, ""),  // nothing recognised: no cue
          final_of(3661.0015, 3662, "A --> B\nC")}};
  using transcribe::Format;
  EXPECT_EQ(transcribe::render(t, Format::json), R"({"text":"Hello there. A --> B\nC"})"
                                                 "\n");
  EXPECT_EQ(transcribe::render(t, Format::text), "Hello there. A --> B\nC\n");
  EXPECT_EQ(transcribe::render(t, Format::srt),
            "1\n00:00:00,500 --> 00:00:01,250\nHello there.\n\n"
            "2\n01:01:01,002 --> 01:01:02,000\nA -> B C\n\n");
  EXPECT_EQ(transcribe::render(t, Format::vtt, {.segments = true, .words = true}),
            "WEBVTT\n\n00:00:00.500 --> 00:00:00.800\nhello\n\n"
            "00:00:00.800 --> 00:00:01.250\nthere\n\n");
  const auto verbose = nlohmann::json::parse(
      transcribe::render(t, Format::verbose_json, {.segments = false, .words = true}));
  EXPECT_EQ(verbose["duration"], 3723.5);
  EXPECT_FALSE(verbose.contains("segments"));
  EXPECT_EQ(verbose["words"][1],
            (nlohmann::json{{"word", "there"}, {"start", 0.8}, {"end", 1.25}}));
  const auto segments = nlohmann::json::parse(transcribe::render(t, Format::verbose_json));
  EXPECT_EQ(segments["segments"].size(), 3u);
  EXPECT_NEAR(segments["segments"][0]["avg_logprob"].get<double>(), std::log(0.5), 1e-9);
  EXPECT_FALSE(segments.contains("words"));
  EXPECT_FALSE(transcribe::parse_format("mp4"));
}

// An engine's text is not trusted to be UTF-8 either: every format comes out valid.
TEST(Transcript, TextThatIsNotUtf8) {
  transcribe::Transcript t{
      .language = "en", .duration = 2, .pieces = {final_of(0, 1, "caf\xe9 \xc3")}};
  for (const auto format : {transcribe::Format::json, transcribe::Format::verbose_json,
                            transcribe::Format::text, transcribe::Format::srt}) {
    const std::string out = transcribe::render(t, format);
    EXPECT_EQ(utils::valid_utf8(out), out);
    EXPECT_NE(out.find("caf\xef\xbf\xbd \xef\xbf\xbd"), std::string::npos) << out;
  }
  EXPECT_EQ(utils::utf8_prefix("ab\xc3\xa9", 3), "ab");  // never half a character
  EXPECT_EQ(utils::utf8_prefix("ab\xc3\xa9", 4), "ab\xc3\xa9");
  // A surrogate, a code point beyond U+10FFFF, an overlong '/': each byte replaced.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "\xef\xbf\xbd";
  EXPECT_EQ(utils::valid_utf8("\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf"), nine);
}

}  // namespace
