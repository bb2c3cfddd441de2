// Transcription: one POST /v1/audio/transcriptions. Its form is read as it arrives; the file part
// goes to a spool (an unnamed file) and is decoded, cut at the detector's pauses and queued on the
// file pool by a thread of its own while the rest of the body comes; recognition starts once the
// form is complete (its language and prompt may follow the file). The answer is in the shapes of
// the API clients speak: the transcript as JSON, text or subtitles, errors as
// {"error":{"message","type","param","code"}}. Not installed.
//
// Thread safety: feed(), finish_body(), cancel(), answer() and the destructor never overlap; they
// may come from different threads in turn (the connection's, and the upload pool's that feeds
// it). `done` runs once on any thread. None of them waits for the decoding thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/multipart.h"
#include "transcribe/file_work.h"
#include "transcribe/spool.h"
#include "transcribe/transcript.h"
#include "utils/vad/vad_config.h"

namespace server {

class Reaper;

// An answer: its HTTP status, content type and body.
struct ApiAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// An error in the API's shape. `type`: "invalid_request_error" (the client's) or "server_error".
ApiAnswer api_error(unsigned status, std::string_view message,
                    std::string_view type = "invalid_request_error",
                    std::optional<std::string_view> param = std::nullopt,
                    std::optional<std::string_view> code = std::nullopt);

// What every transcription shares.
struct TranscriptionSetup {
  std::string spool_directory;                 // where uploads are kept while they arrive
  std::shared_ptr<utils::vad::VADConfig> vad;  // at 16 kHz
  transcribe::SegmentSettings segments;        // how files are cut
  std::string language = "auto";               // when the form names none
  bool background = false;                     // the decoding thread's priority (file_work.h)
  // Joins a transcription's decoding thread once it is let go; null: its destructor does.
  Reaper* reaper = nullptr;
};

class Transcription final : private MultipartReader::Handler {
 public:
  static constexpr std::size_t kMaxFieldBytes = 4096;

  // `done` runs once, when the job is over (or was cancelled), on any thread; it must not destroy
  // the Transcription (post it elsewhere). REQUIRES: boundary non-empty.
  Transcription(transcribe::FileWork& work, const TranscriptionSetup& setup, std::string boundary,
                std::function<void()> done);
  // Cancels what is left; the decoding thread, told to stop, goes to the setup's reaper (or is
  // waited for here when there is none).
  ~Transcription() override;
  Transcription(const Transcription&) = delete;
  Transcription& operator=(const Transcription&) = delete;

  // The body's next bytes. Returns an error answer for a malformed form (the body need not be
  // read further).
  std::optional<ApiAnswer> feed(std::string_view bytes);
  // The body is over: checks the form and starts the recognition. Returns an error answer when
  // the form is not one (then `done` runs too).
  std::optional<ApiAnswer> finish_body();
  // The client has gone: nothing more is recognised.
  void cancel();
  // After `done`: the transcript in the form's format, or the error.
  ApiAnswer answer() const;
  // The model the form named ("" for none), and seconds of audio decoded.
  const std::string& model() const { return model_; }
  double seconds() const;

 private:
  void begin(const FormPart& part) override;
  void data(std::span<const char> bytes) override;
  void end() override;
  std::optional<ApiAnswer> check_form();

  const TranscriptionSetup& setup_;
  MultipartReader reader_;
  std::shared_ptr<transcribe::FileJob> job_;
  std::shared_ptr<transcribe::Spool> spool_;
  std::string file_name_;
  // The field being read (its name and text); files go to the spool.
  std::optional<std::string> field_;
  std::string value_;
  bool in_file_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string model_;
  transcribe::Format format_ = transcribe::Format::json;
  transcribe::Detail detail_;
  std::string language_;
  std::jthread decoder_;  // shares only what it holds (the spool, the job), never this
};

}  // namespace server
