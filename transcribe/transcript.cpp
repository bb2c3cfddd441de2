// Times are written to the millisecond. Cue text is one line: line breaks become spaces, and
// "-->" (which would start a timing line) cannot appear in it.
#include "transcribe/transcript.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace transcribe {
namespace {

// Rounds to the millisecond for the JSON output: 1.23456 s gives 1234.56, rounded to 1235, so
// 1.235.
double ms(double seconds) { return std::round(seconds * 1000) / 1000; }

// hh:mm:ss,mmm (SubRip) or hh:mm:ss.mmm (WebVTT).
std::string clock(double seconds, char separator) {
  // Negative times are clamped to 0 before splitting into fields; for example 3725.5 s is 3725500
  // ms, which prints as 01:02:05,500. The hour field is only a minimum width, so hours past 99
  // make it longer.
  const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total / 3600000,
                total / 60000 % 60, total / 1000 % 60, separator, total % 1000);
  return text;
}

std::string cue_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each CR and each LF becomes its own space, so a "\r\n" pair leaves two spaces.
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  // The search restarts from the front after every replacement, because "--->" becomes "-->" again
  // before it ends as "->". Each replacement shortens the text by one, so the loop always ends.
  for (std::size_t at; (at = out.find("-->")) != std::string::npos;) out.replace(at, 3, "->");
  return out;
}

struct Cue {
  double start, end;
  // The views point into the transcript's pieces, so a Cue is valid only while that Transcript
  // lives.
  std::string_view text;
};

std::vector<Cue> cues_of(const Transcript& t, bool words) {
  std::vector<Cue> cues;
  for (const auto& piece : t.pieces) {
    if (words) {
      // In word mode every word becomes a cue, even in a piece whose text is empty. In piece mode
      // those empty pieces are skipped.
      for (const auto& w : piece.words) cues.push_back({w.start, w.end, w.word});
    } else if (!piece.text.empty()) {
      cues.push_back({piece.start, piece.end, piece.text});
    }
  }
  return cues;
}

std::string subtitles(const Transcript& t, Format format, bool words) {
  const bool vtt = format == Format::vtt;
  // WebVTT opens with its header and numbers no cues; SubRip numbers them from 1. Every cue ends
  // with a blank line.
  std::string out = vtt ? "WEBVTT\n\n" : "";
  std::size_t n = 0;
  for (const Cue& cue : cues_of(t, words)) {
    if (!vtt) out += std::to_string(++n) + "\n";
    out += clock(cue.start, vtt ? '.' : ',') + " --> " + clock(cue.end, vtt ? '.' : ',') + "\n";
    out += cue_text(cue.text) + "\n\n";
  }
  return out;
}

std::string verbose(const Transcript& t, Detail detail) {
  nlohmann::ordered_json out = {{"task", "transcribe"},
                                {"language", t.language},
                                {"duration", ms(t.duration)},
                                {"text", text_of(t)}};
  if (detail.segments) {
    auto segments = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < t.pieces.size(); ++i) {
      const auto& p = t.pieces[i];
      // The engines give no token ids, no sampling temperature, no compression figure and no
      // no-speech probability: neutral values keep the fields that clients expect. The average
      // log-probability is the words' mean log confidence when the engine gives confidences.
      double log_sum = 0;
      std::size_t confident = 0;
      for (const auto& w : p.words) {
        if (w.confidence) {
          // Confidences are floored at 1e-6 so the log is never infinite; for example 0.5 and 1.0
          // average to about -0.347. A piece with no confidences reports 0.0.
          log_sum += std::log(std::max(*w.confidence, 1e-6));
          ++confident;
        }
      }
      segments.push_back(
          {{"id", i},
           {"seek", 0},
           {"start", ms(p.start)},
           {"end", ms(p.end)},
           {"text", p.text},
           {"tokens", nlohmann::ordered_json::array()},
           {"temperature", 0.0},
           {"avg_logprob", confident ? log_sum / static_cast<double>(confident) : 0.0},
           {"compression_ratio", 1.0},
           {"no_speech_prob", 0.0}});
    }
    out["segments"] = std::move(segments);
  }
  if (detail.words) {
    auto words = nlohmann::ordered_json::array();
    for (const auto& p : t.pieces) {
      for (const auto& w : p.words) {
        words.push_back({{"word", w.word}, {"start", ms(w.start)}, {"end", ms(w.end)}});
      }
    }
    out["words"] = std::move(words);
  }
  return utils::json_text(out);
}

}  // namespace

std::optional<Format> parse_format(std::string_view name) {
  if (name == "json") return Format::json;
  if (name == "text") return Format::text;
  if (name == "srt") return Format::srt;
  if (name == "vtt") return Format::vtt;
  if (name == "verbose_json") return Format::verbose_json;
  // An unknown name gives no format, so the caller decides how to refuse it.
  return std::nullopt;
}

std::string_view extension_of(Format format) {
  switch (format) {
    case Format::text:
      return "txt";
    case Format::srt:
      return "srt";
    case Format::vtt:
      return "vtt";
    // Every other format, json and verbose_json included, is saved as json.
    default:
      return "json";
  }
}

std::string_view content_type_of(Format format) {
  switch (format) {
    // Subtitles too go as plain text: clients of the API read every text format that way.
    case Format::json:
    case Format::verbose_json:
      return "application/json";
    default:
      return "text/plain; charset=utf-8";
  }
}

std::string text_of(const Transcript& t) {
  std::string text;
  for (const auto& p : t.pieces) {
    if (p.text.empty()) continue;
    // Pieces with empty text add nothing, not even a separator, so the result has no double spaces
    // between pieces.
    if (!text.empty()) text += ' ';
    text += p.text;
  }
  return text;
}

std::string render(const Transcript& t, Format format, Detail detail) {
  switch (format) {
    case Format::json:
      return utils::json_text(nlohmann::ordered_json{{"text", text_of(t)}}) + "\n";
    case Format::text:
      return utils::valid_utf8(text_of(t)) + "\n";
    case Format::verbose_json:
      return verbose(t, detail) + "\n";
    default:
      // The subtitle text already ends with a blank line, so no newline is added here, unlike the
      // other formats.
      return utils::valid_utf8(subtitles(t, format, detail.words));
  }
}

}  // namespace transcribe
