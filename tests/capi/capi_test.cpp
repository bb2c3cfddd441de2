// The C API as a C host meets it: misuse answered with a status (never a crash, also under
// AddressSanitizer), the same results as the C++ stream and detector, engines written in C
// through the seam, and engine failures, C or C++, turned into statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quern.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "testing/stand_ins/stand_in.h"
#include "testing/stand_ins/stand_in_engine.h"
#include "tests/support/log_capture.h"
#include "utils/vad/vad_detector.h"

namespace {

using ::testing::HasSubstr;

// Stretches of a 440 Hz tone (speech to the energy detector) and silence, as 16-bit samples.
std::vector<int16_t> tone(std::initializer_list<std::pair<double, double>> stretches) {
  // One sample per 1/16000 s: a stretch of 0.3 s gives 4800 samples (seconds × 16000, truncated),
  // and `i` restarts at 0 in each stretch, so each stretch's sine starts at phase zero. Level 0
  // gives silence; level 0.5 peaks near 16383.
  std::vector<int16_t> out;
  for (const auto& [seconds, level] : stretches) {
    for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
      out.push_back(
          static_cast<int16_t>(level * 32767 * std::sin(2 * std::numbers::pi * 440 * i / 16000)));
    }
  }
  return out;
}
// 0.3 s silence, 1.0 s tone, 0.8 s silence, 1.2 s tone, 1.0 s silence: 4.3 s or 68800 samples. The
// 0.8 s pause is longer than the 0.3 s detector silence of c_options(), so the tests expect two
// utterances, one per tone.
const std::vector<int16_t> kSpeech = tone({{0.3, 0}, {1.0, 0.5}, {0.8, 0}, {1.2, 0.5}, {1.0, 0}});

std::vector<float> floats(const std::vector<int16_t>& s) {
  std::vector<float> out(s.size());
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0; the float and
  // 16-bit runs are compared against one expected outcome, so this scaling has to give the same
  // results as the s16 feed.
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
  return out;
}

// Mirrors the C++ options of FloatAndSixteenBitFeedsGiveWhatTheCppStreamGives (vad_silence as
// silence_duration, vad_padding as speech_padding, language, hotwords); changing one side alone
// breaks that comparison. The init call sets size and every other field first.
quern_stream_options c_options() {
  quern_stream_options o;
  quern_stream_options_init(&o);
  o.vad_silence = 0.3;
  o.vad_padding = 0.1;
  o.language = "en";
  o.hotwords = "alpha beta";
  return o;
}

// A final as one line.
std::string line(int64_t segment, double start, double end, const std::string& reason,
                 const std::string& text, const std::string& error, std::size_t words) {
  // std::to_string prints doubles with six decimals (1.3 becomes "1.300000"), so comparing lines
  // compares times to the microsecond; an empty error leaves two spaces before "words=".
  return std::to_string(segment) + " " + std::to_string(start) + "-" + std::to_string(end) + " " +
         reason + " " + text + " " + error + " words=" + std::to_string(words);
}

// Each final as a line, and each partial as its text and records, of a run.
struct Outcome {
  std::vector<std::string> finals, partials;
  quern_status status = QUERN_OK;
};

// On a failing status only the status is kept and `u` is neither read nor freed; on success the
// update is read, then freed, and must not be touched afterwards.
void take(Outcome& run, quern_status status, const quern_update* u) {
  if (status != QUERN_OK) {
    run.status = status;
    return;
  }
  for (std::size_t i = 0; i < u->final_count; ++i) {
    const quern_final& f = u->finals[i];
    run.finals.push_back(
        line(f.segment, f.start, f.end, f.reason_text, f.text, f.error, f.word_count));
  }
  // Text followed by the results JSON, built the same way the C++ side builds it from its first
  // record's "text" and the ordered JSON dump.
  if (u->partial) run.partials.push_back(std::string(u->partial->text) + u->partial->results_json);
  quern_update_free(u);
}

template <class Sample>
Outcome run_c(quern_stream s, const std::vector<Sample>& samples) {
  Outcome run;
  const quern_update* u = nullptr;
  quern_status status = QUERN_OK;
  // Chunks of 1600 samples (0.1 s at 16 kHz); kSpeech's 68800 samples make exactly 43. The loop
  // stops at the first failing status, so run.status is the first failure.
  for (std::size_t at = 0; at < samples.size() && run.status == QUERN_OK; at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
    // Chooses the float or the 16-bit entry point at compile time from the sample type.
    if constexpr (std::is_same_v<Sample, float>) {
      status = quern_stream_feed(s, samples.data() + at, n, &u);
    } else {
      status = quern_stream_feed_s16(s, samples.data() + at, n, &u);
    }
    take(run, status, u);
  }
  // finish() runs only when every feed succeeded, so a failed run ends with the feed's status and
  // no finish.
  if (run.status == QUERN_OK) {
    status = quern_stream_finish(s, 0, &u);
    take(run, status, u);
  }
  return run;
}

class CApiTest : public ::testing::Test {
 protected:
  // Clearing at construction keeps behaviour scripted by an earlier test from reaching this one.
  CApiTest() { stand_in::clear(); }
  ~CApiTest() override {
    stand_in::install();  // back from any engines a test provided
    stand_in::clear();
  }
  quern_test::LogCapture log{quern_test::Level::error};
};

TEST_F(CApiTest, MisuseIsAStatusAndAMessageNeverACrash) {
  // Starts nonzero so the next checks show a failing create writes a zero handle instead of
  // leaving the old value.
  quern_stream s{42};
  quern_stream_options o = c_options();
  EXPECT_EQ(quern_stream_create(nullptr, &s), QUERN_ERROR_ARGUMENT);
  EXPECT_EQ(s.id, 0u);
  EXPECT_STREQ(quern_last_error(), "options is null");
  EXPECT_EQ(quern_stream_create(&o, nullptr), QUERN_ERROR_ARGUMENT);
  // Too small by 4, too large by 8, and zero are each refused, and the message names the size
  // given.
  for (const std::size_t size : {sizeof o - 4, sizeof o + 8, std::size_t{0}}) {
    o.size = size;
    EXPECT_EQ(quern_stream_create(&o, &s), QUERN_ERROR_ARGUMENT) << size;
    EXPECT_THAT(quern_last_error(), HasSubstr("size is " + std::to_string(size)));
  }
  o = c_options();
  o.sample_rate = 0;
  EXPECT_EQ(quern_stream_create(&o, &s), QUERN_ERROR_ARGUMENT);
  o = c_options();
  // NaN is refused like the C++ Stream's rule that speculate_after be finite.
  o.speculate_after = std::nan("");
  EXPECT_EQ(quern_stream_create(&o, &s), QUERN_ERROR_ARGUMENT);

  const quern_update* u = nullptr;
  EXPECT_EQ(quern_stream_feed(quern_stream{0}, nullptr, 0, &u), QUERN_ERROR_HANDLE);
  EXPECT_STREQ(quern_last_error(), "the stream handle is zero");
  EXPECT_EQ(quern_stream_destroy(quern_stream{0}), QUERN_ERROR_HANDLE);

  o = c_options();
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  EXPECT_STREQ(quern_last_error(), "");
  const int16_t some[4] = {1, 2, 3, 4};
  // Null samples with a nonzero count are an argument error; null with a count of 0 is accepted
  // further down.
  EXPECT_EQ(quern_stream_feed(s, nullptr, 10, &u), QUERN_ERROR_ARGUMENT);
  EXPECT_EQ(quern_stream_feed_s16(s, some, 4, nullptr), QUERN_ERROR_ARGUMENT);
  EXPECT_EQ(quern_stream_speculate(s, nullptr), QUERN_ERROR_ARGUMENT);
  EXPECT_EQ(quern_stream_waiting(s, nullptr), QUERN_ERROR_ARGUMENT);
  ASSERT_EQ(quern_stream_feed(s, nullptr, 0, &u), QUERN_OK);  // nothing is no error
  quern_update_free(u);
  ASSERT_EQ(quern_stream_finish(s, 0, &u), QUERN_OK);
  quern_update_free(u);
  // After finish, feeding is a state error and `u` is set to null, so a host never frees a stale
  // update.
  EXPECT_EQ(quern_stream_feed_s16(s, some, 4, &u), QUERN_ERROR_STATE);
  EXPECT_EQ(u, nullptr);
  EXPECT_THAT(quern_last_error(), HasSubstr("after finish"));

  // A destroyed handle, and one of another kind, are found out.
  quern_vad_options vo;
  quern_vad_options_init(&vo);
  quern_vad vad;
  ASSERT_EQ(quern_vad_create(&vo, &vad), QUERN_OK);
  // A live detector's id given as a stream is refused: a handle's kind is checked, not just its
  // slot.
  EXPECT_EQ(quern_stream_poll(quern_stream{vad.id}, &u), QUERN_ERROR_HANDLE);
  ASSERT_EQ(quern_stream_destroy(s), QUERN_OK);
  int64_t waiting = 0;
  // The braced list runs every call, left to right, before the loop checks them; each, destroy
  // included, answers HANDLE, and the message checked next comes from the last call, destroy.
  for (quern_status st : {quern_stream_feed(s, nullptr, 0, &u), quern_stream_poll(s, &u),
                          quern_stream_finish(s, 1, &u), quern_stream_load(s),
                          quern_stream_state(s, nullptr, nullptr),
                          quern_stream_waiting(s, &waiting), quern_stream_destroy(s)}) {
    EXPECT_EQ(st, QUERN_ERROR_HANDLE);
  }
  EXPECT_STREQ(quern_last_error(), "the stream handle is not a live stream");
  quern_stream again;  // the slot is reused; the old handle still is not this stream
  ASSERT_EQ(quern_stream_create(&o, &again), QUERN_OK);
  // Even after a new stream was created, the destroyed handle still fails.
  EXPECT_EQ(quern_stream_poll(s, &u), QUERN_ERROR_HANDLE);
  EXPECT_EQ(quern_stream_destroy(again), QUERN_OK);

  // The detector and the seam check theirs alike.
  quern_vad_result r;
  const quern_vad pair[2] = {vad, vad};
  const float* chunks[2] = {nullptr, nullptr};
  const size_t counts[2] = {0, 0};
  quern_vad_result results[2];
  EXPECT_EQ(quern_vad_process(vad, nullptr, 512, &r), QUERN_ERROR_ARGUMENT);
  EXPECT_EQ(quern_vad_process_batch(pair, chunks, counts, 2, results), QUERN_ERROR_ARGUMENT);
  // An empty batch is accepted even with every pointer null.
  EXPECT_EQ(quern_vad_process_batch(nullptr, nullptr, nullptr, 0, nullptr), QUERN_OK);
  // A size of 4 is too small for the options struct, so create refuses it.
  vo.size = 4;
  EXPECT_EQ(quern_vad_create(&vo, &vad), QUERN_ERROR_ARGUMENT);
  ASSERT_EQ(quern_vad_destroy(pair[0]), QUERN_OK);
  // Reset on the destroyed detector is a handle error; the copy in `pair` still holds its id.
  EXPECT_EQ(quern_vad_reset(pair[0]), QUERN_ERROR_HANDLE);
  quern_engine_class none{};
  // An unknown class name is refused, and the message lists the known class names.
  EXPECT_EQ(quern_provide("NoSuchASR", nullptr), QUERN_ERROR_ARGUMENT);
  EXPECT_THAT(quern_last_error(), HasSubstr("the classes are ParaformerOfflineASR"));
  // An engine class whose size is 0 is refused; with the right size but no create and destroy it
  // is still refused.
  EXPECT_EQ(quern_provide("ParaformerStreamASR", &none), QUERN_ERROR_ARGUMENT);
  none.size = sizeof none;
  EXPECT_EQ(quern_provide("ParaformerStreamASR", &none), QUERN_ERROR_ARGUMENT);
  EXPECT_STREQ(quern_last_error(), "engine_class needs create and destroy");
  EXPECT_EQ(quern_set_log_level("loud"), QUERN_ERROR_ARGUMENT);
  EXPECT_STREQ(quern_status_name(QUERN_ERROR_ENGINE), "engine");
  EXPECT_STREQ(quern_status_name(QUERN_ERROR_FULL), "full");
  // A status outside the known values is named "unknown" instead of failing.
  EXPECT_STREQ(quern_status_name(static_cast<quern_status>(99)), "unknown");
  // Freeing a null update is allowed.
  quern_update_free(nullptr);
}

TEST_F(CApiTest, FloatAndSixteenBitFeedsGiveWhatTheCppStreamGives) {
  // The same settings as c_options(), given to the C++ stream directly, to build the outcome the C
  // runs must match.
  quern::Stream cpp({.vad = {.silence_duration = 0.3, .speech_padding = 0.1},
                     .language = "en",
                     .hotwords = "alpha beta"});
  Outcome expected;
  const std::vector<float> f = floats(kSpeech);
  for (std::size_t at = 0; at < f.size(); at += 1600) {
    const quern::Update u =
        cpp.feed(std::span(f).subspan(at, std::min<std::size_t>(1600, f.size() - at)));
    for (const auto& x : u.finals) {
      expected.finals.push_back(
          line(x.segment, x.start, x.end, x.reason_text, x.text, x.error, x.words.size()));
    }
    if (u.partial) {
      const auto& r = u.partial->results;
      // No records give empty text, then the dump of the whole list.
      expected.partials.push_back((r.empty() ? "" : r[0].value("text", "")) +
                                  nlohmann::ordered_json(r).dump());
    }
  }
  for (const auto& x : cpp.finish().finals) {
    expected.finals.push_back(
        line(x.segment, x.start, x.end, x.reason_text, x.text, x.error, x.words.size()));
  }
  // One final for each tone stretch of kSpeech.
  ASSERT_EQ(expected.finals.size(), 2u);

  const quern_stream_options o = c_options();
  // A fresh stream per run, so the float and 16-bit runs each start from nothing.
  for (const bool sixteen : {false, true}) {
    quern_stream s;
    ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
    const Outcome run = sixteen ? run_c(s, kSpeech) : run_c(s, f);
    EXPECT_EQ(run.status, QUERN_OK);
    EXPECT_EQ(run.finals, expected.finals);
    EXPECT_EQ(run.partials, expected.partials);
    quern_stream_destroy(s);
  }
}

TEST_F(CApiTest, AFullStreamTakesNothingAndAnEarlierOptionsStructGetsTheDefaultBound) {
  // A host built against 1.0 hands in the struct without max_waiting_seconds: what lies beyond
  // its size is not read (NaN would be refused), and the bound is the default 30 s.
  quern_stream_options old = c_options();
  // The size ends where max_waiting_seconds starts, so the field lies outside the struct as given
  // and its NaN is never read.
  old.size = offsetof(quern_stream_options, max_waiting_seconds);
  old.max_waiting_seconds = std::nan("");
  old.defer_finals = 1;
  quern_stream s;
  ASSERT_EQ(quern_stream_create(&old, &s), QUERN_OK) << quern_last_error();
  const std::vector<float> speech = floats(kSpeech);
  const quern_update* u = nullptr;
  bool due = false;  // the bound holds for what waits behind a due final
  // Only whole 1600-sample chunks, stopping at the first update with final_due, which comes in the
  // 0.8 s pause after the first tone.
  for (std::size_t at = 0; at + 1600 <= speech.size() && !due; at += 1600) {
    ASSERT_EQ(quern_stream_feed(s, speech.data() + at, 1600, &u), QUERN_OK);
    due = u->final_due != 0;
    quern_update_free(u);
  }
  ASSERT_TRUE(due);
  // 30 × 16000 + 1 = 480001 samples, one beyond the default bound of 480000, so it is refused
  // whole and `u` stays null.
  const std::vector<float> too_long(30 * 16000 + 1);
  u = nullptr;
  EXPECT_EQ(quern_stream_feed(s, too_long.data(), too_long.size(), &u), QUERN_ERROR_FULL);
  EXPECT_EQ(u, nullptr);
  EXPECT_THAT(quern_last_error(), HasSubstr("max_waiting_seconds (480000, 30.00 s)"));
  quern_stream_destroy(s);

  // Audio piles up behind a due final until a chunk is refused whole; once the final is made,
  // the same chunk goes in.
  quern_stream_options o = c_options();
  o.defer_finals = 1;
  // 0.5 s bound: 8000 samples may wait.
  o.max_waiting_seconds = 0.5;
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  const std::vector<float> f = floats(kSpeech);
  int64_t before = -1, after = -1;
  std::size_t at = 0;
  quern_status status = QUERN_OK;
  // With defer_finals and no finalize_due(), every chunk after the first end waits, until one
  // would go beyond 8000 and is refused. The loop's increment still runs after the refused chunk,
  // so that chunk starts at `at - 1600`.
  for (; at < f.size() && status == QUERN_OK; at += 1600) {
    ASSERT_EQ(quern_stream_waiting(s, &before), QUERN_OK);
    status = quern_stream_feed(s, f.data() + at, 1600, &u);
    quern_update_free(u);
  }
  ASSERT_EQ(status, QUERN_ERROR_FULL);
  ASSERT_EQ(quern_stream_waiting(s, &after), QUERN_OK);
  // The refused chunk left the waiting count as it was before the call.
  EXPECT_EQ(after, before);
  // The chunk was refused because taking it would have put more than 8000 samples in waiting.
  EXPECT_GT(before + 1600, 8000);
  // Finalising makes the due final and goes on with the waiting audio, which frees room in the
  // bound.
  ASSERT_EQ(quern_stream_finalize_due(s, &u), QUERN_OK);
  EXPECT_EQ(u->final_count, 1u);
  quern_update_free(u);
  // The very chunk that was refused now goes in.
  EXPECT_EQ(quern_stream_feed(s, f.data() + at - 1600, 1600, &u), QUERN_OK);
  quern_update_free(u);
  quern_stream_destroy(s);
}

// Engines written in C: a recorder of what they were asked, behind the user pointer.
struct Host {
  // Counters the test compares at the end: every engine created is destroyed, and `released`
  // counts one call per class let go.
  int created = 0, destroyed = 0, released = 0;
  std::string options, hotwords;
  bool fail_transcribe = false, fail_stream = false;
};

quern_engine_class c_engines(Host& host) {
  quern_engine_class c{};
  c.size = sizeof c;
  c.user = &host;
  // Records the options text and hands back the Host itself as the engine; 0 is success.
  c.create = [](void* user, const char* options, void** engine) {
    auto& h = *static_cast<Host*>(user);
    h.options = options;
    *engine = &h;
    ++h.created;
    return 0;
  };
  c.destroy = [](void* user, void*) { ++static_cast<Host*>(user)->destroyed; };
  c.release = [](void* user) { ++static_cast<Host*>(user)->released; };
  // The text names the chunk's sample count and the language, so the partials show that 1600
  // samples and "en" reached the streaming engine. A failure sets its message with
  // quern_engine_error and returns nonzero.
  c.stream_generate = [](void* user, void*, const float*, size_t count, int, const char* language,
                         quern_results* out) {
    if (static_cast<Host*>(user)->fail_stream) {
      quern_engine_error("stream lost");
      return 1;
    }
    return static_cast<int>(
        quern_results_add_text(out, (std::to_string(count) + " samples in " + language).c_str()));
  };
  c.transcribe = [](void* user, void*, const float*, size_t, const char*, quern_results* out) {
    // Failing with code 7 and no message makes the stream write its own:
    // "ParaformerOfflineASR.transcribe failed (7)".
    if (static_cast<Host*>(user)->fail_transcribe) return 7;  // and no message of its own
    // One word timed 0.3–0.6 s of the utterance, so each final has words=1.
    return static_cast<int>(quern_results_add_json(
        out, R"({"text":"hello world","words":[{"word":"hello","start":0.3,"end":0.6}]})"));
  };
  // Serving as PunctuationModel, appending "." turns "hello world" into "hello world.".
  c.generate = [](void*, void*, const char* text, const char*, quern_results* out) {
    return static_cast<int>(quern_results_add_text(out, (std::string(text) + ".").c_str()));
  };
  // Joins the words with ";", so the hotwords "alpha beta" arrive split as "alpha;beta;".
  c.set_hotwords = [](void* user, void*, const char* const* words, size_t n) {
    auto& h = *static_cast<Host*>(user);
    h.hotwords.clear();
    for (size_t i = 0; i < n; ++i) h.hotwords += std::string(words[i]) + ";";
    return 0;
  };
  return c;
}

TEST_F(CApiTest, EnginesInCPlugInAndTheirFailuresAndCppOnesBecomeStatuses) {
  Host host;
  {
    // `c` goes out of its scope before any stream uses the engines, so providing has to keep no
    // pointer to it.
    const quern_engine_class c = c_engines(host);
    // One Host records all three classes.
    for (const char* name : {"ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel"}) {
      ASSERT_EQ(quern_provide(name, &c), QUERN_OK) << name;
    }
  }
  const quern_stream_options o = c_options();
  quern_stream s;
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  const Outcome run = run_c(s, kSpeech);
  ASSERT_EQ(run.status, QUERN_OK) << quern_last_error();
  ASSERT_EQ(run.finals.size(), 2u);
  // The offline text through the punctuation, then the two spaces of an empty error.
  EXPECT_THAT(run.finals[0], HasSubstr("speech_ended hello world.  words=1"));
  EXPECT_EQ(run.partials[0], R"(1600 samples in en[{"text":"1600 samples in en"}])");
  EXPECT_EQ(host.hotwords, "alpha;beta;");
  EXPECT_THAT(host.options, HasSubstr(R"("model":)"));
  quern_stream_destroy(s);

  // A failing offline pass leaves the final with its error; a failing streaming pass ends the
  // stream with the engine's message, call after call.
  host.fail_transcribe = true;
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  Outcome failed = run_c(s, kSpeech);
  // A failing offline pass does not stop the stream: its finals still come, carrying the error.
  ASSERT_FALSE(failed.finals.empty());
  EXPECT_THAT(failed.finals[0], HasSubstr("ParaformerOfflineASR.transcribe failed (7)"));
  quern_stream_destroy(s);
  host.fail_stream = true;
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  failed = run_c(s, kSpeech);
  // A failing streaming pass ends the run with ENGINE, and a later poll gives ENGINE again, since
  // the stored failure is rethrown.
  EXPECT_EQ(failed.status, QUERN_ERROR_ENGINE);
  EXPECT_STREQ(quern_last_error(), "stream lost");
  const quern_update* u = nullptr;
  EXPECT_EQ(quern_stream_poll(s, &u), QUERN_ERROR_ENGINE);
  quern_stream_destroy(s);

  // Replaced and with no engine left, the class lets go of its user pointer once.
  for (const char* name : {"ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel"}) {
    // Removing each class lets go of its engines; with none left, release runs once per class,
    // three in all.
    ASSERT_EQ(quern_provide(name, nullptr), QUERN_OK);
  }
  EXPECT_EQ(host.destroyed, host.created);
  EXPECT_EQ(host.released, 3);
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  // With no streaming engine provided, loading fails with UNAVAILABLE.
  EXPECT_EQ(quern_stream_load(s), QUERN_ERROR_UNAVAILABLE);
  EXPECT_THAT(quern_last_error(), HasSubstr("ParaformerStreamASR is not provided"));
  quern_stream_destroy(s);

  // A C++ engine's exception is a status too.
  stand_in::install();
  stand_in::once("ParaformerStreamASR", "stream_generate", {.error = "decoder lost"});
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  EXPECT_EQ(run_c(s, kSpeech).status, QUERN_ERROR_ENGINE);
  EXPECT_STREQ(quern_last_error(), "decoder lost");
  quern_stream_destroy(s);
  // ... whatever its type: an engine's logic_error is no misuse of the stream by the host.
  stand_in::once("ParaformerStreamASR", "stream_generate",
                 {.callback = [] { throw std::out_of_range("no such state"); }});
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  EXPECT_EQ(run_c(s, kSpeech).status, QUERN_ERROR_ENGINE);
  EXPECT_STREQ(quern_last_error(), "no such state");
  quern_stream_destroy(s);
}

TEST_F(CApiTest, ADestroyDuringACallLetsItFinishAndRefusesTheCallsAfter) {
  std::promise<void> entered, destroyed;
  // The offline pass blocks until the test has destroyed the stream, so the destroy lands inside
  // the feeder's call that makes the first final.
  stand_in::once("ParaformerOfflineASR", "transcribe", {.callback = [&] {
                   entered.set_value();
                   destroyed.get_future().wait();
                 }});
  const quern_stream_options o = c_options();
  quern_stream s;
  ASSERT_EQ(quern_stream_create(&o, &s), QUERN_OK);
  Outcome run;
  std::thread feeder([&] { run = run_c(s, kSpeech); });
  entered.get_future().wait();
  EXPECT_EQ(quern_stream_destroy(s), QUERN_OK);  // while the feeder is in its offline pass
  destroyed.set_value();
  feeder.join();
  // The call in flight finished with its final; the ones after it met a destroyed handle.
  EXPECT_EQ(run.status, QUERN_ERROR_HANDLE);
  EXPECT_EQ(run.finals.size(), 1u);
}

TEST_F(CApiTest, DetectorsAndTheirBatchJudgeAsTheLibrarysDetector) {
  quern_vad_options vo;
  quern_vad_options_init(&vo);
  vo.silence = 0.3;
  quern_vad a, b;
  ASSERT_EQ(quern_vad_create(&vo, &a), QUERN_OK);
  ASSERT_EQ(quern_vad_create(&vo, &b), QUERN_OK);
  utils::vad::VADDetector reference(std::make_shared<utils::vad::VADConfig>(
      utils::vad::VADConfigFields{.silence_duration = 0.3}));
  const std::vector<float> f = floats(kSpeech);
  // 1024-sample chunks; the last 192 of kSpeech's 68800 samples make no whole chunk and are
  // skipped.
  for (std::size_t at = 0; at + 1024 <= f.size(); at += 1024) {
    const auto [speech, ended] =
        reference.process_audio(utils::AudioSamples::copy_of(std::span(f).subspan(at, 1024)));
    quern_vad_result alone, batch[2];
    ASSERT_EQ(quern_vad_process(a, f.data() + at, 1024, &alone), QUERN_OK);
    // `b` judges each chunk inside a batch while `a` has a count of 0 there, so each detector
    // still sees every chunk once and both can be held to the reference.
    const quern_vad both[2] = {b, a};
    const float* chunks[2] = {f.data() + at, f.data() + at};
    const size_t counts[2] = {1024, 0};
    ASSERT_EQ(quern_vad_process_batch(both, chunks, counts, 2, batch), QUERN_OK);
    EXPECT_EQ(alone.has_speech, speech) << at;
    EXPECT_EQ(alone.speech_ended, ended) << at;
    EXPECT_EQ(batch[0].has_speech, speech) << at;
    EXPECT_EQ(batch[0].speech_ended, ended) << at;
  }
  int uses_model = -1;
  ASSERT_EQ(quern_vad_uses_model(a, &uses_model), QUERN_OK);
  // With the init defaults the detector reports no model, matching the reference built from
  // default fields apart from the silence.
  EXPECT_EQ(uses_model, 0);
  for (quern_vad v : {a, b}) EXPECT_EQ(quern_vad_destroy(v), QUERN_OK);
}

}  // namespace
