// What the Node.js benchmark needs beside the quern package: the silent stand-in engines (engines
// that do nothing), provided through the host seam of the same libraries the package's addon
// uses, and the C++ call it is measured against, timed in the same process.
#define NAPI_VERSION 8
#define NAPI_CPP_EXCEPTIONS
#include <napi.h>

#include <chrono>

#include "platform/quern_log.h"
#include "stream/stream.h"
#include "testing/stand_ins/stand_in.h"
#include "testing/stand_ins/stand_in_engine.h"

namespace {

void ProvideSilentEngines(const Napi::CallbackInfo&) {
  stand_in::install();
  stand_in::clear();
  stand_in::set_silent(true);
  quern_log::logger.set_level(quern_log::Level::error);
}

// A stream set as the package sets its own (finals deferred to a worker; here run between calls).
class CppStream : public Napi::ObjectWrap<CppStream> {
 public:
  static Napi::Function Define(Napi::Env env) {
    return DefineClass(env, "CppStream", {InstanceMethod<&CppStream::FeedNs>("feedNs")});
  }
  explicit CppStream(const Napi::CallbackInfo& info)
      : Napi::ObjectWrap<CppStream>(info), stream_({.defer_finals = true}) {}

  // feedNs(Float32Array, calls): ns per Stream::feed of the samples, over `calls` calls.
  Napi::Value FeedNs(const Napi::CallbackInfo& info) {
    const auto samples = info[0].As<Napi::Float32Array>();
    const auto calls = info[1].As<Napi::Number>().Int64Value();
    const std::span<const float> chunk(samples.Data(), samples.ElementLength());
    double ns = 0;
    for (int64_t i = 0; i < calls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const quern::Update u = stream_.feed(chunk);
      ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
      if (u.final_due) stream_.finalize_due();  // the package runs it off the loop
    }
    return Napi::Number::New(info.Env(), ns / static_cast<double>(calls));
  }

 private:
  quern::Stream stream_;
};

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("provideSilentEngines", Napi::Function::New(env, ProvideSilentEngines));
  exports.Set("CppStream", CppStream::Define(env));
  return exports;
}

}  // namespace

NODE_API_MODULE(quern_bench, Init)
