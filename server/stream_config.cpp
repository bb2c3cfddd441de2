// Parsing of the client's config and control messages: every field checked for type and range,
// unknown fields refused (a misspelt setting must not be silently ignored).
#include "server/stream_config.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace server {
namespace {

using nlohmann::json;

// A client's value as shown in an error: its JSON text, cut short.
std::string shown(const json& value) {
  // A value longer than 64 bytes is cut to a 61-byte prefix and gains three dots, so an error that
  // quotes a long client value stays short.
  std::string text = utils::json_text(value);
  if (text.size() > 64) text = utils::utf8_prefix(text, 61) + "...";
  return text;
}

// (Cut short too: a field name is the client's own text. A cut inside a UTF-8 sequence is
// mended when the error is sent.)
[[noreturn]] void refuse(std::string message) {
  // A 250-byte message keeps its first 197 bytes plus "...", 200 in all. The close code is policy,
  // which keeps it apart from invalid_payload: parse_object uses that for text that is not a JSON
  // object at all.
  if (message.size() > 200) message = message.substr(0, 197) + "...";
  throw ProtocolError(CloseCode::policy, message);
}

json parse_object(std::string_view text, const char* what) {
  // With exceptions off, a parse error gives a discarded value instead of throwing, so malformed
  // text becomes a ProtocolError here rather than a library exception.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    throw ProtocolError(CloseCode::invalid_payload, std::string(what) + " is not valid JSON");
  }
  if (!value.is_object()) {
    throw ProtocolError(CloseCode::invalid_payload, std::string(what) + " must be a JSON object");
  }
  return value;
}

double number_in(const json& value, const std::string& name, double lo, double hi) {
  // Integers pass too, since is_number covers both kinds. The bounds are inclusive: vad.threshold
  // 1 is taken and 1.01 refused, and the message quotes both bounds and the client's value.
  if (!value.is_number()) refuse(name + " must be a number");
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) {
    refuse(name + " must be in [" + utils::json_text(json(lo)) + ", " + utils::json_text(json(hi)) +
           "], not " + shown(value));
  }
  return v;
}

std::string string_of(const json& value, const std::string& name, std::size_t max_bytes) {
  if (!value.is_string()) refuse(name + " must be a string");
  // The size counts bytes, not characters, so multi-byte UTF-8 text reaches max_bytes sooner.
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() > max_bytes) {
    refuse(name + " must be at most " + std::to_string(max_bytes) + " bytes");
  }
  return s;
}

const json& object_of(const json& value, const std::string& name) {
  if (!value.is_object()) refuse(name + " must be an object");
  return value;
}

}  // namespace

StreamConfig parse_stream_config(std::string_view text, const StreamConfig& defaults) {
  const json message = parse_object(text, "the config");
  // Fields absent from the message keep their defaults, and each one present overrides its
  // default. An empty object {} is a valid config.
  StreamConfig c = defaults;
  // Keys are checked in the object's iteration order, so when several fields are bad, the first
  // one met is reported. Any refusal throws, and no partly filled config is returned.
  for (const auto& [key, value] : message.items()) {
    if (key == "type") {
      // type is optional, but when given it must equal "config". A value that is not a string also
      // compares unequal and is refused.
      if (value != "config") refuse("the first message must be the config, not " + shown(value));
    } else if (key == "sample_rate") {
      if (!value.is_number_integer()) refuse("sample_rate must be an integer");
      const auto rate = value.get<std::int64_t>();
      // Only these four rates are accepted; 22050, for example, is refused even though it is an
      // integer.
      if (rate != 8000 && rate != 16000 && rate != 44100 && rate != 48000) {
        refuse("sample_rate must be 8000, 16000, 44100 or 48000, not " + shown(value));
      }
      c.sample_rate = static_cast<int>(rate);
    } else if (key == "format") {
      if (value == "s16le") {
        c.format = SampleFormat::s16le;
      } else if (value == "f32le") {
        c.format = SampleFormat::f32le;
      } else {
        refuse("format must be \"s16le\" or \"f32le\", not " + shown(value));
      }
    } else if (key == "language") {
      c.language = string_of(value, key, kMaxLanguageBytes);
      // Each byte is checked, so a non-ASCII letter is refused. The empty check comes afterwards
      // because the loop passes an empty string untouched.
      for (char ch : c.language) {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
          refuse("language may hold only letters, digits, '-' and '_'");
        }
      }
      if (c.language.empty()) refuse("language must not be empty");
    } else if (key == "hotwords") {
      // Only the size is limited here; the content is taken as given.
      c.hotwords = string_of(value, key, kMaxHotwordsBytes);
    } else if (key == "vad") {
      // Inner keys follow the same rule: known ones are range-checked, and any other is refused
      // under its vad. prefix.
      for (const auto& [k, v] : object_of(value, key).items()) {
        if (k == "threshold") {
          c.vad_threshold = number_in(v, "vad.threshold", 0.0, 1.0);
        } else if (k == "silence") {
          c.vad_silence = number_in(v, "vad.silence", 0.1, 10.0);
        } else if (k == "padding") {
          c.vad_padding = number_in(v, "vad.padding", 0.0, 5.0);
        } else {
          refuse("unknown field vad." + k);
        }
      }
    } else if (key == "endpoint") {
      for (const auto& [k, v] : object_of(value, key).items()) {
        if (k == "silence_timeout") {
          // silence_timeout may be 0.5 to 60 s and max_utterance 1 to 60 s, both bounds included.
          c.silence_timeout = number_in(v, "endpoint.silence_timeout", 0.5, 60.0);
        } else if (k == "max_utterance") {
          c.max_utterance = number_in(v, "endpoint.max_utterance", 1.0, 60.0);
        } else {
          refuse("unknown field endpoint." + k);
        }
      }
    } else {
      refuse("unknown field " + key);
    }
  }
  return c;
}

Control parse_control(std::string_view text) {
  const json message = parse_object(text, "a text message");
  const auto type = message.find("type");
  // Only exactly {"type":"end"} ends the stream. With an extra key, as in {"type":"end","x":1},
  // the message falls through to the unknown-message refusal.
  if (type != message.end() && *type == "end" && message.size() == 1) return Control::end;
  // A second config, or an object with no type, gets a message saying what is expected at this
  // point.
  if (type == message.end() || *type == "config") {
    refuse("the config was already given: after it, a text message is {\"type\":\"end\"}");
  }
  refuse("unknown message " + shown(message));
}

}  // namespace server
