// quern_provide: engines of a host written in C (or anything that can hand out C function
// pointers), plugged into the host seam. Each provided class is a Registration shared by its
// factory and every engine made from it; the host's release() runs when the last of them goes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "models/keyword_arguments.h"
#include "models/paraformer_asr.h"
#include "models/punctuation.h"
#include "models/sensevoice_asr.h"
#include "models/sensevoice_funasr.h"
#include "utils/json_text.h"
#ifdef QUERN_C_HAVE_POCKETSPHINX
#include "engines/pocketsphinx/pocketsphinx_engines.h"
#endif

// Collects the records a host callback adds through quern_results_add_text and
// quern_results_add_json; the engine wrappers below move them out only after the callback has
// returned 0.
struct quern_results {
  models::ResultList records;
};

namespace quern_c {
namespace {

// What a failing callback said about itself (quern_engine_error), on its own thread.
std::string& engine_message() {
  // Thread-local, so a callback that fails on one thread cannot overwrite or clear the message of
  // a callback failing on another.
  thread_local std::string message;
  return message;
}

// Shared through shared_ptr by the factory lambda and by every engine made from it, so release()
// runs once, after the last engine's destroy(). Copying is deleted so that release() cannot run
// twice.
struct Registration {
  Registration(std::string name, const quern_engine_class& c) : name(std::move(name)), c(c) {}
  ~Registration() {
    if (c.release) c.release(c.user);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Runs a callback; its failure becomes the engine's exception.
  template <class Callback>
  void check(const char* what, Callback&& callback) const {
    // Cleared first, so that a message left by an earlier callback on this thread is not reported
    // for this one.
    engine_message().clear();
    // Any nonzero return is a failure. If the host gave no message, a "load" callback of class
    // "ParaformerStreamASR" returning 2 throws "ParaformerStreamASR.load failed (2)".
    if (const int rc = callback(); rc != 0) {
      throw std::runtime_error(engine_message().empty()
                                   ? name + "." + what + " failed (" + std::to_string(rc) + ")"
                                   : engine_message());
    }
  }

  const std::string name;
  // The host's struct is copied, so it may go once quern_provide returns. Its function pointers
  // and user must stay valid until release() runs.
  const quern_engine_class c;
};

// The engine's samples as floats: a view when they are floats already (the stream's are).
std::span<const float> floats_of(const utils::AudioSamples& audio, std::vector<float>& storage) {
  // Float32 audio is passed as a view with no copy. Other types are converted element by element
  // into storage, which the caller must keep alive while the span is used.
  if (audio.dtype() == utils::DType::float32) return audio.as<float>();
  storage.resize(audio.size());
  audio.visit([&](auto samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) storage[i] = static_cast<float>(samples[i]);
  });
  return storage;
}

// One engine the host made, owned by the controller; the host's destroy() when it goes.
class Owned {
 public:
  Owned(std::shared_ptr<const Registration> r, void* engine) : r_(std::move(r)), engine_(engine) {}
  // Called without a null check, because quern_provide refuses classes without destroy. r_ keeps
  // the Registration alive until this call has returned.
  ~Owned() { r_->c.destroy(r_->c.user, engine_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

 protected:
  const std::shared_ptr<const Registration> r_;
  void* const engine_;
};

// Every callback is optional. Without stream_generate or transcribe, the BaseASR behaviour is used
// instead.
class CEngine : public models::BaseASR, Owned {
 public:
  CEngine(std::shared_ptr<const Registration> r, void* engine, models::BaseASROptions base)
      : BaseASR(std::move(base)), Owned(std::move(r), engine) {}

  void load() override {
    if (r_->c.load) r_->check("load", [&] { return r_->c.load(r_->c.user, engine_); });
    // Marked loaded even when there is no load callback. A failing callback throws before this
    // line, so the engine stays unloaded.
    _is_loaded = true;
  }
  void reset() override {
    if (r_->c.reset) r_->check("reset", [&] { return r_->c.reset(r_->c.user, engine_); });
  }
  models::ResultList stream_generate(const utils::AudioSamples& audio, bool is_final,
                                     const std::string& language) override {
    if (!r_->c.stream_generate) return BaseASR::stream_generate(audio, is_final, language);
    std::vector<float> storage;
    const auto samples = floats_of(audio, storage);
    // On failure, check() throws, and any records the host already added are dropped with out.
    quern_results out;
    r_->check("stream_generate", [&] {
      return r_->c.stream_generate(r_->c.user, engine_, samples.data(), samples.size(),
                                   is_final ? 1 : 0, language.c_str(), &out);
    });
    return std::move(out.records);
  }
  models::ResultList transcribe(const utils::AudioSamples& audio,
                                const std::string& language) override {
    if (!r_->c.transcribe) return BaseASR::transcribe(audio, language);
    std::vector<float> storage;
    const auto samples = floats_of(audio, storage);
    quern_results out;
    r_->check("transcribe", [&] {
      return r_->c.transcribe(r_->c.user, engine_, samples.data(), samples.size(), language.c_str(),
                              &out);
    });
    return std::move(out.records);
  }
  bool has_hotwords() const override { return r_->c.set_hotwords != nullptr; }
  void set_hotwords(std::vector<std::string> hotwords) override {
    std::vector<const char*> words;
    words.reserve(hotwords.size());
    // These pointers borrow from hotwords and are valid only for the duration of the callback.
    for (const auto& w : hotwords) words.push_back(w.c_str());
    r_->check("set_hotwords",
              [&] { return r_->c.set_hotwords(r_->c.user, engine_, words.data(), words.size()); });
  }
};

class CPunctuation : public models::PunctuationModel, Owned {
 public:
  using Owned::Owned;
  void load() override {
    if (r_->c.load) r_->check("load", [&] { return r_->c.load(r_->c.user, engine_); });
  }
  void reset() override {
    if (r_->c.reset) r_->check("reset", [&] { return r_->c.reset(r_->c.user, engine_); });
  }
  std::string generate(const std::string& text, const std::string& language) override {
    // Unlike the ASR wrapper, there is no base behaviour to fall back on.
    if (!r_->c.generate) throw std::runtime_error(r_->name + " has no generate callback");
    quern_results out;
    r_->check("generate", [&] {
      return r_->c.generate(r_->c.user, engine_, text.c_str(), language.c_str(), &out);
    });
    // Only the first record's "text" is read. No records, a missing key or a non-string value all
    // give "": for example, a host that added only {"score":1}.
    if (out.records.empty()) return "";
    const auto it = out.records.front().find("text");
    return it != out.records.front().end() && it->is_string() ? it->get<std::string>() : "";
  }
};

template <class Class>
void provide_c(std::shared_ptr<const Registration> r) {
  // A null registration passes nullptr to models::provide, as quern_provide does for a null
  // engine_class.
  if (!r) {
    models::provide<Class>(nullptr);
    return;
  }
  models::provide<Class>(
      [r](const typename Class::Options& o) -> std::unique_ptr<typename Class::Engine> {
        // The options travel to create() as JSON text of their keyword arguments. The string lives
        // until create() returns.
        const std::string options = utils::json_text(models::keyword_arguments(o));
        void* engine = nullptr;
        r->check("create", [&] { return r->c.create(r->c.user, options.c_str(), &engine); });
        // A create() that returns 0 but leaves engine null makes the factory return nullptr.
        if (!engine) return nullptr;
        try {
          if constexpr (std::is_same_v<typename Class::Engine, models::PunctuationModel>) {
            return std::make_unique<CPunctuation>(r, engine);
          } else {
            return std::make_unique<CEngine>(r, engine, models::base_options(o));
          }
        } catch (...) {
          // Owned has not taken the engine if its wrapper's construction throws, so destroy() is
          // called here before rethrowing.
          r->c.destroy(r->c.user, engine);  // the host's engine is never lost
          throw;
        }
      });
}

using Provider = void (*)(std::shared_ptr<const Registration>);
const std::map<std::string, Provider, std::less<>>& classes() {
  // Allocated once and never freed, so the map stays usable during static destruction. std::less<>
  // lets find() take the string_view at the lookup below without building a string.
  static const auto* const known = new std::map<std::string, Provider, std::less<>>{
      {"ParaformerStreamASR", &provide_c<models::ParaformerStreamASR>},
      {"ParaformerOfflineASR", &provide_c<models::ParaformerOfflineASR>},
      {"SenseVoiceStreamASR", &provide_c<models::SenseVoiceStreamASR>},
      {"SenseVoiceOfflineASR", &provide_c<models::SenseVoiceOfflineASR>},
      {"SenseVoiceStreamingFunASR", &provide_c<models::SenseVoiceStreamingFunASR>},
      {"SenseVoiceOfflineFunASR", &provide_c<models::SenseVoiceOfflineFunASR>},
      {"PunctuationModel", &provide_c<models::PunctuationModel>},
  };
  return *known;
}

// push_back may throw bad_alloc; call() turns that into a status.
quern_status add_record(quern_results* out, nlohmann::ordered_json record) {
  out->records.push_back(std::move(record));
  return QUERN_OK;
}

}  // namespace
}  // namespace quern_c

using namespace quern_c;

extern "C" {

quern_status quern_results_add_text(quern_results* out, const char* text) {
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(out, "out", status) || missing(text, "text", status)) return status;
    return add_record(out, {{"text", text}});
  });
}

quern_status quern_results_add_json(quern_results* out, const char* json) {
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(out, "out", status) || missing(json, "json", status)) return status;
    // Parsed with exceptions off. Malformed text gives a discarded value, which fails the object
    // check just as "[1]" or "3" does.
    auto record = nlohmann::ordered_json::parse(json, nullptr, false);
    if (!record.is_object()) {
      return fail(QUERN_ERROR_ARGUMENT, "json is not a JSON object");
    }
    return add_record(out, std::move(record));
  });
}

// No status is returned. A null message stores an empty one, so check() then uses its generic
// message.
void quern_engine_error(const char* message) {
  try {
    engine_message() = message ? message : "";
  } catch (...) {
    engine_message().clear();  // out of memory: the caller's generic message then
  }
}

quern_status quern_provide(const char* class_name, const quern_engine_class* engine_class) {
  return call([&] {
    quern_status status = QUERN_OK;
    if (missing(class_name, "class_name", status)) return status;
    // The name is checked before engine_class, so an unknown class is refused even when
    // withdrawing with a null engine_class.
    const auto it = classes().find(std::string_view(class_name));
    if (it == classes().end()) {
      std::string known;
      // Lists the names in the map's sorted order, joined by ", ".
      for (const auto& [name, _] : classes()) known += (known.empty() ? "" : ", ") + name;
      return fail(QUERN_ERROR_ARGUMENT, "unknown engine class '" + std::string(class_name) +
                                            "'; the classes are " + known);
    }
    if (!engine_class) {
      it->second(nullptr);
      return QUERN_OK;
    }
    // The size must match this version's struct exactly; no earlier size is accepted here.
    if (wrong_size(engine_class, "engine_class", status)) return status;
    if (!engine_class->create || !engine_class->destroy) {
      return fail(QUERN_ERROR_ARGUMENT, "engine_class needs create and destroy");
    }
    // The map key becomes the Registration's name, and so the prefix of check()'s generic
    // messages.
    it->second(std::make_shared<const Registration>(it->first, *engine_class));
    return QUERN_OK;
  });
}

quern_status quern_provide_pocketsphinx(const char* model_dir) {
  return call([&] {
#ifdef QUERN_C_HAVE_POCKETSPHINX
    engines::pocketsphinx::Config config;
    // A null model_dir keeps Config's default.
    if (model_dir) config.model_dir = model_dir;
    engines::pocketsphinx::provide(config);
    return QUERN_OK;
#else
    (void)model_dir;
    // Without pocketsphinx, every call fails with UNAVAILABLE, whatever model_dir is.
    return fail(QUERN_ERROR_UNAVAILABLE, "this library was built without pocketsphinx");
#endif
  });
}

}  // extern "C"
