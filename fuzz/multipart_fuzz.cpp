// Fuzz target: a transcription's form as quern serve reads it — a Content-Type's boundary, then a
// body fed in pieces of any sizes. The reader either throws FormError or hands on parts whose
// bytes, put back together, are no more than the body held; and the same body cut differently
// gives the same parts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/multipart.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Parts : server::MultipartReader::Handler {
  std::vector<std::string> seen;  // each part's name, then its bytes
  void begin(const server::FormPart& part) override {
    check(!part.name.empty());
    seen.push_back(part.name);
    seen.emplace_back();
  }
  void data(std::span<const char> bytes) override {
    check(!seen.empty());
    seen.back().append(bytes.data(), bytes.size());
  }
  void end() override {}
};

// The parts of `body` fed in pieces of the given sizes; false when refused.
bool read(const std::string& boundary, const std::string& body,
          const std::vector<std::size_t>& cuts, Parts& parts) {
  server::MultipartReader reader(boundary);
  std::size_t at = 0;
  try {
    for (const std::size_t n : cuts) {
      const std::size_t take = std::min(n, body.size() - at);
      reader.feed(std::string_view(body).substr(at, take), parts);
      at += take;
    }
    reader.feed(std::string_view(body).substr(at), parts);
  } catch (const server::FormError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A Content-Type of its own, or a plain one (so that the bodies get most of the time).
  const auto boundary = server::boundary_of(in.ConsumeBool() ? in.ConsumeRandomLengthString(128)
                                                             : "multipart/form-data; boundary=b");
  if (!boundary) return 0;
  std::vector<std::size_t> cuts;
  for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  }
  const std::string body = in.ConsumeRemainingBytesAsString();
  Parts once, cut;
  const bool whole = read(*boundary, body, {}, once);
  check(read(*boundary, body, cuts, cut) == whole);
  if (!whole) return 0;
  check(once.seen == cut.seen);
  std::size_t bytes = 0;
  for (const auto& s : once.seen) bytes += s.size();
  check(bytes <= body.size());
  return 0;
}
