// The form's fields are small and kept; the file's bytes go straight to the spool. The decoding
// thread reads the spool as it grows.
#include "server/transcription.h"

#include <nlohmann/json.hpp>

#include "platform/quern_log.h"
#include "server/reaper.h"
#include "server/stream_config.h"
#include "transcribe/audio_reader.h"
#include "transcribe/segments.h"
#include "utils/json_text.h"

namespace server {
namespace {

// The rate the reader resamples to. The block below then holds 1600 samples, a tenth of a second.
constexpr int kEngineRate = 16000;

// The language rule of the streaming config: letters, digits, '-' and '_', at most 16 bytes.
bool valid_language(std::string_view s) {
  // This is the same rule as the streaming config's language, so the form and the WebSocket accept
  // the same values.
  if (s.empty() || s.size() > kMaxLanguageBytes) return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The decoding thread: the spool read as it grows, cut at the pauses, the pieces to the job.
void decode(const std::shared_ptr<transcribe::Spool>& spool,
            const std::shared_ptr<transcribe::FileJob>& job, const std::string& name,
            const std::shared_ptr<utils::vad::VADConfig>& vad,
            const transcribe::SegmentSettings& segments, bool background) {
  if (background) transcribe::run_in_background();
  try {
    transcribe::AudioReader reader(spool, name);
    reader.set_target_rate(kEngineRate);
    transcribe::SegmentCutter cutter(vad, segments);
    std::vector<float> block(kEngineRate / 10);
    // read() returns 0 at the end, which ends the loop. n may be smaller than the block, so only
    // the first n samples go to the cutter.
    while (const std::size_t n = reader.read(block)) {
      for (auto& piece : cutter.feed(std::span<const float>(block.data(), n))) {
        // When the job refuses a piece, the thread returns at once and calls neither end_audio nor
        // fail.
        if (!job->add(std::move(piece))) return;
      }
    }
    for (auto& piece : cutter.finish()) {
      if (!job->add(std::move(piece))) return;
    }
    // Checked after all reads: a spool failure makes the job fail instead of ending normally, and
    // answer() tells this case apart by checking the spool first.
    if (spool->failed()) throw std::runtime_error("the upload could not be read back");
    job->end_audio(cutter.seconds());
  } catch (const std::exception& e) {
    job->fail(e.what());
  } catch (...) {
    job->fail("the file could not be decoded");
  }
}

}  // namespace

ApiAnswer api_error(unsigned status, std::string_view message, std::string_view type,
                    std::optional<std::string_view> param, std::optional<std::string_view> code) {
  // ordered_json keeps the keys in this order, and an absent param or code becomes null, as in
  // {"error":{"message":"the form has no
  // file","type":"invalid_request_error","param":"file","code":null}}.
  nlohmann::ordered_json error = {{"message", message},
                                  {"type", type},
                                  {"param", param ? nlohmann::ordered_json(*param) : nullptr},
                                  {"code", code ? nlohmann::ordered_json(*code) : nullptr}};
  return {status, "application/json",
          utils::json_text(nlohmann::ordered_json{{"error", std::move(error)}})};
}

Transcription::Transcription(transcribe::FileWork& work, const TranscriptionSetup& setup,
                             std::string boundary, std::function<void()> done)
    : setup_(setup), reader_(std::move(boundary)), job_(work.open(std::move(done))) {}

Transcription::~Transcription() {
  cancel();
  // With a reaper, the thread is handed over; without one, decoder_'s destructor joins it here.
  // decode takes no stop token, so the cancel() above is what makes it stop.
  if (setup_.reaper) setup_.reaper->adopt(std::move(decoder_));
}

void Transcription::cancel() {
  // The spool exists only once a file part has begun.
  if (spool_) spool_->cancel();
  job_->cancel();
}

double Transcription::seconds() const { return job_->decoded_seconds(); }

std::optional<ApiAnswer> Transcription::feed(std::string_view bytes) {
  try {
    // The reader calls begin(), data() and end() below for each part it finds.
    reader_.feed(bytes, *this);
    return std::nullopt;
  } catch (const FormError& e) {
    // Form errors are the client's and get a 400, whether they come from the reader or from the
    // handlers below.
    return api_error(400, std::string("the form is not valid: ") + e.what());
  } catch (const std::exception& e) {
    // The spool: the disk refused the upload.
    quern_log::logger.error(std::string("transcription: ") + e.what());
    // Any other exception is taken as a failed spool write, hence a 500.
    return api_error(500, "the upload could not be kept", "server_error");
  }
}

void Transcription::begin(const FormPart& part) {
  if (part.name == "file") {
    // A second file part is a form error, so at most one decoding thread is started.
    if (spool_) throw FormError("more than one file");
    spool_ = std::make_shared<transcribe::Spool>(setup_.spool_directory);
    file_name_ = part.filename.value_or("file");
    in_file_ = true;
    // The thread starts at once, so decoding overlaps the upload. It gets copies and shared
    // pointers, never this. Language and prompt reach the job only later, in finish_body().
    decoder_ = std::jthread(decode, spool_, job_, file_name_,
                            // A config of its own: a detector may change its config (when the
                            // model cannot load).
                            std::make_shared<utils::vad::VADConfig>(*setup_.vad), setup_.segments,
                            setup_.background);
    return;
  }
  // The field's name is kept until end() moves it, with its value, into fields_.
  field_ = part.name;
  value_.clear();
}

void Transcription::data(std::span<const char> bytes) {
  if (in_file_) return spool_->append(bytes);
  // The limit holds for a field across all its data() calls; for example, 4000 bytes followed by
  // 200 more are refused.
  if (value_.size() + bytes.size() > kMaxFieldBytes) {
    throw FormError("the field '" + utils::utf8_prefix(*field_, 64) +
                    "' is longer than 4096 bytes");
  }
  value_.append(bytes.data(), bytes.size());
}

void Transcription::end() {
  if (in_file_) {
    in_file_ = false;
    spool_->end_input();
    return;
  }
  // Fields are kept in arrival order, duplicates included, and check_form() reads them in that
  // order.
  fields_.emplace_back(std::move(*field_), std::move(value_));
  field_.reset();
}

std::optional<ApiAnswer> Transcription::finish_body() {
  auto problem = check_form();
  if (problem) {
    // Cancelling the job is what lets done run for a refused form.
    cancel();
    return problem;
  }
  job_->start({.language = language_, .hotwords = [&] {
                 for (const auto& [name, value] : fields_) {
                   // The first prompt field becomes the hotwords; with no prompt they are empty.
                   if (name == "prompt") return value;
                 }
                 return std::string();
               }()});
  return std::nullopt;
}

std::optional<ApiAnswer> Transcription::check_form() {
  // A body that stops before its closing boundary is refused, even when the file part arrived
  // whole.
  if (!reader_.complete()) {
    return api_error(400, "the form is not valid: the body ends before its closing boundary");
  }
  if (!spool_) return api_error(400, "the form has no file", "invalid_request_error", "file");
  // The setup's language applies unless a language field overrides it; a later language field wins
  // over an earlier one.
  language_ = setup_.language;
  bool segments = false, words = false;
  for (const auto& [name, value] : fields_) {
    if (name == "model") {
      // The model name is only recorded, cut to 256 bytes.
      model_ = utils::utf8_prefix(value, 256);
    } else if (name == "language") {
      if (!valid_language(value)) {
        return api_error(400, "language: letters, digits, '-' and '_', at most 16",
                         "invalid_request_error", "language");
      }
      language_ = value;
    } else if (name == "response_format") {
      const auto format = transcribe::parse_format(value);
      if (!format) {
        return api_error(400, "response_format: json, text, srt, vtt or verbose_json",
                         "invalid_request_error", "response_format");
      }
      format_ = *format;
    } else if (name == "timestamp_granularities[]" || name == "timestamp_granularities") {
      if (value == "segment") {
        segments = true;
      } else if (value == "word") {
        words = true;
      } else {
        return api_error(400, "timestamp_granularities: segment or word", "invalid_request_error",
                         "timestamp_granularities");
      }
    } else if (name == "stream" && value == "true") {
      return api_error(400, "streamed answers are not offered here: use the WebSocket /v1/stream",
                       "invalid_request_error", "stream");
    }
    // temperature and the rest: accepted, and nothing changes.
  }
  // Segments unless only words were asked for.
  detail_ = {.segments = segments || !words, .words = words};
  return std::nullopt;
}

ApiAnswer Transcription::answer() const {
  // A failed spool is checked first because decode then fails the job too, and that would
  // otherwise be reported as the client's bad file.
  if (spool_ && spool_->failed()) {
    quern_log::logger.error("transcription: an upload could not be read back from its file");
    return api_error(500, "the upload could not be kept", "server_error");
  }
  if (job_->failed()) {
    // A job that failed in decoding blames the client's file: a 400 with code invalid_file.
    return api_error(400, "the file could not be decoded: " + job_->error(),
                     "invalid_request_error", "file", "invalid_file");
  }
  // An error on a job not marked failed comes from recognition; it is logged, and the client gets
  // a 500 without its text.
  if (const std::string error = job_->error(); !error.empty()) {
    quern_log::logger.error("transcription: " + error);
    return api_error(500, "recognition failed", "server_error");
  }
  transcribe::Transcript transcript = job_->transcript();
  // The reported language is the form's or the setup's, not one found in the audio.
  transcript.language = language_;
  return {200, std::string(transcribe::content_type_of(format_)),
          transcribe::render(transcript, format_, detail_)};
}

}  // namespace server
