// Prometheus text exposition of the server's metrics and of the process's CPU, memory and files.
#include "server/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace server {
namespace {

// Prints with %.17g, which keeps up to 17 significant digits so a double reads back as the same
// value: 3 prints as 3, and 0.1 as 0.10000000000000001. The 32 bytes hold the longest such form,
// and snprintf's return value is the length written.
void append_number(std::string& out, double v) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.17g", v);
  out.append(text, static_cast<std::size_t>(n));
}

// Prometheus' text format wants the HELP and TYPE lines of a metric before its samples, so every
// metric starts here.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, double v) {
  out.append(name).append(" ");
  append_number(out, v);
  out.append("\n");
}

// RUSAGE_SELF covers every thread of the process, so the live streams, the workers and the I/O
// threads are all counted.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // tv_usec is in microseconds: 2 s and 500000 µs give 2.5.
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The second field of /proc/self/statm is the resident size in pages, so 2500 pages of 4096 bytes
// give 10240000. If the file cannot be read, `resident` keeps its 0 and so does the result.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The error_code overloads keep this from throwing: an error stops the count at what was reached,
// and 0 if the directory cannot be opened. The count includes the descriptor the iterator holds to
// read the directory.
double open_fds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

// The counts per bucket become the running totals that Prometheus' `le` buckets expect. With
// bounds {1, 2} and counts {3, 0, 1}, the lines are le="1" 3, le="2" 3 and le="+Inf" 4, then
// _count 4.
template <std::size_t N>
void Histogram<N>::render(std::string& out, std::string_view name, std::string_view help) const {
  header(out, name, "histogram", help);
  std::uint64_t cumulative = 0;
  // `i <= N` takes in the last slot of counts_, the values above every bound, written out as +Inf.
  for (std::size_t i = 0; i <= N; ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.append(name).append("_bucket{le=\"");
    if (i < N) {
      append_number(out, bounds_[i]);
    } else {
      out.append("+Inf");
    }
    out.append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  // Each count is loaded once, so _count always equals the +Inf bucket. _sum is read separately,
  // and observations landing meanwhile can make it run ahead of the counts.
  sample(out, std::string(name) + "_sum", sum_.load(std::memory_order_relaxed));
  sample(out, std::string(name) + "_count", static_cast<double>(cumulative));
}

// The table's order must match ErrorKind's declaration, since each kind indexes it by its value;
// the static_assert catches a kind added without a name.
std::string_view name_of(ErrorKind kind) noexcept {
  static constexpr std::string_view names[] = {"protocol",     "too_big",  "timeout",
                                               "slow_client",  "capacity", "engine",
                                               "unauthorized", "refused",  "internal"};
  static_assert(std::size(names) == static_cast<std::size_t>(ErrorKind::count_));
  return names[static_cast<std::size_t>(kind)];
}

// The time is taken before the lock, so a caller that waited on the lock compares with when it
// asked. The default time_point marks "never read", so the first scrape reads at once. Scrapes at
// 0.0 s, 0.4 s and 1.1 s read the system at 0.0 s and 1.1 s; the one at 0.4 s gets the figures
// read at 0.0 s.
Metrics::ProcessFigures Metrics::process_figures() const {
  const auto now = std::chrono::steady_clock::now();
  utils::MutexLock lock(process_mutex_);
  // Walking /proc/self/fd costs a syscall per open file: with thousands of sessions, a scraper
  // polling fast would keep an I/O thread busy.
  if (process_read_ == std::chrono::steady_clock::time_point{} ||
      now - process_read_ >= std::chrono::seconds(1)) {
    process_ = {cpu_seconds(), resident_bytes(), open_fds()};
    process_read_ = now;
  }
  return process_;
}

// The reserve covers the usual exposition in one allocation. The gauge and counter lambdas differ
// only in the TYPE line they write.
std::string Metrics::render() const {
  std::string out;
  out.reserve(4096);
  auto gauge = [&](std::string_view name, std::string_view help, double v) {
    header(out, name, "gauge", help);
    sample(out, name, v);
  };
  auto counter = [&](std::string_view name, std::string_view help, double v) {
    header(out, name, "counter", help);
    sample(out, name, v);
  };
  gauge("quern_sessions_open", "Open streaming sessions.",
        static_cast<double>(sessions_open.load()));
  counter("quern_sessions_total", "Streaming sessions opened.",
          static_cast<double>(sessions_total.load()));
  gauge("quern_draining", "1 while the server drains before exiting.", draining.load() ? 1 : 0);
  counter("quern_audio_messages_total", "Audio messages received.",
          static_cast<double>(audio_messages_total.load()));
  counter("quern_chunks_total", "Chunks fed to the recognition sessions.",
          static_cast<double>(chunks_total.load()));
  // The samples are at 16 kHz: 48000 buffered samples are 3 seconds.
  gauge("quern_buffered_audio_seconds",
        "Audio held for the open utterances (bounded by --max-buffered-seconds).",
        static_cast<double>(buffered_samples.load()) / 16000.0);
  counter("quern_audio_seconds_total", "Seconds of audio fed to the recognition sessions.",
          static_cast<double>(audio_samples_total.load()) / 16000.0);
  gauge("quern_transcriptions_open", "File transcriptions from their upload to their answer.",
        static_cast<double>(transcriptions_open.load()));
  counter("quern_transcriptions_total", "File transcriptions answered with a transcript.",
          static_cast<double>(transcriptions_total.load()));
  counter("quern_transcribed_audio_seconds_total", "Seconds of audio in the files transcribed.",
          static_cast<double>(transcribed_ms_total.load()) / 1000.0);
  header(out, "quern_finals_total", "counter", "Finals sent, by why the utterance ended.");
  // Each element of `finals` is indexed by a quern::EndReason value, so the index turns back into
  // that reason's label.
  for (std::size_t i = 0; i < finals.size(); ++i) {
    out.append("quern_finals_total{reason=\"")
        .append(quern::name_of(static_cast<quern::EndReason>(i)));
    out.append("\"} ").append(std::to_string(finals[i].load())).append("\n");
  }
  header(out, "quern_speculations_total", "counter",
         "Offline passes run ahead at a pause: started, then used as the final, dropped (speech "
         "came after them, or they failed) or shed (never started).");
  // These labels follow the order of the `speculations` array's slots (started, used, dropped,
  // shed), and both hold four.
  static constexpr std::array<std::string_view, 4> kOutcomes = {"started", "used", "dropped",
                                                                "shed"};
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    out.append("quern_speculations_total{outcome=\"").append(kOutcomes[i]);
    out.append("\"} ").append(std::to_string(speculations[i].load())).append("\n");
  }
  counter("quern_offline_cpu_seconds_total", "CPU time of the streams' offline passes.",
          offline_cpu_seconds.load());
  counter("quern_speculation_dropped_cpu_seconds_total",
          "CPU time of the offline passes run ahead whose result was dropped.",
          dropped_cpu_seconds.load());
  header(out, "quern_errors_total", "counter", "Sessions ended or refused by a fault, by kind.");
  for (std::size_t i = 0; i < errors.size(); ++i) {
    out.append("quern_errors_total{kind=\"").append(name_of(static_cast<ErrorKind>(i)));
    out.append("\"} ").append(std::to_string(errors[i].load())).append("\n");
  }
  vad_batch_size.render(out, "quern_vad_batch_size",
                        "Sessions whose detection ran in one batch per tick.");
  partial_latency.render(out, "quern_partial_latency_seconds",
                         "From a chunk's newest audio arriving to its partial being sent.");
  final_latency.render(out, "quern_final_latency_seconds",
                       "From an utterance's end being decided to its final being sent.");
  // The process figures come last, and their mutex is taken only inside process_figures();
  // render() holds no lock of its own.
  const ProcessFigures process = process_figures();
  counter("process_cpu_seconds_total", "User and system CPU time of the process.",
          process.cpu_seconds);
  gauge("process_resident_memory_bytes", "Resident memory of the process.", process.resident_bytes);
  gauge("process_open_fds", "Open file descriptors of the process.", process.open_fds);
  return out;
}

}  // namespace server
