// The native half of the Node.js package: quern.h's stream as a JS class. Feeding runs on the
// event loop (the detector and the streaming pass: well under a millisecond per 100 ms chunk on
// light engines); every offline pass (finals, passes ahead) runs on libuv's thread pool, and its
// results come back to the event loop through the callback the JS half gives the constructor.
//
// A stream runs at most one finalising job and one pass ahead at a time: a final that falls due
// while its job runs is picked up when the job ends, so finals reach JS once each, in order, each
// as soon as its pass ends. While any job runs (a load, finals, a pass ahead) the stream holds its
// JS half strongly, so that a stream nobody else references still delivers its finals and settles
// its finish(); an idle one is held weakly and goes with its JS half.
#define NAPI_VERSION 8  // Node 18 and later
#define NAPI_CPP_EXCEPTIONS
#define NODE_ADDON_API_DISABLE_DEPRECATED
#include <napi.h>
#include <quern.h>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace {

// What the addon keeps per JS environment (a worker thread has its own).
struct AddonData {
  Napi::FunctionReference json_parse;
};

// Throws the last C call's failure as a JS Error with a `code` ("engine", "argument", ...).
void check(Napi::Env env, quern_status status) {
  if (status == QUERN_OK) return;
  Napi::Error error = Napi::Error::New(env, quern_last_error());
  error.Set("code", Napi::String::New(env, quern_status_name(status)));
  throw error;
}

// Frees an update at the end of a scope.
struct UpdateHolder {
  const quern_update* update = nullptr;
  ~UpdateHolder() { quern_update_free(update); }
};

Napi::Value final_of(Napi::Env env, const quern_final& f) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("segment", Napi::Number::New(env, static_cast<double>(f.segment)));
  o.Set("text", Napi::String::New(env, f.text));
  o.Set("start", Napi::Number::New(env, f.start));
  o.Set("end", Napi::Number::New(env, f.end));
  o.Set("reason", Napi::String::New(env, f.reason_text));
  Napi::Array words = Napi::Array::New(env, f.word_count);
  for (size_t i = 0; i < f.word_count; ++i) {
    const quern_word& w = f.words[i];
    Napi::Object word = Napi::Object::New(env);
    word.Set("word", Napi::String::New(env, w.word));
    word.Set("start", Napi::Number::New(env, w.start));
    word.Set("end", Napi::Number::New(env, w.end));
    if (w.has_confidence) word.Set("confidence", Napi::Number::New(env, w.confidence));
    words.Set(static_cast<uint32_t>(i), word);
  }
  o.Set("words", words);
  o.Set("finalizeSeconds", Napi::Number::New(env, f.finalize_seconds));
  o.Set("decodedEnd", Napi::Number::New(env, f.decoded_end));
  if (f.error[0] != '\0') o.Set("error", Napi::String::New(env, f.error));
  return o;
}

Napi::Value partial_of(Napi::Env env, const quern_partial* p) {
  if (!p) return env.Null();
  Napi::Object o = Napi::Object::New(env);
  o.Set("segment", Napi::Number::New(env, static_cast<double>(p->segment)));
  o.Set("time", Napi::Number::New(env, p->time));
  o.Set("text", Napi::String::New(env, p->text));
  o.Set("results", env.GetInstanceData<AddonData>()->json_parse.Call(
                       {Napi::String::New(env, p->results_json)}));
  return o;
}

// Options from a JS object; absent fields keep the library's defaults.
struct Options {
  quern_stream_options c;
  std::string language, hotwords, model_type, punc_model, vad_model_path;
};

void read_options(Napi::Env env, const Napi::Value& value, Options& o) {
  quern_stream_options_init(&o.c);
  o.c.defer_finals = 1;  // offline passes go to the thread pool
  if (value.IsUndefined() || value.IsNull()) return;
  if (!value.IsObject()) throw Napi::TypeError::New(env, "options must be an object");
  const Napi::Object in = value.As<Napi::Object>();
  auto number = [&](const Napi::Object& from, const char* key, double& to) {
    const Napi::Value v = from.Get(key);
    if (v.IsUndefined()) return;
    if (!v.IsNumber()) throw Napi::TypeError::New(env, std::string(key) + " must be a number");
    to = v.As<Napi::Number>().DoubleValue();
  };
  auto integer = [&](const Napi::Object& from, const char* key, int& to) {
    double d = to;
    number(from, key, d);
    if (!(d >= INT_MIN && d <= INT_MAX) || d != std::trunc(d)) {
      throw Napi::RangeError::New(env, std::string(key) + " must be an integer");
    }
    to = static_cast<int>(d);
  };
  auto boolean = [&](const Napi::Object& from, const char* key, int& to) {
    const Napi::Value v = from.Get(key);
    if (v.IsUndefined()) return;
    if (!v.IsBoolean()) throw Napi::TypeError::New(env, std::string(key) + " must be a boolean");
    to = v.As<Napi::Boolean>().Value() ? 1 : 0;
  };
  auto text = [&](const Napi::Object& from, const char* key, std::string& keep, const char*& to) {
    const Napi::Value v = from.Get(key);
    if (v.IsUndefined()) return;
    if (!v.IsString()) throw Napi::TypeError::New(env, std::string(key) + " must be a string");
    keep = v.As<Napi::String>().Utf8Value();
    to = keep.c_str();
  };
  integer(in, "sampleRate", o.c.sample_rate);
  text(in, "language", o.language, o.c.language);
  text(in, "hotwords", o.hotwords, o.c.hotwords);
  text(in, "modelType", o.model_type, o.c.model_type);
  text(in, "puncModel", o.punc_model, o.c.punc_model);
  boolean(in, "twoPass", o.c.two_pass);
  number(in, "silenceTimeout", o.c.silence_timeout);
  number(in, "maxUtterance", o.c.max_utterance);
  number(in, "maxWaitingSeconds", o.c.max_waiting_seconds);
  const Napi::Value ahead = in.Get("speculateAfter");
  if (ahead.IsNull()) {
    o.c.speculate_after = -1;  // never
  } else {
    number(in, "speculateAfter", o.c.speculate_after);
    if (o.c.speculate_after < 0) throw Napi::RangeError::New(env, "speculateAfter must be >= 0");
  }
  const Napi::Value vad = in.Get("vad");
  if (vad.IsUndefined()) return;
  if (!vad.IsObject()) throw Napi::TypeError::New(env, "vad must be an object");
  const Napi::Object v = vad.As<Napi::Object>();
  boolean(v, "useModel", o.c.vad_use_model);
  text(v, "modelPath", o.vad_model_path, o.c.vad_model_path);
  number(v, "threshold", o.c.vad_threshold);
  number(v, "energyThreshold", o.c.vad_energy_threshold);
  number(v, "silence", o.c.vad_silence);
  number(v, "padding", o.c.vad_padding);
  integer(v, "frameSize", o.c.vad_frame_size);
}

class Stream;

// load() on the thread pool: reading models takes a while (pocketsphinx: a third of a second).
class LoadJob : public Napi::AsyncWorker {
 public:
  LoadJob(Napi::Env env, Stream* stream);
  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& e) override;

 private:
  Napi::Promise::Deferred deferred_;
  Stream* const stream_;  // held until the job ends
  const quern_stream handle_;
  std::string status_;
};

// An offline pass on the thread pool: a due final, or a pass ahead.
class Job : public Napi::AsyncWorker {
 public:
  enum class Kind { finals, ahead };
  Job(Napi::Env env, Stream* stream, Kind kind);
  ~Job() override;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& e) override;

 private:
  Stream* const stream_;
  const quern_stream handle_;
  const Kind kind_;
  const quern_update* update_ = nullptr;  // what the job's call returned
  quern_status status_ = QUERN_OK;
};

class Stream : public Napi::ObjectWrap<Stream> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(
        env, "Stream",
        {InstanceMethod<&Stream::Feed>("feed"), InstanceMethod<&Stream::Poll>("poll"),
         InstanceMethod<&Stream::Finish>("finish"), InstanceMethod<&Stream::Load>("load"),
         InstanceMethod<&Stream::Close>("close"), InstanceMethod<&Stream::Busy>("busy"),
         InstanceMethod<&Stream::Waiting>("waiting")});
  }

  // new Stream(options, emit, out): emit(kind, value) gets "final", "partial" and "error" from
  // offline passes, and "idle" when the last job ends; out (a Float64Array of 4) gets what each
  // call made: [has partial, its segment, its time, final due].
  explicit Stream(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Stream>(info) {
    Napi::Env env = info.Env();
    if (info.Length() < 3 || !info[1].IsFunction() || !info[2].IsTypedArray() ||
        info[2].As<Napi::TypedArray>().TypedArrayType() != napi_float64_array ||
        info[2].As<Napi::Float64Array>().ElementLength() < 4) {
      throw Napi::TypeError::New(env, "new Stream(options, emit, out)");
    }
    Options o;
    read_options(env, info[0], o);
    check(env, quern_stream_create(&o.c, &handle_));
    // Weak while idle: the JS stream holds the function, and the function the JS stream; a
    // strong reference from here would keep both, and this wrapper, alive for ever.
    emit_ = Napi::Weak(info[1].As<Napi::Function>());
    out_ = Napi::Persistent(info[2].As<Napi::Float64Array>());  // kept: its memory stays put
    out_data_ = out_.Value().Data();
  }
  ~Stream() override { quern_stream_destroy(handle_); }  // a zero or ended handle is refused

  // feed(samples) -> the partial's records as JSON, or undefined when there is no partial; the
  // rest goes to out. The JS half makes the objects: property stores from native code cost more
  // than the feed itself.
  Napi::Value Feed(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsTypedArray()) {
      throw Napi::TypeError::New(env, "feed(samples): a Float32Array or an Int16Array");
    }
    const Napi::TypedArray array = info[0].As<Napi::TypedArray>();
    UpdateHolder u;
    if (array.TypedArrayType() == napi_float32_array) {
      const auto samples = array.As<Napi::Float32Array>();
      check(env, quern_stream_feed(handle_, samples.Data(), samples.ElementLength(), &u.update));
    } else if (array.TypedArrayType() == napi_int16_array) {
      const auto samples = array.As<Napi::Int16Array>();
      check(env,
            quern_stream_feed_s16(handle_, samples.Data(), samples.ElementLength(), &u.update));
    } else {
      throw Napi::TypeError::New(env, "feed(samples): a Float32Array or an Int16Array");
    }
    return Deliver(env, *u.update);
  }

  // poll(): the silence timeout, for a timer; as feed().
  Napi::Value Poll(const Napi::CallbackInfo& info) {
    UpdateHolder u;
    check(info.Env(), quern_stream_poll(handle_, &u.update));
    return Deliver(info.Env(), *u.update);
  }

  // finish(shutdown): the stream's end, as feed(); its last finals follow as events.
  Napi::Value Finish(const Napi::CallbackInfo& info) {
    const int shutdown = info.Length() > 0 && info[0].ToBoolean().Value() ? 1 : 0;
    UpdateHolder u;
    check(info.Env(), quern_stream_finish(handle_, shutdown, &u.update));
    return Deliver(info.Env(), *u.update);
  }

  // load() -> Promise: the engines loaded off the event loop (else the first feed loads them).
  Napi::Value Load(const Napi::CallbackInfo& info) {
    auto* job = new LoadJob(info.Env(), this);
    const Napi::Promise promise = job->Promise();
    job->Queue();  // the worker deletes itself after OnOK/OnError
    return promise;
  }

  // close(): ends the handle now. A running job's pass goes on to its end; nothing more is
  // emitted and no job starts.
  void Close(const Napi::CallbackInfo&) {
    closed_ = true;
    quern_stream_destroy(handle_);
  }

  // busy(): whether an offline pass runs (an "idle" event follows when the last one ends).
  Napi::Value Busy(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), jobs_[0] || jobs_[1]);
  }

  // waiting(): samples given but not yet fed (behind a due final), at most maxWaitingSeconds'.
  Napi::Value Waiting(const Napi::CallbackInfo& info) {
    int64_t samples = 0;
    check(info.Env(), quern_stream_waiting(handle_, &samples));
    return Napi::Number::New(info.Env(), static_cast<double>(samples));
  }

  // A job starts: this wrapper and the JS stream (through emit, its listeners and a pending
  // finish()) stay until the last job ends, whoever else lets go of them.
  void Hold() {
    if (held_++ > 0) return;
    Ref();
    emit_.Ref();
  }
  // A job ended (last in its OnOK/OnError: this wrapper may go at once).
  void Release() {
    if (--held_ > 0) return;
    emit_.Unref();
    Unref();
  }

  // From a job that ended, on the event loop, with its update or its error. The next jobs start
  // first and the events go last, so that a listener that throws loses nothing: every event is
  // emitted, and the first exception goes on afterwards.
  void Ended(Napi::Env env, Job::Kind kind, const quern_update* u, const Napi::Value& error) {
    const int k = static_cast<int>(kind);
    jobs_[k] = false;
    const bool again = std::exchange(again_[k], false);
    if (!closed_ && error.IsEmpty()) {
      if (again || (u && u->final_due)) Start(env, kind);
      if (u && u->speculation_due) Start(env, Job::Kind::ahead);
    }
    std::optional<Napi::Error> thrown;
    auto emit = [&](const char* event, const Napi::Value& value) {
      try {
        Emit(env, event, value);
      } catch (const Napi::Error& e) {
        if (!thrown) thrown = e;
      }
    };
    if (!error.IsEmpty()) emit("error", error);
    if (u) {
      for (size_t i = 0; i < u->final_count; ++i) emit("final", final_of(env, u->finals[i]));
      if (u->partial) emit("partial", partial_of(env, u->partial));
    }
    if (!jobs_[0] && !jobs_[1]) emit("idle", env.Undefined());
    Release();  // the wrapper may go once no job holds it (never during this call)
    if (thrown) throw *thrown;
  }
  quern_stream handle() const { return handle_; }

 private:
  Napi::Value Deliver(Napi::Env env, const quern_update& u) {
    if (u.final_due) Start(env, Job::Kind::finals);
    if (u.speculation_due) Start(env, Job::Kind::ahead);
    double* const o = out_data_;
    o[0] = u.partial ? 1 : 0;
    o[1] = u.partial ? static_cast<double>(u.partial->segment) : 0;
    o[2] = u.partial ? u.partial->time : 0;
    o[3] = u.final_due ? 1 : 0;
    return u.partial ? Napi::String::New(env, u.partial->results_json) : env.Undefined();
  }

  void Start(Napi::Env env, Job::Kind kind) {
    const int k = static_cast<int>(kind);
    if (jobs_[k]) {
      again_[k] = true;  // picked up when the running one ends
      return;
    }
    jobs_[k] = true;
    Hold();
    (new Job(env, this, kind))->Queue();  // the worker deletes itself after OnOK/OnError
  }

  void Emit(Napi::Env env, const char* kind, const Napi::Value& value) {
    if (closed_) return;
    const Napi::Value emit = emit_.Value();  // gone with the JS stream (held while a job runs)
    if (emit.IsEmpty() || !emit.IsFunction()) return;
    emit.As<Napi::Function>().Call({Napi::String::New(env, kind), value});
  }

  quern_stream handle_{0};
  Napi::FunctionReference emit_;  // weak, strong while held_ > 0
  Napi::Reference<Napi::Float64Array> out_;
  double* out_data_ = nullptr;
  bool closed_ = false;
  bool jobs_[2] = {false, false};   // a job of each kind runs
  bool again_[2] = {false, false};  // ... and another fell due meanwhile
  int held_ = 0;                    // jobs running, of every kind
};

LoadJob::LoadJob(Napi::Env env, Stream* stream)
    : Napi::AsyncWorker(env, "quern:load"),
      deferred_(Napi::Promise::Deferred::New(env)),
      stream_(stream),
      handle_(stream->handle()) {
  stream_->Hold();
}

void LoadJob::Execute() {
  if (const quern_status status = quern_stream_load(handle_); status != QUERN_OK) {
    status_ = quern_status_name(status);
    const std::string message = quern_last_error();
    SetError(message.empty() ? status_ : message);
  }
}

void LoadJob::OnOK() {
  deferred_.Resolve(Env().Undefined());
  stream_->Release();
}

void LoadJob::OnError(const Napi::Error& e) {
  e.Set("code", Napi::String::New(Env(), status_));
  deferred_.Reject(e.Value());
  stream_->Release();
}

Job::Job(Napi::Env env, Stream* stream, Kind kind)
    : Napi::AsyncWorker(env, kind == Kind::finals ? "quern:finals" : "quern:ahead"),
      stream_(stream),
      handle_(stream->handle()),
      kind_(kind) {}

Job::~Job() { quern_update_free(update_); }

void Job::Execute() {
  int ran = 0;
  // A final per job, so that each reaches JS as soon as it is made; the next due one (audio that
  // waited may end another utterance) gets a job of its own.
  status_ = kind_ == Kind::ahead ? quern_stream_speculate(handle_, &ran)
                                 : quern_stream_finalize_due(handle_, &update_);
  if (status_ != QUERN_OK) {
    const std::string message = quern_last_error();
    SetError(message.empty() ? quern_status_name(status_) : message);
  }
}

void Job::OnOK() { stream_->Ended(Env(), kind_, update_, Napi::Value()); }

void Job::OnError(const Napi::Error& e) {
  e.Set("code", Napi::String::New(Env(), quern_status_name(status_)));
  stream_->Ended(Env(), kind_, nullptr, e.Value());
}

Napi::Value ProvidePocketsphinx(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string dir;
  if (info.Length() > 0 && info[0].IsString()) dir = info[0].As<Napi::String>().Utf8Value();
  check(env, quern_provide_pocketsphinx(dir.empty() ? nullptr : dir.c_str()));
  return env.Undefined();
}

Napi::Value SetLogLevel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) {
    throw Napi::TypeError::New(env, "setLogLevel(level): a string");
  }
  check(env, quern_set_log_level(info[0].As<Napi::String>().Utf8Value().c_str()));
  return env.Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData;  // owned by the environment, deleted when it ends
  data->json_parse = Napi::Persistent(
      env.Global().Get("JSON").As<Napi::Object>().Get("parse").As<Napi::Function>());
  env.SetInstanceData(data);
  exports.Set("Stream", Stream::Define(env));
  exports.Set("providePocketsphinx", Napi::Function::New(env, ProvidePocketsphinx));
  exports.Set("setLogLevel", Napi::Function::New(env, SetLogLevel));
  exports.Set("version", Napi::Number::New(env, quern_version()));
  return exports;
}

}  // namespace

NODE_API_MODULE(quern, Init)
