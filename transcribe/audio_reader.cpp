// Audio in as a stream: libsndfile decodes a block at a time, channels are averaged to mono, bad
// samples cleaned, and libsoxr resamples each block as it comes (utils::Resampler).
#include "transcribe/audio_reader.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "transcribe/spool.h"
#include "utils/clean_samples.h"
#include "utils/resampler.h"

namespace transcribe {
namespace {

constexpr sf_count_t kBlockFrames = 4096;

}  // namespace

struct AudioReader::Impl {
  std::string name;  // for messages
  SNDFILE* file = nullptr;
  SF_INFO info{};
  std::unique_ptr<utils::Resampler> resampler;
  int target_rate = 0;
  bool input_done = false;  // libsndfile has nothing more
  bool finished = false;    // and the resampler has given out everything
  bool noted = false;
  std::vector<float> interleaved, mono, pending;
  std::size_t pending_at = 0;
  // An upload: where libsndfile's reads are, and whether its length must be the whole one.
  std::shared_ptr<Spool> spool;
  sf_count_t position = 0;
  sf_count_t length = -1;  // as told to libsndfile (-1: not yet)
  bool needs_length = false;

  ~Impl() {
    if (file) sf_close(file);
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("cannot read '" + name + "': " + why);
  }

  // A header is believed only as far as it is plausible: a rate of 1 Hz would have every block
  // resampled 16,000-fold, and thousands of channels would make every block huge. Within these
  // limits a block takes at most kBlockFrames × kMaxChannels samples in, and its resampled output
  // at most 384 times kBlockFrames out, whatever the header says.
  void check_header() const {
    if (info.channels < 1 || info.samplerate < 1) fail("no audio channels");
    if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
      fail("its sample rate of " + std::to_string(info.samplerate) + " Hz is not one of audio (" +
           std::to_string(kMinRate) + " to " + std::to_string(kMaxRate) + " Hz)");
    }
    if (info.channels > kMaxChannels) {
      fail("it has " + std::to_string(info.channels) + " channels; at most " +
           std::to_string(kMaxChannels) + " are read");
    }
    if (info.frames < 0) fail("its header states a negative length");
  }

  // The next decoded block, mono and cleaned, in `mono`; empty once the input is over.
  void decode_block() {
    const int channels = info.channels;
    interleaved.resize(static_cast<std::size_t>(kBlockFrames * channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), kBlockFrames);
    mono.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
    if (mono.empty()) {
      input_done = true;
      if (sf_error(file) != SF_ERR_NO_ERROR) fail(sf_strerror(file));
      return;
    }
    for (std::size_t i = 0; i < mono.size(); ++i) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    if (utils::clean_samples(mono) && !noted) {
      noted = true;
      std::fprintf(stderr,
                   "quern: note: %s holds samples that are not finite or outside [-1, 1]: NaN read "
                   "as 0, the rest clipped to [-1, 1]\n",
                   name.c_str());
    }
  }

  // Refills `pending`; false once nothing more will come.
  bool refill() {
    pending.clear();
    pending_at = 0;
    while (pending.empty() && !finished) {
      if (!input_done) decode_block();
      if (!resampler) {
        pending.swap(mono);
        finished = input_done;
      } else if (!input_done) {
        resampler->process(mono, pending);
      } else {
        resampler->flush(pending);
        finished = true;
      }
    }
    return !pending.empty();
  }
};

AudioReader::AudioReader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.name = path == "-" ? "standard input" : path;
  if (path == "-") {
    m.file = sf_open_fd(STDIN_FILENO, SFM_READ, &m.info, SF_FALSE);
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) m.fail("it is a directory");
    m.file = sf_open(path.c_str(), SFM_READ, &m.info);
  }
  if (!m.file) m.fail(sf_strerror(nullptr));
  m.check_header();
}

namespace {

// libsndfile's view of a spool. Until the upload is complete its length is given as far beyond
// anything an upload may hold: the decoder reads on and finds the real end when it gets there.
constexpr sf_count_t kUnknownLength = sf_count_t{1} << 40;

AudioReader::Impl& impl_of(void* user) { return *static_cast<AudioReader::Impl*>(user); }

// Where a WAV upload's samples end, from its chunks as they arrive: libsndfile, told a longer
// file, would look for chunks after the samples, and wait for the whole upload to find none.
// nullopt when it is no plain RIFF WAVE or states no length.
std::optional<sf_count_t> wav_samples_end(Spool& spool) {
  char head[12];
  if (spool.read_at(0, head) != 12 || std::string_view(head, 4) != "RIFF" ||
      std::string_view(head + 8, 4) != "WAVE") {
    return std::nullopt;
  }
  sf_count_t at = 12;
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char chunk[8];
    if (spool.read_at(at, std::span(reinterpret_cast<char*>(chunk), 8)) != 8) return std::nullopt;
    const std::uint32_t size =
        chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<std::uint32_t>(chunk[7]) << 24;
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (size == 0 || size == 0xffffffff) return std::nullopt;  // a stream's "unknown"
      return at + 8 + size;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

sf_count_t spool_length(void* user) {
  auto& m = impl_of(user);
  // The same answer every time: a decoder told two lengths loses its place.
  if (m.length < 0) {
    if (m.needs_length || m.spool->complete()) {
      m.length = m.spool->size_when_complete();
    } else {
      m.length = wav_samples_end(*m.spool).value_or(kUnknownLength);
    }
  }
  return m.length;
}

sf_count_t spool_seek(sf_count_t offset, int whence, void* user) {
  auto& m = impl_of(user);
  sf_count_t to = offset;
  if (whence == SEEK_CUR) to += m.position;
  if (whence == SEEK_END) to += spool_length(user);
  if (to < 0) return -1;
  return m.position = to;
}

sf_count_t spool_read(void* out, sf_count_t count, void* user) {
  auto& m = impl_of(user);
  const std::size_t n = m.spool->read_at(
      m.position, std::span<char>(static_cast<char*>(out),
                                  static_cast<std::size_t>(std::max<sf_count_t>(count, 0))));
  m.position += static_cast<sf_count_t>(n);
  return static_cast<sf_count_t>(n);
}

sf_count_t spool_tell(void* user) { return impl_of(user).position; }

}  // namespace

AudioReader::AudioReader(std::shared_ptr<Spool> spool, const std::string& name)
    : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.name = name;
  m.spool = std::move(spool);
  // Ogg's decoder reads the last page first, for the length; MP3's looks for a tag at the end.
  // Those are decoded once the whole upload is there; WAV and FLAC as they arrive.
  unsigned char magic[4] = {};
  const bool got = m.spool->read_at(0, std::span(reinterpret_cast<char*>(magic), 4)) == 4;
  const std::string_view head(reinterpret_cast<const char*>(magic), got ? 4 : 0);
  const bool ogg = head == "OggS";
  const bool mp3 =
      head.starts_with("ID3") || (got && magic[0] == 0xff && (magic[1] & 0xe0) == 0xe0);
  m.needs_length = ogg || mp3;
  static SF_VIRTUAL_IO io{spool_length, spool_seek, spool_read, nullptr, spool_tell};
  m.file = sf_open_virtual(&io, SFM_READ, &m.info, &m);
  if (!m.file) m.fail(sf_strerror(nullptr));
  m.check_header();
}

AudioReader::~AudioReader() = default;

int AudioReader::source_rate() const { return impl_->info.samplerate; }
int AudioReader::source_channels() const { return impl_->info.channels; }

double AudioReader::duration() const {
  const auto& info = impl_->info;
  // A pipe's header may state any length; only a seekable input's is known.
  if (!info.seekable || info.frames <= 0 || impl_->spool) return 0;
  return static_cast<double>(info.frames) / info.samplerate;
}

void AudioReader::set_target_rate(int rate) {
  auto& m = *impl_;
  m.target_rate = rate;
  if (rate == m.info.samplerate) return;
  try {
    m.resampler = std::make_unique<utils::Resampler>(m.info.samplerate, rate);
  } catch (const std::runtime_error& e) {
    m.fail(e.what());
  }
}

std::size_t AudioReader::read(std::span<float> out) {
  auto& m = *impl_;
  std::size_t done = 0;
  while (done < out.size()) {
    if (m.pending_at == m.pending.size() && !m.refill()) break;
    const std::size_t n = std::min(out.size() - done, m.pending.size() - m.pending_at);
    std::copy_n(m.pending.data() + m.pending_at, n, out.data() + done);
    m.pending_at += n;
    done += n;
  }
  return done;
}

}  // namespace transcribe
