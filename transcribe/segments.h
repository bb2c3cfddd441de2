// Cutting a file's audio into the pieces recognised one by one: the detector's speech segments,
// read with the rules of `quern vad` (utils/vad/segmenter.h), each piece's samples copied out as
// soon as no later audio can change it. Only the audio a piece may still need is kept.
//
// Thread safety: none; one cutter per file.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "utils/vad/frame_carry.h"
#include "utils/vad/segmenter.h"
#include "utils/vad/vad_config.h"
#include "utils/vad/vad_detector.h"

namespace transcribe {

// How segments are read from the detector's frames (each rule off by default).
struct SegmentSettings {
  // A segment ends at its last speech frame scoring above this. Default by the mode the detector
  // runs in: 0.9 (probability) with the model, the energy threshold (the frame's own RMS) without.
  std::optional<double> end_threshold;
  double min_speech = 0.0;                                      // seconds
  double max_speech = std::numeric_limits<double>::infinity();  // seconds
  double pad = 0.0;                                             // seconds
};

// How files are cut for recognition (`quern transcribe`'s defaults, the server's setting): no
// piece longer than 15 s (a long piece holds a worker, and the files waiting for it), each with
// 0.2 s of audio around it (the engine hears the first and last sounds).
inline constexpr SegmentSettings kFilePieces{
    .end_threshold = {}, .min_speech = 0.0, .max_speech = 15.0, .pad = 0.2};

// The segmenter for a detector running with `config` (`model`: judged by the Silero model).
// Throws std::invalid_argument when the settings are refused (a max_speech under two frames).
utils::vad::Segmenter make_segmenter(const utils::vad::VADConfig& config, bool model,
                                     const SegmentSettings& settings);

// One piece of speech and its samples.
struct Piece {
  double start = 0;  // seconds of the file
  double end = 0;    // seconds of the file
  std::vector<float> samples;
};

class SegmentCutter {
 public:
  // Samples come at config->sample_rate. Throws as make_segmenter() does.
  SegmentCutter(std::shared_ptr<utils::vad::VADConfig> config, const SegmentSettings& settings);

  // The next samples; returns the pieces they completed (valid until the next call).
  std::vector<Piece>& feed(std::span<const float> samples);
  // The end of the file: the pieces still open.
  std::vector<Piece>& finish();
  // Seconds of audio fed so far.
  double seconds() const;

 private:
  void take(std::span<const utils::vad::Segment> segments);

  utils::vad::VADDetector detector_;
  const bool model_;
  const int rate_;
  const std::int64_t keep_limit_;  // samples a piece may reach back (-1: no limit)
  utils::vad::FrameCarry carry_;
  utils::vad::Segmenter segmenter_;
  std::vector<float> kept_;     // samples from kept_from_ on
  std::int64_t kept_from_ = 0;  // the sample index of kept_[0]
  std::int64_t fed_ = 0;        // samples fed
  std::vector<Piece> pieces_;
};

}  // namespace transcribe
