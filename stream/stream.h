// quern::Stream: the recognition of one client audio stream, the loop every host used to write by
// hand. It owns the stream's two-pass controller (Dualis), its voice activity detector, the frame
// carry between chunks, the endpoint rules and the utterance numbering; the host only moves audio
// in and results out:
//
//   quern::Stream stream({.vad = {.use_model = true}, .hotwords = "quern dualis"});
//   for (const auto& chunk : chunks) {
//     quern::Update update = stream.feed(chunk);        // 16 kHz float samples, any length
//     for (const quern::Final& f : update.finals) send(f);
//     if (update.partial) send(*update.partial);
//   }
//   for (const quern::Final& f : stream.finish().finals) send(f);
//
// Utterances end where the detector hears the end of speech (at that very frame, whatever the
// chunking), where the controller's sample limit is reached (exactly at it), when the host's
// poll() finds the silence timeout passed, and at finish(). Every utterance ends with exactly one
// final, in order; finals tile the stream (each starts where the one before ended), except that
// audio after the last utterance in which the detector heard no speech gets no final at
// finish(). Feeding the same audio in chunks of any sizes gives the same finals.
//
// Per-stream settings hold for the whole stream: the hotwords reach the engines in every
// utterance (the controller's reset() empties its list; the stream gives it back), and the
// language reaches the streaming pass, the offline pass and the punctuation.
//
// Two ways to finalise. By default a call that ends an utterance runs its offline pass at once
// and returns the final. With `defer_finals`, feed(), feed_judged(), poll() and finish() stop at
// an utterance's end instead (Update::final_due; audio that arrives meanwhile waits in the
// stream) and the host runs finalize_due() where it likes, e.g. on a pool of its own.
//
// The offline pass ahead of the end: when the detector has heard `speculate_after` seconds of
// silence after speech, the utterance is most likely over, and the stream starts its offline
// pass on the audio so far (on a thread of its own; with defer_finals the host runs speculate()
// instead, Update::speculation_due). Speech after it makes it stale (its result is dropped, and
// a later pause starts another; at most one runs per stream). When the utterance then ends with
// no more speech, its final is that result: the final still spans the whole utterance (start to
// end, so finals tile the stream), but its text and words come from the audio up to
// Final::decoded_end, the trailing silence after it not decoded. Which audio is decoded depends
// only on the audio (never on timing or load): a pass asked for but not yet started when the
// utterance ends is run by the final itself, on the same audio.
//
// Audio that cannot be fed at once (behind a due final, or during another thread's offline pass)
// waits in the stream: a chunk given then that would take it beyond
// StreamOptions::max_waiting_seconds is refused with StreamFull and nothing of it is taken, so a
// host that feeds faster than it finalises finds out instead of growing without bound. (A chunk
// given while the stream can feed is taken whatever its length; what follows an utterance's end
// in it waits.)
//
// Thread safety: calls on one stream are serialised by its own mutex and may come from any
// thread; the offline pass runs outside it, so a feed(), poll() or finish() during another
// thread's offline pass returns at once (its audio, and its end, wait; the finalising call goes
// on with them and returns what follows); a finalising call waits for the pass running ahead, if
// it holds, instead of starting its own. Feed from one thread at a time, in order: feed(),
// prepare()/feed_judged() and finish() carry the stream's order. detector() is for the host's
// batched detection between prepare() and feed_judged() only. Different streams are independent.
// The stream may be destroyed on any thread, also from an engine's callback on its own
// pass-ahead thread (the pass then ends before the stream's state goes), but not during one of
// its own calls on another thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/dualis/dualis.h"
#include "models/results.h"
#include "stream/end_reason.h"
#include "utils/audio_samples.h"
#include "utils/export.h"
#include "utils/vad/vad_config.h"
#include "utils/vad/vad_detector.h"

namespace quern {

// One recognised word of a final, as the offline engine timed it.
struct Word {
  std::string word;
  double start = 0;                  // seconds of the stream, within its final's [start, end]
  double end = 0;                    // seconds of the stream, >= start
  std::optional<double> confidence;  // in [0, 1], when the engine gives one
};

// The final result of one utterance.
struct Final {
  std::int64_t segment = 0;  // the utterance's number, from 0
  std::string text;          // the offline pass's punctuated text ("" when it failed)
  double start = 0;          // seconds of the stream where the utterance began
  double end = 0;            // seconds of the stream where it ended
  EndReason reason = EndReason::speech_ended;
  std::string reason_text;      // name_of(reason), or the controller's own text for its two reasons
  std::vector<Word> words;      // ordered by start; empty when the engine gives no word times
  double finalize_seconds = 0;  // how long the offline pass took (the engine layer's clock)
  std::string error;            // the offline pass failed: what it said ("" otherwise)
  // Seconds of the stream up to which the offline pass heard the audio: `end`, or earlier when
  // the pass ran ahead at a pause (only silence follows it).
  double decoded_end = 0;
};

// The streaming pass's results for the audio a call fed last.
struct Partial {
  std::int64_t segment = 0;    // the utterance they belong to
  double time = 0;             // seconds of the stream fed so far
  models::ResultList results;  // the streaming engine's records, unchanged
};

// What one call produced, in order: the finals of the utterances it ended, then the partial of
// the open utterance (absent when the call fed no audio to it).
struct Update {
  std::vector<Final> finals;
  std::optional<Partial> partial;
  bool final_due = false;  // with defer_finals: an utterance ended; call finalize_due()
  // With defer_finals: the offline pass may start ahead at this pause; call speculate(), after
  // any due final and never ahead of other streams' finals.
  bool speculation_due = false;
};

// What the offline passes run ahead of the end did, counted since the stream began. Each pass
// asked for ends as used, dropped or shed.
struct SpeculationStats {
  std::int64_t started = 0;  // passes run ahead
  std::int64_t used = 0;     // ... whose result became the final
  std::int64_t dropped = 0;  // ... whose result was not used (speech came after it, it failed)
  std::int64_t shed = 0;     // asked for but never run ahead (overtaken by speech or the end)
  double offline_cpu_seconds = 0;  // all offline passes of the stream (ahead or not), thread CPU
  double dropped_cpu_seconds = 0;  // of which the dropped passes'
};

// When an utterance ends besides the detector's end of speech.
struct EndpointOptions {
  double silence_timeout = 3.0;  // seconds without new audio (checked by poll())
  double max_utterance = 30.0;   // seconds of audio at which an utterance ends
};

// A stream's settings. Callers name what they change:
//   quern::Stream stream({.language = "en", .endpoint = {.silence_timeout = 2.0}});
struct StreamOptions {
  // The controller's settings (engine family, models, ...). Its sample_rate, language, hotwords,
  // max_silence_duration and max_audio_samples are taken from the fields below.
  models::dualis::DualisOptions engines = {};
  // The detector's settings; its sample_rate is the stream's.
  utils::vad::VADConfigFields vad = {};
  EndpointOptions endpoint = {};
  int sample_rate = 16000;        // Hz of the samples fed; REQUIRES: > 0
  std::string language = "auto";  // handed to both passes and the punctuation
  std::string hotwords = "";      // words separated by whitespace, for every utterance
  bool defer_finals = false;      // leave each offline pass to finalize_due()
  // Seconds of silence after speech at which the offline pass starts ahead of the utterance's
  // end; nullopt: never. REQUIRES: finite, >= 0.
  std::optional<double> speculate_after = 0.3;
  // Seconds of audio given but not yet fed to the controller (waiting_samples()) that the stream
  // holds at most: audio behind a due final or during another thread's offline pass, a chunk
  // between prepare() and feed_judged(). A chunk given behind a final that would go beyond is
  // refused (StreamFull); one given while the stream can feed is taken whatever its length.
  // REQUIRES: finite, > 0.
  double max_waiting_seconds = 30.0;
};

// A chunk the stream refused because the audio waiting to be fed would grow beyond
// StreamOptions::max_waiting_seconds. Nothing of the chunk was taken: the stream is as it was, and
// the same chunk may be fed again once what is due has been finalised.
class QUERN_STREAM_API StreamFull : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~StreamFull() override;
};

// The offline engine's word times in its `record` ({"word", "start", "end"[, "confidence"]},
// seconds of the utterance) as times of the stream within [start, end], ordered by start. Entries
// that are not such words are left out: an engine's odd record never costs the final.
QUERN_STREAM_API std::vector<Word> words_of(const models::TranscriptionResult& record, double start,
                                            double end);

class QUERN_STREAM_API Stream {
 public:
  // Makes the controller and the detector (which loads the VAD model, or falls back to energy
  // detection with its warning). Loads no recognition engine. Throws std::invalid_argument for a
  // sample rate below 1, a silence timeout that is negative or not finite, a longest utterance
  // under one sample or not finite, a speculate_after that is negative or not finite, a
  // max_waiting_seconds that is not finite and positive, or VAD settings that give no valid frame
  // counts.
  explicit Stream(StreamOptions options = {});
  // Waits for a pass running ahead to end (it cannot be interrupted). On the stream's own
  // pass-ahead thread (an engine's callback letting go of the stream) it does not wait: that pass
  // ends, and its thread lets go of the stream's state after it.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Loads the engines now (otherwise the first audio does). Engine failures propagate.
  void load();

  // Judges the samples' whole frames (the rest waits for the next chunk), feeds them to the
  // controller up to the next utterance end, and finalises. REQUIRES: not finished
  // (std::logic_error otherwise), no prepare() waiting for its feed_judged(), room for the
  // samples within max_waiting_seconds (StreamFull otherwise, nothing taken).
  Update feed(std::span<const float> samples);
  // The same, adopting the vector's storage when no audio waits (no copy). A refused vector is
  // left as it was.
  Update feed(std::vector<float>&& samples);

  // The silence timeout, for a host with a timer: feeds audio that waited behind a final, then
  // ends the utterance when no audio has come for the timeout — unless the detector heard no
  // speech in it (a pause after a sentence waits for the next one). Nothing after finish().
  Update poll();

  // The end of the stream: the audio still waiting (a part frame included) is fed and the open
  // utterance finalised with `why` (end_of_stream or shutdown), unless the detector heard no
  // speech in it. Later calls return nothing. REQUIRES: why is end_of_stream or shutdown.
  Update finish(EndReason why = EndReason::end_of_stream);

  // With defer_finals: whether an utterance has ended and waits for finalize_due().
  bool final_due();
  // Runs the due utterance's offline pass (outside the stream's mutex), starts the next
  // utterance and goes on with the audio that waited, up to the next end. Returns nothing when
  // no final is due or another thread is finalising.
  Update finalize_due();

  // With defer_finals: runs the offline pass ahead that the stream asked for
  // (Update::speculation_due), outside the stream's mutex, beside the feeding. Returns false
  // when there is none to run (speech or the utterance's end overtook it). Any thread.
  bool speculate();
  // For a host that ends a stream without its last final (its client left): waits for a pass
  // ahead that runs, and counts what is left of it as dropped or shed.
  void forgo_speculation();
  SpeculationStats speculation_stats();

  // Batched detection, for a host that runs many streams' detectors in one
  // utils::vad::process_audio_batch, with each stream's frame verdicts:
  //   frames = stream.prepare(samples);         // the whole frames to judge (may be none)
  //   process_audio_batch({&stream.detector(), ...}, {frames, ...}, {&stream.verdicts(), ...});
  //   update = stream.feed_judged();            // as feed(samples) would have done
  // Between prepare() and feed_judged(), detector() and verdicts() are the host's (and they
  // may pass from thread to thread with the stream); otherwise they are the stream's.
  // REQUIRES (prepare): as feed(); no earlier prepare() waiting (std::logic_error).
  utils::AudioSamples prepare(std::span<const float> samples);
  // The same, adopting the vector's storage when no audio waits (no copy).
  utils::AudioSamples prepare(std::vector<float>&& samples);
  utils::vad::VADDetector& detector() noexcept;
  std::vector<std::pair<bool, bool>>& verdicts() noexcept;
  // REQUIRES: verdicts() holds one verdict per frame prepare() returned (std::invalid_argument
  // otherwise).
  Update feed_judged();

  // The failure that ended the stream (an engine's error from a streaming pass or a reset), or
  // null. Once set, every call but this one rethrows it; the call it happened in still returns
  // the finals it made before it (and rethrows when there were none).
  std::exception_ptr failure();

  // The open utterance's number, from 0.
  std::int64_t segment();
  // Samples the stream holds: the open utterance's, and what waits to be fed (waiting_samples()).
  // A host that bounds its memory counts these.
  std::int64_t buffered_samples();
  // Samples given but not yet fed to the controller (a part of buffered_samples()): behind a due
  // final, during another thread's offline pass, or prepared and not yet judged. At most
  // max_waiting_seconds' worth beyond what the last chunk taken while the stream could feed left.
  std::int64_t waiting_samples();
  // Lets go of the open utterance's audio when the detector has heard no speech in it (and no
  // final is due): nothing in it would be recognised. The utterance keeps its place in the stream
  // (a final, should speech follow, still starts where it started; its words keep their times).
  // Returns the samples let go (0 when speech was heard, a final is due, or none are held).
  std::int64_t drop_silence();
  // Whether finish() has ended the stream (and no final is due).
  bool finished();
  // The controller, for what the stream does not cover (its engines, its buffer), under its own
  // thread-safety contract: never reset() it or feed it (the stream does), and hotwords set on it
  // last until the utterance ends (the stream then gives back its own).
  models::dualis::Dualis& controller() noexcept;
  const StreamOptions& options() const noexcept;

 private:
  class Impl;
  // Shared with the stream's pass-ahead thread, which may outlive this object by the pass it runs.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quern
