// The settings each engine class is created with, as its keyword arguments in order: for hosts
// whose engines live in another language (Python, C) and are made from a name and its values.
#pragma once

#include "models/base_asr.h"
#include "models/funasr_options.h"
#include "models/punctuation.h"
#include "models/results.h"
#include "models/sensevoice_asr.h"
#include "utils/export.h"

namespace models {

// A JSON object of the fields, named and ordered as the class's keyword arguments.
QUERN_ENGINES_API nlohmann::ordered_json keyword_arguments(const FunASRStreamOptions& o);
QUERN_ENGINES_API nlohmann::ordered_json keyword_arguments(const FunASROfflineOptions& o);
QUERN_ENGINES_API nlohmann::ordered_json keyword_arguments(const SenseVoiceStreamASROptions& o);
QUERN_ENGINES_API nlohmann::ordered_json keyword_arguments(const SenseVoiceOfflineASROptions& o);
QUERN_ENGINES_API nlohmann::ordered_json keyword_arguments(const PunctuationModelOptions& o);

// What an engine made from `o` hands to the BaseASR constructor.
template <class Options>
BaseASROptions base_options(const Options& o) {
  if constexpr (requires { o.revision; }) {
    return {.model = o.model, .revision = o.revision, .device = o.device};
  } else {
    return {.model = o.model, .device = o.device};
  }
}

}  // namespace models
