// Engines written in Python, plugged into the host seam: quern.dualis.provide(class_name, factory).
// The factory is called with the class's keyword arguments and returns an object with load(),
// reset() and stream_generate() or transcribe() (punctuation: generate()), and optionally a
// `hotwords` attribute. Every call into it takes the GIL; its exceptions pass through the
// controller to the caller unchanged.
#include <map>
#include <stdexcept>

#include "models/keyword_arguments.h"
#include "models/paraformer_asr.h"
#include "models/punctuation.h"
#include "models/sensevoice_asr.h"
#include "models/sensevoice_funasr.h"
#include "python/bindings.h"
#include "python/convert.h"

namespace quern_py {
namespace {

// Adapts a Python engine object to models::BaseASR. Each override takes the GIL itself, because
// the controller may call it from a thread that does not hold it.
class PyEngine : public models::BaseASR {
 public:
  // Built only inside provide_python's factory lambda, which already holds the GIL that hasattr
  // needs. The hotwords check happens once, so an attribute added to the Python object later is
  // not seen by has_hotwords().
  PyEngine(std::shared_ptr<py::object> engine, models::BaseASROptions base)
      : BaseASR(std::move(base)),
        engine_(std::move(engine)),
        has_hotwords_(py::hasattr(*engine_, "hotwords")) {}

  void load() override {
    py::gil_scoped_acquire gil;
    engine_->attr("load")();
    // The flag is set only after Python's load() returns; if load() raises, the engine stays
    // unloaded.
    _is_loaded = true;
  }
  void reset() override {
    py::gil_scoped_acquire gil;
    engine_->attr("reset")();
  }
  models::ResultList stream_generate(const utils::AudioSamples& audio, bool is_final,
                                     const std::string& language) override {
    py::gil_scoped_acquire gil;
    // The keyword names is_final and language must be ones the Python method accepts. results_of
    // turns whatever it returns into a ResultList.
    return results_of(engine_->attr("stream_generate")(
        array_of(audio), py::arg("is_final") = is_final, py::arg("language") = language));
  }
  models::ResultList transcribe(const utils::AudioSamples& audio,
                                const std::string& language) override {
    py::gil_scoped_acquire gil;
    return results_of(engine_->attr("transcribe")(array_of(audio), py::arg("language") = language));
  }
  bool has_hotwords() const override { return has_hotwords_; }
  void set_hotwords(std::vector<std::string> hotwords) override {
    py::gil_scoped_acquire gil;
    // Assigns the attribute rather than calling a method, so the Python object receives the list
    // of strings as a plain list.
    engine_->attr("hotwords") = py::cast(hotwords);
  }

 private:
  std::shared_ptr<py::object> engine_;
  const bool has_hotwords_;
};

// The same GIL-per-call adapter for punctuation, with no hotwords and no loaded flag of its own.
class PyPunctuation : public models::PunctuationModel {
 public:
  explicit PyPunctuation(std::shared_ptr<py::object> model) : model_(std::move(model)) {}
  void load() override {
    py::gil_scoped_acquire gil;
    model_->attr("load")();
  }
  void reset() override {
    py::gil_scoped_acquire gil;
    model_->attr("reset")();
  }
  std::string generate(const std::string& text, const std::string& language) override {
    py::gil_scoped_acquire gil;
    // If generate() returns anything other than a str, cast<std::string> throws a cast error.
    return model_->attr("generate")(text, py::arg("language") = language).cast<std::string>();
  }

 private:
  std::shared_ptr<py::object> model_;
};

// Registers, or with None unregisters, the Python factory for one engine class through
// models::provide.
template <class Class>
void provide_python(const py::object& factory) {
  if (factory.is_none()) {
    models::provide<Class>(nullptr);
    return;
  }
  // hold() keeps the factory alive inside the lambda stored in the registry. The lambda may run
  // later on any thread, so it takes the GIL before touching Python.
  auto f = hold(factory);
  models::provide<Class>(
      [f](const typename Class::Options& o) -> std::unique_ptr<typename Class::Engine> {
        py::gil_scoped_acquire gil;
        // The C++ options become Python keyword arguments: keyword_arguments(o), then to_python,
        // then a dict unpacked with **.
        py::object made = (*f)(**py::dict(to_python(models::keyword_arguments(o))));
        // A factory that returns None yields nullptr rather than an engine.
        if (made.is_none()) return nullptr;
        // Chosen at compile time: the punctuation class gets PyPunctuation, and every other class
        // gets a PyEngine carrying the base options taken from o.
        if constexpr (std::is_same_v<typename Class::Engine, models::PunctuationModel>) {
          return std::make_unique<PyPunctuation>(hold(std::move(made)));
        } else {
          return std::make_unique<PyEngine>(hold(std::move(made)), models::base_options(o));
        }
      });
}

}  // namespace

void bind_engines(py::module_& m) {
  // Maps each Python-visible class name to its provide_python instantiation. Because it is a
  // std::map, the names in the error message come out sorted.
  static const std::map<std::string, void (*)(const py::object&)> classes = {
      {"ParaformerStreamASR", &provide_python<models::ParaformerStreamASR>},
      {"ParaformerOfflineASR", &provide_python<models::ParaformerOfflineASR>},
      {"SenseVoiceStreamASR", &provide_python<models::SenseVoiceStreamASR>},
      {"SenseVoiceOfflineASR", &provide_python<models::SenseVoiceOfflineASR>},
      {"SenseVoiceStreamingFunASR", &provide_python<models::SenseVoiceStreamingFunASR>},
      {"SenseVoiceOfflineFunASR", &provide_python<models::SenseVoiceOfflineFunASR>},
      {"PunctuationModel", &provide_python<models::PunctuationModel>},
  };
  m.def(
      "provide",
      [](const std::string& class_name, const py::object& factory) {
        const auto it = classes.find(class_name);
        if (it == classes.end()) {
          std::string known;
          // Only the first name gets no separator: "A", then "A, B", and so on.
          for (const auto& [name, _] : classes) known += (known.empty() ? "" : ", ") + name;
          throw py::value_error("unknown engine class '" + class_name + "'; the classes are " +
                                known);
        }
        it->second(factory);
      },
      py::arg("class_name"), py::arg("factory"),
      "Plugs in the host's engine class: factory(**kwargs) returns the engine (or None); None "
      "as the factory removes the class.");
  // In Python, MissingEngineError is a subclass of LookupError.
  py::register_exception<models::MissingEngineError>(m, "MissingEngineError", PyExc_LookupError);
  m.def(
      "set_sensevoice_available", [](bool available) { models::SENSEVOICE_AVAILABLE = available; },
      py::arg("available"),
      "Says whether the host's SenseVoice runtime is usable: without it, load() of a SenseVoice "
      "family raises ImportError.");
  // SENSEVOICE_AVAILABLE is atomic, so it is read with load().
  m.def("sensevoice_available", [] { return models::SENSEVOICE_AVAILABLE.load(); });
}

}  // namespace quern_py
