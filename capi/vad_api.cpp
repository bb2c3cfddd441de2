// quern_vad: the C face of utils::vad::VADDetector and process_audio_batch.
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "capi/handles.h"
#include "utils/vad/process_audio_batch.h"
#include "utils/vad/vad_detector.h"

namespace quern_c {
namespace {

using Detectors = Handles<utils::vad::VADDetector, 2>;

// The same lookup as for streams, over the detector table; the shared_ptr holds the detector for
// the rest of the call.
std::shared_ptr<utils::vad::VADDetector> find(quern_vad handle, quern_status& status) {
  auto vad = Detectors::get().find(handle.id);
  if (!vad) status = bad_handle(handle.id, "detector");
  return vad;
}

// verdict.first maps to has_speech and verdict.second to speech_ended. last_speech_prob is read
// from the detector afterwards, so it is whatever the processing call left there.
quern_vad_result result_of(std::pair<bool, bool> verdict, const utils::vad::VADDetector& vad) {
  return {.has_speech = verdict.first ? 1 : 0,
          .speech_ended = verdict.second ? 1 : 0,
          .last_probability = vad.last_speech_prob};
}

// The caller's samples, copied: a TorchScript model may keep a view of its last frame.
utils::AudioSamples copy(const float* samples, size_t count) {
  // A null pointer gives an empty view rather than a count over null; every caller has already
  // refused null with a positive count.
  return utils::AudioSamples::copy_of(std::span<const float>(samples, samples ? count : 0));
}

}  // namespace
}  // namespace quern_c

using namespace quern_c;

extern "C" {

// model_path stays null, which quern_vad_create reads as keeping the detector's own default path.
void quern_vad_options_init(quern_vad_options* options) {
  init_sized(options, [] {
    const utils::vad::VADConfigFields d;  // the detector's defaults
    return quern_vad_options{.size = sizeof(quern_vad_options),
                             .sample_rate = d.sample_rate,
                             .frame_size = d.frame_size,
                             .use_model = d.use_model ? 1 : 0,
                             .model_path = nullptr,
                             .threshold = d.model_threshold,
                             .energy_threshold = d.energy_threshold,
                             .silence = d.silence_duration,
                             .padding = d.speech_padding};
  });
}

quern_status quern_vad_create(const quern_vad_options* options, quern_vad* out) {
  // Zeroed first, so that any failure leaves the host holding id 0.
  if (out) out->id = 0;
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(out, "out", status) || wrong_size(options, "options", status)) return status;
    const quern_vad_options& o = *options;
    // Zero and negative rates are refused before any config is built; the other fields are left to
    // the config checks below.
    if (o.sample_rate < 1) return fail(QUERN_ERROR_ARGUMENT, "sample_rate must be at least 1");
    utils::vad::VADConfigFields f;
    f.sample_rate = o.sample_rate;
    f.frame_size = o.frame_size;
    f.energy_threshold = o.energy_threshold;
    f.silence_duration = o.silence;
    f.speech_padding = o.padding;
    f.use_model = o.use_model != 0;
    if (o.model_path) f.model_path = o.model_path;
    f.model_threshold = o.threshold;
    auto config = std::make_shared<utils::vad::VADConfig>(std::move(f));
    (void)config->silence_frames();  // a bad setting fails here, not at the first chunk
    (void)config->padding_frames();
    // The detector takes the same VADConfig whose frame counts were just computed.
    out->id = Detectors::get().add(std::make_shared<utils::vad::VADDetector>(std::move(config)));
    return QUERN_OK;
  });
}

quern_status quern_vad_destroy(quern_vad vad) {
  return call(
      [&] { return Detectors::get().remove(vad.id) ? QUERN_OK : bad_handle(vad.id, "detector"); });
}

quern_status quern_vad_uses_model(quern_vad handle, int* uses_model) {
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(uses_model, "uses_model", status)) return status;
    const auto vad = find(handle, status);
    // Reads the use_model setting the detector was created with.
    if (vad) *uses_model = vad->config->use_model ? 1 : 0;
    return status;
  });
}

quern_status quern_vad_process(quern_vad handle, const float* samples, size_t count,
                               quern_vad_result* result) {
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(result, "result", status)) return status;
    // samples may be null only with a zero count. result is checked first, so when both are
    // missing, result is the one reported.
    if (count > 0 && missing(samples, "samples", status)) return status;
    const auto vad = find(handle, status);
    if (!vad) return status;
    *result = result_of(vad->process_audio(copy(samples, count)), *vad);
    return QUERN_OK;
  });
}

quern_status quern_vad_process_batch(const quern_vad* vads, const float* const* chunks,
                                     const size_t* counts, size_t n, quern_vad_result* results) {
  return call([&] {
    quern_status status = QUERN_OK;
    // An empty batch succeeds before any pointer is checked, so all four arrays may be null when n
    // is 0.
    if (n == 0) return QUERN_OK;
    if (missing(vads, "vads", status) || missing(chunks, "chunks", status) ||
        missing(counts, "counts", status) || missing(results, "results", status)) {
      return status;
    }
    // held keeps every detector alive while process_audio_batch works through the raw pointers in
    // detectors.
    std::vector<std::shared_ptr<utils::vad::VADDetector>> held(n);
    std::vector<utils::vad::VADDetector*> detectors(n);
    std::vector<utils::AudioSamples> audio(n);
    for (size_t i = 0; i < n; ++i) {
      held[i] = find(vads[i], status);
      // The index is prefixed to find's message, so the host can tell which entry was bad.
      if (!held[i]) return fail(status, "vads[" + std::to_string(i) + "]: " + last_error());
      if (counts[i] > 0 && !chunks[i]) {
        return fail(QUERN_ERROR_ARGUMENT, "chunks[" + std::to_string(i) + "] is null");
      }
      detectors[i] = held[i].get();
      audio[i] = copy(chunks[i], counts[i]);
    }
    // Every check and copy is done before this single batch call, so a bad entry anywhere leaves
    // all detectors and all results untouched.
    const auto verdicts = utils::vad::process_audio_batch(detectors, audio);
    // A handle listed twice puts one detector in both entries, so both results read the
    // probability it holds after the whole batch.
    for (size_t i = 0; i < n; ++i) results[i] = result_of(verdicts[i], *detectors[i]);
    return QUERN_OK;
  });
}

quern_status quern_vad_reset(quern_vad handle) {
  return call([&] {
    quern_status status = QUERN_OK;
    const auto vad = find(handle, status);
    if (vad) vad->reset();
    return status;
  });
}

}  // extern "C"
