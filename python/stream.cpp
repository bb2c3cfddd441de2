// quern.Stream: one client stream's recognition for Python hosts. Each call returns the events it
// produced, in order: the Final of every utterance it ended, then the Partial of the open one.
// Calls run without the GIL. A chunk the stream has no room for raises quern.StreamFull.
#include "stream/stream.h"

#include "python/bindings.h"
#include "python/convert.h"

namespace quern_py {
namespace {

using quern::Final;
using quern::Partial;
using quern::Stream;
using quern::Update;
using quern::Word;

// Declared ahead because released() calls it before its definition.
py::list events_of(Update update);

// A stream is let go without the GIL: its destructor waits for its offline pass ahead, which
// may need the GIL for an engine written in Python.
struct ReleasingDelete {
  // Releases the GIL only when this thread holds it, so the same deleter works both when Python
  // drops the object and when a thread without the GIL drops it.
  void operator()(Stream* stream) const {
    if (PyGILState_Check()) {
      py::gil_scoped_release nogil;
      delete stream;
    } else {
      delete stream;
    }
  }
};
using StreamHolder = std::unique_ptr<Stream, ReleasingDelete>;

// Runs `call` on the stream without the GIL (it may wait for the stream's mutex, held by a call
// that needs the GIL for an engine written in Python or for the log), then makes the events.
template <class F>
py::list released(Stream& stream, F call) {
  // Declared outside the released scope so the result outlives it. events_of makes Python objects,
  // so it runs only after the GIL is back.
  Update update;
  {
    py::gil_scoped_release nogil;
    update = call(stream);
  }
  return events_of(std::move(update));
}

py::list events_of(Update update) {
  py::list events;
  // Finals go first in the order the stream produced them, then the optional partial.
  for (auto& f : update.finals) events.append(py::cast(std::move(f)));
  if (update.partial) events.append(py::cast(std::move(*update.partial)));
  return events;
}

// Float samples as the stream takes them: float32 without a copy, float64 converted.
template <class F>
py::list with_floats(Stream& stream, const py::handle& audio, F feed) {
  // samples_of reads the Python array while the GIL is still held.
  const utils::AudioSamples samples = samples_of(audio);
  Update update;
  if (samples.dtype() == utils::DType::float32) {
    py::gil_scoped_release nogil;
    // float32 is passed as a view of the samples without copying. The GIL is released only around
    // the feed.
    update = feed(stream, samples.as<float>());
  } else if (samples.dtype() == utils::DType::float64) {
    const auto doubles = samples.as<double>();
    // float64 is narrowed into a local float vector before the GIL is released; the vector lives
    // until the feed returns.
    std::vector<float> floats(doubles.begin(), doubles.end());
    py::gil_scoped_release nogil;
    update = feed(stream, std::span<const float>(floats));
  } else {
    // Any other dtype is refused before anything reaches the stream, with a hint on scaling int16
    // input.
    throw py::type_error("quern.Stream takes float32 or float64 samples in [-1, 1], not " +
                         std::string(samples.dtype_name()) + " (divide int16 samples by 32768)");
  }
  return events_of(std::move(update));
}

}  // namespace

void bind_stream(py::module_& m) {
  py::class_<Word>(m, "Word")
      .def_readonly("word", &Word::word)
      .def_readonly("start", &Word::start)
      .def_readonly("end", &Word::end)
      .def_readonly("confidence", &Word::confidence)
      .def("__repr__", [](const Word& w) {
        // The repr shows the text, start and end only; confidence is left out.
        return "Word(" + py::repr(py::str(w.word)).cast<std::string>() + ", " +
               std::to_string(w.start) + ", " + std::to_string(w.end) + ")";
      });
  py::class_<Final>(m, "Final")
      .def_readonly("segment", &Final::segment)
      .def_readonly("text", &Final::text)
      .def_readonly("start", &Final::start)
      .def_readonly("end", &Final::end)
      .def_property_readonly("reason",
                             [](const Final& f) { return std::string(quern::name_of(f.reason)); })
      .def_readonly("reason_text", &Final::reason_text)
      .def_readonly("words", &Final::words)
      .def_readonly("finalize_seconds", &Final::finalize_seconds)
      .def_readonly("error", &Final::error)
      .def_readonly("decoded_end", &Final::decoded_end)
      .def("__repr__", [](const Final& f) {
        return "Final(segment=" + std::to_string(f.segment) +
               ", text=" + py::repr(py::str(f.text)).cast<std::string>() + ", reason='" +
               f.reason_text + "')";
      });
  py::class_<Partial>(m, "Partial")
      .def_readonly("segment", &Partial::segment)
      .def_readonly("time", &Partial::time)
      .def_property_readonly("results", [](const Partial& p) { return to_python(p.results); })
      .def("__repr__", [](const Partial& p) {
        return "Partial(segment=" + std::to_string(p.segment) + ", time=" + std::to_string(p.time) +
               ")";
      });

  // On the Python side StreamFull subclasses RuntimeError, so existing RuntimeError handlers still
  // catch it.
  py::register_exception<quern::StreamFull>(m, "StreamFull", PyExc_RuntimeError);
  // StreamHolder as the holder type makes Python's release of a Stream go through ReleasingDelete.
  py::class_<Stream, StreamHolder>(m, "Stream")
      .def(py::init([](int sample_rate, std::string language, std::string hotwords,
                       double silence_timeout, double max_utterance,
                       std::shared_ptr<utils::vad::VADConfig> vad, bool defer_finals,
                       std::optional<double> speculate_after, double max_waiting_seconds,
                       const py::kwargs& engines) {
             // Designated initializers must follow the field order of StreamOptions. A vad of None
             // gives default VADConfigFields.
             quern::StreamOptions o{
                 .vad = vad ? utils::vad::VADConfigFields(*vad) : utils::vad::VADConfigFields{},
                 .endpoint = {.silence_timeout = silence_timeout, .max_utterance = max_utterance},
                 .sample_rate = sample_rate,
                 .language = std::move(language),
                 .hotwords = std::move(hotwords),
                 .defer_finals = defer_finals,
                 .speculate_after = speculate_after,
                 .max_waiting_seconds = max_waiting_seconds};
             // Any keyword not in the signature is treated as a controller setting.
             for (const auto& [key, value] : engines) {
               const auto name = key.cast<std::string>();
               // These names are the controller's spellings of settings Stream takes under its own
               // parameters, so they are refused with a pointer to the Stream names.
               if (name == "max_silence_duration" || name == "max_audio_samples" ||
                   name == "hotwords") {
                 throw py::type_error("Stream() takes " + name +
                                      " as silence_timeout, max_utterance or hotwords");
               }
               // set_dualis_option returns false for a name it does not know, which becomes the
               // usual unexpected-keyword TypeError.
               if (!set_dualis_option(o.engines, name, value)) {
                 throw py::type_error("Stream() got an unexpected keyword argument '" + name + "'");
               }
             }
             py::gil_scoped_release nogil;  // the detector may load its model and log
             // Every Python value has been converted by this point, so building the Stream needs
             // no GIL.
             return StreamHolder(new Stream(std::move(o)));
           }),
           py::kw_only(), py::arg("sample_rate") = 16000, py::arg("language") = "auto",
           py::arg("hotwords") = "", py::arg("silence_timeout") = 3.0,
           py::arg("max_utterance") = 30.0, py::arg("vad") = py::none(),
           py::arg("defer_finals") = false, py::arg("speculate_after") = 0.3,
           py::arg("max_waiting_seconds") = 30.0,
           "Stream(*, sample_rate, language, hotwords, silence_timeout, max_utterance, vad "
           "(a quern.vad.VADConfig), defer_finals, speculate_after (seconds into a pause at "
           "which the offline pass starts ahead; None: never), max_waiting_seconds (audio given "
           "but not yet fed that the stream holds at most; a chunk beyond raises StreamFull and "
           "is not taken), **controller settings as quern.dualis.Dualis takes them)")
      .def("load", &Stream::load, py::call_guard<py::gil_scoped_release>())
      .def(
          "feed",
          [](Stream& s, const py::handle& audio) {
            // feed goes through with_floats, which checks the dtype and converts float64 before
            // feeding.
            return with_floats(s, audio,
                               [](Stream& st, std::span<const float> f) { return st.feed(f); });
          },
          py::arg("audio"),
          "The events of one chunk: finals of the utterances it ended, then a "
          "Partial.")
      .def(
          "poll", [](Stream& s) { return released(s, [](Stream& st) { return st.poll(); }); },
          "The silence timeout, for a host with a timer.")
      .def(
          "finish",
          [](Stream& s, bool shutdown) {
            // shutdown=True ends with EndReason::shutdown, otherwise end_of_stream; the choice
            // shows in the last Final's reason.
            return released(s, [shutdown](Stream& st) {
              return st.finish(shutdown ? quern::EndReason::shutdown
                                        : quern::EndReason::end_of_stream);
            });
          },
          py::arg("shutdown") = false, "The end of the stream: the last final, if any.")
      .def("final_due", &Stream::final_due, py::call_guard<py::gil_scoped_release>())
      .def(
          "finalize_due",
          [](Stream& s) { return released(s, [](Stream& st) { return st.finalize_due(); }); },
          "With defer_finals: the due utterance's final, then what waited behind it.")
      .def("speculate", &Stream::speculate, py::call_guard<py::gil_scoped_release>(),
           "With defer_finals: runs the offline pass ahead if the stream asks for one (call it "
           "after feeding, e.g. on a thread of the host's); False when there is none.")
      .def_property_readonly(
          "speculation_stats",
          [](Stream& s) {
            // The stats are copied out without the GIL, then the dict is built once the GIL is
            // back.
            quern::SpeculationStats st;
            {
              py::gil_scoped_release nogil;
              st = s.speculation_stats();
            }
            py::dict d;
            d["started"] = st.started;
            d["used"] = st.used;
            d["dropped"] = st.dropped;
            d["shed"] = st.shed;
            d["offline_cpu_seconds"] = st.offline_cpu_seconds;
            d["dropped_cpu_seconds"] = st.dropped_cpu_seconds;
            return d;
          },
          "What the offline passes ahead did: started, used, dropped, shed, and CPU seconds.")
      .def_property_readonly(
          "waiting_samples",
          [](Stream& s) {
            // Released because the accessor may wait for the stream's mutex, which a call needing
            // the GIL may hold.
            py::gil_scoped_release nogil;
            return s.waiting_samples();
          },
          "Samples given but not yet fed (behind a due final), at most max_waiting_seconds' "
          "worth.")
      .def_property_readonly("segment", &Stream::segment)
      .def_property_readonly("finished", &Stream::finished);
}

}  // namespace quern_py
