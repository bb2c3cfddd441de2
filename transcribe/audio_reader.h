// Reading audio as a stream: any format libsndfile reads (WAV, FLAC, Ogg Vorbis/Opus, MP3), from a
// file, a pipe, standard input ("-") or an upload as it arrives (a Spool), decoded block by block,
// mixed down to mono and resampled (libsoxr) block by block to the rate the session runs at, so
// memory does not grow with the input's length.
//
// Samples are cleaned the way a host's normalisation cleans them before the engines see them:
// NaN becomes 0 and everything else is clipped to [-1, 1]. The first time a block needs it, one
// note says so on stderr.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace transcribe {

class Spool;

class AudioReader {
 public:
  // What a header may state and still be read: rates in Hz, channels.
  static constexpr int kMinRate = 1000;
  static constexpr int kMaxRate = 384000;
  static constexpr int kMaxChannels = 32;

  // Opens `path` ("-" for standard input); reads it once, front to back. Throws
  // std::runtime_error with a one-line message when it cannot be read, or when its header is
  // not plausible (a rate outside [kMinRate, kMaxRate], more than kMaxChannels channels).
  explicit AudioReader(const std::string& path);
  // Reads an upload while it arrives; `name` is for messages. Waits for the container's header.
  // Formats that keep their length at their end (Ogg) are read once the whole upload is there.
  AudioReader(std::shared_ptr<Spool> spool, const std::string& name);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  int source_rate() const;      // Hz
  int source_channels() const;  // channels in the input
  // Seconds of audio, or 0 when unknown (a pipe, an upload).
  double duration() const;

  // The rate read() delivers, in Hz. REQUIRES: called once, before the first read().
  void set_target_rate(int rate);
  // Fills `out` with the next samples (mono, at the target rate); returns how many, fewer than
  // out.size() only at the end of the input, 0 once it is over.
  std::size_t read(std::span<float> out);

  struct Impl;  // (the decoder's callbacks see it)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace transcribe
