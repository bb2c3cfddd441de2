// Decoding and resampling of client audio.
#include "server/audio_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/clean_samples.h"
#include "utils/resampler.h"

namespace server {

// Samples are memcpy'd in native byte order, so the wire's little-endian layout holds only on such
// hosts.
static_assert(std::endian::native == std::endian::little, "samples are read as little-endian");

AudioDecoder::AudioDecoder(SampleFormat format, int sample_rate)
    : format_(format), rate_(sample_rate) {
  // A resampler is made only when the input rate differs from kEngineRate.
  if (rate_ != kEngineRate) resampler_ = std::make_unique<utils::Resampler>(rate_, kEngineRate);
}

AudioDecoder::~AudioDecoder() = default;

std::size_t AudioDecoder::output_samples(std::size_t bytes) const {
  return resampled(bytes / (format_ == SampleFormat::s16le ? 2 : 4));
}

std::size_t AudioDecoder::bytes_of(double seconds) const {
  // Rounded up to whole samples: 0.1 s at 22050 Hz is 2205 samples, which is 4410 bytes of s16le.
  const auto samples = static_cast<std::size_t>(std::ceil(seconds * rate_));
  return samples * (format_ == SampleFormat::s16le ? 2 : 4);
}

std::size_t AudioDecoder::resampled(std::size_t in) const {
  const auto rate = static_cast<std::size_t>(rate_);
  // Ceiling division: 4410 samples at 44100 Hz give 1600; a single sample still gives (16000 +
  // 44099) / 44100 = 1.
  return (in * kEngineRate + rate - 1) / rate;
}

bool AudioDecoder::decode(std::span<const std::byte> message, std::vector<float>& out) {
  const std::size_t width = format_ == SampleFormat::s16le ? 2 : 4;
  if (message.size() % width != 0) {
    throw ProtocolError(CloseCode::invalid_payload,
                        "an audio message of " + std::to_string(message.size()) +
                            " bytes is not a whole number of " + (width == 2 ? "s16le" : "f32le") +
                            " samples");
  }
  const std::size_t n = message.size() / width;
  bool cleaned = false;
  // At 16 kHz decoded straight into `out`; else a block at a time into the scratch buffer for
  // the resampler, so that a message's size does not set the decoder's memory.
  for (std::size_t from = 0; from < n;) {
    // Without a resampler, one pass handles all n samples at once.
    const std::size_t count = resampler_ ? std::min(kBlockSamples, n - from) : n;
    std::vector<float>& target = resampler_ ? scratch_ : out;
    const std::size_t at = resampler_ ? 0 : out.size();
    target.resize(at + count);
    float* dst = target.data() + at;
    const std::byte* src = message.data() + from * width;
    if (format_ == SampleFormat::s16le) {
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
        dst[i] = static_cast<float>(v) / 32768.0f;
      }
    } else {
      std::memcpy(dst, src, count * 4);
      // Only f32 input is cleaned; decoded s16 values already lie in [-1, 1).
      cleaned = utils::clean_samples({dst, count}) || cleaned;
    }
    if (resampler_) resampler_->process({scratch_.data(), count}, out);
    from += count;
  }
  return cleaned;
}

void AudioDecoder::flush(std::vector<float>& out) {
  if (resampler_) resampler_->flush(out);
}

}  // namespace server
