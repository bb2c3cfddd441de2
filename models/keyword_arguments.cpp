// Engine settings as keyword arguments. The two FunASR structs and the two SenseVoice ones begin
// with the same fields.
#include "models/keyword_arguments.h"

namespace models {
namespace {

// Returns an ordered_json, which keeps keys in insertion order, so the object lists them in the
// order written here.
template <class FunASROptions>
nlohmann::ordered_json funasr(const FunASROptions& o) {
  return {{"model", o.model},
          {"model_path", o.model_path},
          {"revision", o.revision},
          {"device", o.device}};
}

template <class SenseVoiceOptions>
nlohmann::ordered_json sensevoice(const SenseVoiceOptions& o) {
  return {{"model", o.model},     {"tokens", o.tokens},     {"num_threads", o.num_threads},
          {"use_itn", o.use_itn}, {"language", o.language}, {"device", o.device}};
}

}  // namespace

nlohmann::ordered_json keyword_arguments(const FunASROfflineOptions& o) { return funasr(o); }

// The stream variant appends its chunking settings after the four shared keys. operator[] on an
// ordered_json adds each new key at the end, so these come last in this order.
nlohmann::ordered_json keyword_arguments(const FunASRStreamOptions& o) {
  nlohmann::ordered_json d = funasr(o);
  d["chunk_size"] = o.chunk_size;
  d["encoder_chunk_look_back"] = o.encoder_chunk_look_back;
  d["decoder_chunk_look_back"] = o.decoder_chunk_look_back;
  return d;
}

nlohmann::ordered_json keyword_arguments(const SenseVoiceOfflineASROptions& o) {
  return sensevoice(o);
}

// The VAD settings and sample_rate follow the six shared SenseVoice keys, in the order assigned
// here.
nlohmann::ordered_json keyword_arguments(const SenseVoiceStreamASROptions& o) {
  nlohmann::ordered_json d = sensevoice(o);
  d["vad_model"] = o.vad_model;
  d["vad_threshold"] = o.vad_threshold;
  d["vad_min_silence_duration"] = o.vad_min_silence_duration;
  d["vad_min_speech_duration"] = o.vad_min_speech_duration;
  d["vad_max_speech_duration"] = o.vad_max_speech_duration;
  d["sample_rate"] = o.sample_rate;
  return d;
}

// Built directly rather than through funasr(): it has no model_path key, only model, revision and
// device.
nlohmann::ordered_json keyword_arguments(const PunctuationModelOptions& o) {
  return {{"model", o.model}, {"revision", o.revision}, {"device", o.device}};
}

}  // namespace models
