// The detector judges whole frames, one at a time; each frame's verdict and score go to the
// segmenter, whose segments are cut out of the samples kept.
#include "transcribe/segments.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

utils::vad::Segmenter make_segmenter(const utils::vad::VADConfig& config, bool model,
                                     const SegmentSettings& s) {
  const double frame_seconds = static_cast<double>(config.frame_size) / config.sample_rate;
  // The detector reports the end of speech this many frames after its last speech frame.
  const auto end_frames =
      config.padding_frames() + std::max<std::int64_t>(config.silence_frames(), 1);
  return utils::vad::Segmenter(
      frame_seconds,
      {.end_threshold = s.end_threshold.value_or(model ? 0.9 : config.energy_threshold),
       .end_gap = static_cast<double>(end_frames) * frame_seconds,
       .min_speech = s.min_speech,
       .max_speech = s.max_speech,
       .pad = s.pad});
}

namespace {

// How far back from the newest sample a piece may start when it is given out: its longest
// length, its padding at both ends, the wait for the end of speech after it, and a second for
// the frames' rounding. -1: no limit (no longest length).
std::int64_t keep_limit(const utils::vad::VADConfig& config, const SegmentSettings& s) {
  if (!std::isfinite(s.max_speech)) return -1;
  const double frame_seconds = static_cast<double>(config.frame_size) / config.sample_rate;
  const double end_wait = static_cast<double>(config.padding_frames() +
                                              std::max<std::int64_t>(config.silence_frames(), 1)) *
                          frame_seconds;
  return static_cast<std::int64_t>((s.max_speech + 2 * s.pad + end_wait + 1) * config.sample_rate);
}

}  // namespace

SegmentCutter::SegmentCutter(std::shared_ptr<utils::vad::VADConfig> config,
                             const SegmentSettings& settings)
    : detector_(config),
      model_(detector_.config->use_model && detector_.vad_model),
      rate_(detector_.config->sample_rate),
      keep_limit_(keep_limit(*detector_.config, settings)),
      carry_(static_cast<std::size_t>(detector_.config->frame_size)),
      segmenter_(make_segmenter(*detector_.config, model_, settings)) {}

double SegmentCutter::seconds() const { return static_cast<double>(fed_) / rate_; }

std::vector<Piece>& SegmentCutter::feed(std::span<const float> samples) {
  pieces_.clear();
  kept_.insert(kept_.end(), samples.begin(), samples.end());
  fed_ += static_cast<std::int64_t>(samples.size());
  const utils::AudioSamples frames = carry_.take(samples);
  const auto frame = static_cast<std::size_t>(detector_.config->frame_size);
  for (std::size_t i = 0; i < frames.size() / frame; ++i) {
    const auto [speech, ended] = detector_.process_frame(frames.slice(i * frame, (i + 1) * frame));
    // How sure the judgement is: the model's probability, or the frame's own energy (the newest
    // in the history; the smoothed one lags behind the end of speech).
    const auto& energies = detector_.energy_history;
    const double score = model_ ? detector_.last_speech_prob : energies[energies.size() - 1];
    take(segmenter_.push(speech, ended, score));
  }
  if (keep_limit_ >= 0 && fed_ - kept_from_ > 2 * keep_limit_) {
    const std::int64_t drop = fed_ - keep_limit_ - kept_from_;
    kept_.erase(kept_.begin(), kept_.begin() + drop);
    kept_from_ += drop;
  }
  return pieces_;
}

std::vector<Piece>& SegmentCutter::finish() {
  pieces_.clear();
  take(segmenter_.finish());
  return pieces_;
}

void SegmentCutter::take(std::span<const utils::vad::Segment> segments) {
  for (const auto& s : segments) {
    const auto sample = [&](double t) {
      return std::clamp(static_cast<std::int64_t>(std::llround(t * rate_)), kept_from_, fed_);
    };
    const std::int64_t from = sample(s.start), to = sample(s.end);
    Piece piece{.start = s.start, .end = s.end, .samples = {}};
    piece.samples.assign(kept_.begin() + (from - kept_from_), kept_.begin() + (to - kept_from_));
    pieces_.push_back(std::move(piece));
    // Later segments start after this one ends.
    kept_.erase(kept_.begin(), kept_.begin() + (to - kept_from_));
    kept_from_ = to;
  }
}

}  // namespace transcribe
