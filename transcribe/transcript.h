// A file's transcript and the shapes it is written in: plain text, JSON ({"text"}), verbose JSON
// (language, duration, text, segments and words with their times), SubRip (.srt) and WebVTT (.vtt)
// subtitles, with one cue per segment or, on request, per word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/stream.h"

namespace transcribe {

enum class Format { json, text, srt, vtt, verbose_json };

// "json", "text", "srt", "vtt" or "verbose_json"; nullopt for anything else.
std::optional<Format> parse_format(std::string_view name);
// The file name extension ("json", "txt", "srt", "vtt", "json") and the HTTP content type.
std::string_view extension_of(Format format);
std::string_view content_type_of(Format format);

struct Transcript {
  std::string language;              // as asked for (or the engines' own)
  double duration = 0;               // seconds of audio in the file
  std::vector<quern::Final> pieces;  // in order; each with its text, times and words
};

// What goes into verbose JSON and the subtitles.
struct Detail {
  bool segments = true;  // verbose JSON: the segments
  bool words = false;    // verbose JSON: the words; subtitles: a cue per word
};

// The whole text: the pieces' texts, joined by spaces.
std::string text_of(const Transcript& transcript);
// The transcript in `format`, ending with a newline (one JSON value a line for the JSON ones).
std::string render(const Transcript& transcript, Format format, Detail detail = {});

}  // namespace transcribe
