// What the C API costs over the C++ call it wraps: a 100 ms chunk fed to a stream on engines that
// do nothing (the silent stand-ins), energy detection, through quern::Stream::feed and through
// quern_stream_feed (float) and quern_stream_feed_s16, finals deferred and run outside the clock.
// The calls alternate in blocks within one run, so that both see the same machine; counters: ns
// per call of each, and their ratio.
#include <benchmark/benchmark.h>
#include <quern.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/quern_log.h"
#include "stream/stream.h"
#include "testing/stand_ins/stand_in.h"
#include "testing/stand_ins/stand_in_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

void silent_engines() {
  stand_in::install();
  stand_in::clear();
  stand_in::set_silent(true);
  quern_log::logger.set_level(quern_log::Level::error);
}

// The benchmarks' chunk: 0.2 sin(0.07 i), speech to the energy detector.
std::vector<float> chunk() {
  std::vector<float> out(1600);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.2f * std::sin(0.07f * static_cast<float>(i));
  return out;
}

// ns per call of feed() over `calls` calls; feed() returns whether a final fell due, whose offline
// pass then runs outside the clock (finals are not what is measured here).
template <class Feed, class Finalize>
double block_ns(int calls, Feed&& feed, Finalize&& finalize) {
  double ns = 0;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    const bool due = feed();
    ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (due) finalize();
  }
  return ns / calls;
}

void BM_FeedCApiAgainstCpp(benchmark::State& state) {
  silent_engines();
  const bool sixteen = state.range(0) == 1;
  const std::vector<float> samples = chunk();
  std::vector<int16_t> s16(samples.size());
  std::vector<float> s16_as_float(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    s16[i] = static_cast<int16_t>(std::lrint(samples[i] * 32767));
    s16_as_float[i] = static_cast<float>(s16[i]) / 32768.0f;
  }
  quern::Stream cpp({.defer_finals = true});
  quern_stream_options o;
  quern_stream_options_init(&o);
  o.defer_finals = 1;
  quern_stream c;
  if (quern_stream_create(&o, &c) != QUERN_OK) throw std::runtime_error(quern_last_error());

  // The C++ host of 16-bit samples converts them itself, as the C API does.
  auto cpp_feed = [&] {
    if (sixteen) {
      std::vector<float> f(s16.size());
      for (std::size_t i = 0; i < s16.size(); ++i) f[i] = static_cast<float>(s16[i]) / 32768.0f;
      return cpp.feed(std::move(f)).final_due;
    }
    return cpp.feed(samples).final_due;
  };
  auto cpp_finalize = [&] { benchmark::DoNotOptimize(cpp.finalize_due()); };
  auto c_feed = [&] {
    const quern_update* u = nullptr;
    const quern_status st = sixteen ? quern_stream_feed_s16(c, s16.data(), s16.size(), &u)
                                    : quern_stream_feed(c, samples.data(), samples.size(), &u);
    if (st != QUERN_OK) throw std::runtime_error(quern_last_error());
    const bool due = u->final_due != 0;
    quern_update_free(u);
    return due;
  };
  auto c_finalize = [&] {
    const quern_update* u = nullptr;
    quern_stream_finalize_due(c, &u);
    quern_update_free(u);
  };
  constexpr int kBlock = 200;
  double cpp_ns = 0, c_ns = 0;
  long blocks = 0;
  for (auto _ : state) {
    cpp_ns += block_ns(kBlock, cpp_feed, cpp_finalize);
    c_ns += block_ns(kBlock, c_feed, c_finalize);
    ++blocks;
  }
  quern_stream_destroy(c);
  state.counters["cpp_ns"] = cpp_ns / static_cast<double>(blocks);
  state.counters["c_ns"] = c_ns / static_cast<double>(blocks);
  state.counters["c_over_cpp"] = c_ns / cpp_ns;
}
BENCHMARK(BM_FeedCApiAgainstCpp)->ArgName("s16")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
