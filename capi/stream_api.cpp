// quern_stream: the C face of quern::Stream. Options are checked by their declared size, each
// call finds its stream by handle and holds it for the call, and results leave as one block
// (capi/update_block.h).
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "capi/handles.h"
#include "capi/update_block.h"
#include "stream/stream.h"

namespace quern_c {
namespace {

using Streams = Handles<quern::Stream, 1>;

// The size of 1.0's options, which ended before max_waiting_seconds.
constexpr std::size_t kOptionsSize1_0 = offsetof(quern_stream_options, max_waiting_seconds);

// A null C string falls back to `otherwise`, but an empty non-null string is kept as the caller
// gave it.
std::string text_or(const char* text, const char* otherwise) { return text ? text : otherwise; }

// Copies each C field into quern::StreamOptions. The three nullable model strings leave the C++
// default in place when null, while language and hotwords fall back to "auto" and "" instead.
// Integer flags become bools by a nonzero test, so 2 or -1 both count as true.
quern::StreamOptions stream_options_of(const quern_stream_options& o) {
  quern::StreamOptions s;
  if (o.model_type) s.engines.model_type = o.model_type;
  if (o.punc_model) s.engines.punc_model = o.punc_model;
  s.engines.enable_2pass = o.two_pass != 0;
  // The one C sample_rate feeds both the detector's rate and the stream's own sample_rate below,
  // so the two cannot be set apart through this struct.
  s.vad.sample_rate = o.sample_rate;
  s.vad.frame_size = o.vad_frame_size;
  s.vad.energy_threshold = o.vad_energy_threshold;
  s.vad.silence_duration = o.vad_silence;
  s.vad.speech_padding = o.vad_padding;
  s.vad.use_model = o.vad_use_model != 0;
  if (o.vad_model_path) s.vad.model_path = o.vad_model_path;
  s.vad.model_threshold = o.vad_threshold;
  s.endpoint = {.silence_timeout = o.silence_timeout, .max_utterance = o.max_utterance};
  s.sample_rate = o.sample_rate;
  s.language = text_or(o.language, "auto");
  s.hotwords = text_or(o.hotwords, "");
  s.defer_finals = o.defer_finals != 0;
  s.max_waiting_seconds = o.max_waiting_seconds;
  // Negative means never; NaN is left for the stream to refuse.
  if (o.speculate_after < 0) {
    s.speculate_after = std::nullopt;
  } else {
    // Zero lands here as a set value, and so does -0.0, since it is not below zero.
    s.speculate_after = o.speculate_after;
  }
  return s;
}

// The C++ stream's defaults. Throws std::bad_alloc.
quern_stream_options defaults() {
  // A default-constructed StreamOptions supplies every numeric default. The model strings stay
  // null, so stream_options_of keeps the C++ ones. An unset speculate_after becomes -1, which
  // stream_options_of reads back as nullopt.
  const quern::StreamOptions d;
  return quern_stream_options{
      .size = sizeof(quern_stream_options),
      .sample_rate = d.sample_rate,
      .language = nullptr,
      .hotwords = nullptr,
      .model_type = nullptr,
      .punc_model = nullptr,
      .two_pass = d.engines.enable_2pass ? 1 : 0,
      .vad_use_model = d.vad.use_model ? 1 : 0,
      .vad_model_path = nullptr,
      .vad_threshold = d.vad.model_threshold,
      .vad_energy_threshold = d.vad.energy_threshold,
      .vad_silence = d.vad.silence_duration,
      .vad_padding = d.vad.speech_padding,
      .vad_frame_size = d.vad.frame_size,
      .silence_timeout = d.endpoint.silence_timeout,
      .max_utterance = d.endpoint.max_utterance,
      .speculate_after = d.speculate_after.value_or(-1),
      .defer_finals = d.defer_finals ? 1 : 0,
      .max_waiting_seconds = d.max_waiting_seconds,
  };
}

// The stream of a handle, or a failure.
std::shared_ptr<quern::Stream> find(quern_stream handle, quern_status& status) {
  // Holding the returned shared_ptr keeps the stream alive for the rest of the call, even if its
  // handle is removed meanwhile.
  auto stream = Streams::get().find(handle.id);
  if (!stream) status = bad_handle(handle.id, "stream");
  return stream;
}

// Runs `step` on the stream of `handle` and hands out its update.
template <class Step>
quern_status updating(quern_stream handle, const quern_update** out, Step&& step) {
  // Clearing *out before any check means a failed call never leaves a stale pointer for the host
  // to pass to quern_update_free.
  if (out) *out = nullptr;
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(out, "out", status)) return status;
    const auto stream = find(handle, status);
    if (!stream) return status;
    // to_block can throw std::bad_alloc after the step has run; like any other non-StreamFull
    // exception, it reaches the catch-all below.
    try {
      *out = to_block(step(*stream));
    } catch (const quern::StreamFull& e) {
      // A full stream is reported as QUERN_ERROR_FULL with *out still null, without asking whether
      // the stream has failed.
      return fail(QUERN_ERROR_FULL, e.what());
    } catch (...) {
      // An engine that broke the stream fails every call after it, whatever it threw.
      if (stream->failure()) return status_of_engine_failure();
      // When the stream reports no failure, the exception leaves the lambda unchanged, for call to
      // deal with.
      throw;
    }
    return QUERN_OK;
  });
}

}  // namespace
}  // namespace quern_c

using namespace quern_c;

extern "C" {

void quern_stream_options_init(quern_stream_options* options) { init_sized(options, defaults); }

quern_status quern_stream_create(const quern_stream_options* options, quern_stream* out) {
  // Zeroed first, so that any failure leaves the host holding id 0.
  if (out) out->id = 0;
  return call([&] {
    quern_status status = QUERN_OK;
    // kOptionsSize1_0 is passed to wrong_size as well, so a struct that stops before
    // max_waiting_seconds is meant to be considered; the copy below fills in what it lacks.
    if (missing(out, "out", status) || wrong_size(options, "options", status, kOptionsSize1_0)) {
      return status;
    }
    // An earlier version's struct: what it has over this version's defaults.
    quern_stream_options o = defaults();
    // Only the caller's first `size` bytes, the size field included, overwrite the defaults. A 1.0
    // struct copies up to max_waiting_seconds and leaves that field, and anything after it, at the
    // C++ default.
    std::memcpy(&o, options, options->size);
    // The Stream is built before add is called, so a constructor that throws on bad options never
    // puts an entry in the table.
    out->id = Streams::get().add(std::make_shared<quern::Stream>(stream_options_of(o)));
    return QUERN_OK;
  });
}

quern_status quern_stream_destroy(quern_stream stream) {
  return call([&] {
    // remove reports whether the id was there, so destroying a handle that is not in the table
    // returns a bad-handle status.
    return Streams::get().remove(stream.id) ? QUERN_OK : bad_handle(stream.id, "stream");
  });
}

quern_status quern_stream_load(quern_stream handle) {
  return call([&] {
    quern_status status = QUERN_OK;
    const auto stream = find(handle, status);
    if (!stream) return status;
    try {
      // Any exception from load, of any type, becomes the engine-failure status instead of leaving
      // the lambda.
      stream->load();
    } catch (...) {
      return status_of_engine_failure();
    }
    return QUERN_OK;
  });
}

quern_status quern_stream_feed(quern_stream handle, const float* samples, size_t count,
                               const quern_update** out) {
  // A null pointer with a zero count passes as an empty feed. Only null with samples to read is
  // refused, and that happens before the handle is looked up.
  if (!samples && count > 0) {
    if (out) *out = nullptr;
    return fail(QUERN_ERROR_ARGUMENT, "samples is null");
  }
  return updating(handle, out, [&](quern::Stream& s) {
    return s.feed(std::span<const float>(samples, samples ? count : 0));
  });
}

quern_status quern_stream_feed_s16(quern_stream handle, const int16_t* samples, size_t count,
                                   const quern_update** out) {
  if (!samples && count > 0) {
    if (out) *out = nullptr;
    return fail(QUERN_ERROR_ARGUMENT, "samples is null");
  }
  return updating(handle, out, [&](quern::Stream& s) {
    // The one copy: converted into storage the stream then keeps.
    std::vector<float> floats(count);
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997, so the result lies
    // in [-1, 1).
    for (std::size_t i = 0; i < count; ++i) floats[i] = static_cast<float>(samples[i]) / 32768.0f;
    return s.feed(std::move(floats));
  });
}

quern_status quern_stream_poll(quern_stream handle, const quern_update** out) {
  return updating(handle, out, [](quern::Stream& s) { return s.poll(); });
}

quern_status quern_stream_finish(quern_stream handle, int shutdown, const quern_update** out) {
  return updating(handle, out, [&](quern::Stream& s) {
    // Any nonzero shutdown selects EndReason::shutdown; zero selects end_of_stream.
    return s.finish(shutdown ? quern::EndReason::shutdown : quern::EndReason::end_of_stream);
  });
}

quern_status quern_stream_finalize_due(quern_stream handle, const quern_update** out) {
  return updating(handle, out, [](quern::Stream& s) { return s.finalize_due(); });
}

quern_status quern_stream_speculate(quern_stream handle, int* ran) {
  // ran is zeroed up front, so a bad handle or any other failure leaves it at 0.
  if (ran) *ran = 0;
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(ran, "ran", status)) return status;
    const auto stream = find(handle, status);
    // With no stream, the failure status set by find is returned and *ran stays 0.
    if (stream) *ran = stream->speculate() ? 1 : 0;
    return status;
  });
}

quern_status quern_stream_waiting(quern_stream handle, int64_t* samples) {
  return call([&] {
    quern_status status = QUERN_OK;
    // Unlike ran, *samples is not pre-set, so on a bad handle it keeps whatever the caller had
    // there.
    if (missing(samples, "samples", status)) return status;
    const auto stream = find(handle, status);
    if (stream) *samples = stream->waiting_samples();
    return status;
  });
}

quern_status quern_stream_state(quern_stream handle, int64_t* segment, int64_t* buffered_samples) {
  return call([&] {
    quern_status status = QUERN_OK;
    // Both outputs are optional: a null pointer skips that value, but the handle is still checked
    // and can fail.
    const auto stream = find(handle, status);
    if (!stream) return status;
    if (segment) *segment = stream->segment();
    if (buffered_samples) *buffered_samples = stream->buffered_samples();
    return QUERN_OK;
  });
}

}  // extern "C"
