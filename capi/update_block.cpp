// One block per update: the quern_update, its finals, its partial, every final's words, then the
// strings they point to. Sized first, then filled, so that the host frees it all with one call.
#include "capi/update_block.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace quern_c {
namespace {

// Pins each C end-reason constant to its C++ EndReason value, so the static_cast of f.reason in
// to_block passes reasons through unchanged.
static_assert(QUERN_END_SPEECH_ENDED == int(quern::EndReason::speech_ended) &&
              QUERN_END_MAX_UTTERANCE == int(quern::EndReason::max_samples_reached) &&
              QUERN_END_SILENCE_TIMEOUT == int(quern::EndReason::silence_timeout) &&
              QUERN_END_END_OF_STREAM == int(quern::EndReason::end_of_stream) &&
              QUERN_END_SHUTDOWN == int(quern::EndReason::shutdown));

// What every update with nothing in it points to: no allocation for the common empty case.
const quern_update kEmpty{};

// Running totals from the sizing pass: the count of quern_word entries across all finals, and the
// string bytes with terminators included.
struct Layout {
  std::size_t words = 0;
  std::size_t chars = 0;
};

// Places objects and strings one after the other in the block.
class Filler {
 public:
  explicit Filler(char* at) : at_(at) {}
  template <class T>
  T* place(std::size_t n) {
    T* p = reinterpret_cast<T*>(at_);
    at_ += n * sizeof(T);
    return p;
  }
  // Writes s and a terminating zero, s.size() + 1 bytes in all; the sizing pass adds that 1 for
  // each string.
  const char* copy(std::string_view s) {
    char* p = at_;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    at_ += s.size() + 1;
    return p;
  }

 private:
  char* at_;
};

std::string partial_text(const models::ResultList& results) {
  // Only a "text" field that is a string in the first result is used; anything else gives an empty
  // partial text.
  if (results.empty() || !results.front().is_object()) return {};
  const auto it = results.front().find("text");
  return it != results.front().end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string json_of(const models::ResultList& results) {
  std::string out = "[";
  for (const auto& r : results) {
    // A size of 1 means only the opening bracket has been written. Two results give "[a,b]", and
    // no results give "[]".
    if (out.size() > 1) out += ',';
    // An indent of -1 gives compact output, and error_handler_t::replace substitutes invalid UTF-8
    // instead of throwing.
    out += r.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace

const quern_update* to_block(const quern::Update& u) {
  // An update with no finals, no partial and neither flag gets the shared static kEmpty, which
  // quern_update_free recognises and skips.
  if (u.finals.empty() && !u.partial && !u.final_due && !u.speculation_due) {
    return &kEmpty;
  }
  std::string text, results;
  Layout size;
  for (const quern::Final& f : u.finals) {
    size.words += f.words.size();
    // Three strings per final (text, reason_text, error) and three terminators. For example, "hi",
    // "speech_ended" and "" give 2 + 12 + 0 + 3 = 17 bytes.
    size.chars += f.text.size() + f.reason_text.size() + f.error.size() + 3;
    for (const quern::Word& w : f.words) size.chars += w.word.size() + 1;
  }
  if (u.partial) {
    text = partial_text(u.partial->results);
    results = json_of(u.partial->results);
    // The partial's text and JSON are built once here and copied from the same strings in the
    // fill, so the counted sizes match the bytes written; the 2 is for their two terminators.
    size.chars += text.size() + results.size() + 2;
  }
  // Every struct of quern.h has 8-byte alignment at most, and the strings come last.
  static_assert(alignof(quern_final) <= alignof(std::max_align_t));
  // For example, two finals with five words in all and no partial take sizeof(quern_update) + 2 *
  // sizeof(quern_final) + 5 * sizeof(quern_word) + size.chars bytes.
  const std::size_t bytes = sizeof(quern_update) + u.finals.size() * sizeof(quern_final) +
                            (u.partial ? sizeof(quern_partial) : 0) +
                            size.words * sizeof(quern_word) + size.chars;
  char* block = static_cast<char*>(std::malloc(bytes));
  // Thrown before anything is written, so a failed allocation leaves nothing for the host to free.
  if (!block) throw std::bad_alloc();

  Filler fill(block);
  auto* update = fill.place<quern_update>(1);
  auto* finals = fill.place<quern_final>(u.finals.size());
  // The order update, finals, partial, words must stay that of the byte sum; strings then follow
  // in the order the fill copies them.
  auto* partial = u.partial ? fill.place<quern_partial>(1) : nullptr;
  auto* words = fill.place<quern_word>(size.words);
  *update = quern_update{.finals = finals,
                         .final_count = u.finals.size(),
                         .partial = partial,
                         .final_due = u.final_due ? 1 : 0,
                         .speculation_due = u.speculation_due ? 1 : 0};
  for (const quern::Final& f : u.finals) {
    // Each final's words are a contiguous run of the shared words array, starting where the
    // previous final's run ended.
    quern_word* first = words;
    for (const quern::Word& w : f.words) {
      *words++ = quern_word{.word = fill.copy(w.word),
                            .start = w.start,
                            .end = w.end,
                            .has_confidence = w.confidence ? 1 : 0,
                            .confidence = w.confidence.value_or(0)};
    }
    *finals++ = quern_final{.segment = f.segment,
                            .text = fill.copy(f.text),
                            .start = f.start,
                            .end = f.end,
                            .reason = static_cast<quern_end_reason>(f.reason),
                            .reason_text = fill.copy(f.reason_text),
                            .words = f.words.empty() ? nullptr : first,
                            .word_count = f.words.size(),
                            .finalize_seconds = f.finalize_seconds,
                            .decoded_end = f.decoded_end,
                            .error = fill.copy(f.error)};
  }
  if (partial) {
    *partial = quern_partial{.segment = u.partial->segment,
                             .time = u.partial->time,
                             .text = fill.copy(text),
                             .results_json = fill.copy(results)};
  }
  return update;
}

}  // namespace quern_c

extern "C" void quern_update_free(const quern_update* update) {
  // kEmpty was never allocated, so it alone is skipped. std::free of a null pointer does nothing,
  // so null is accepted too.
  if (update != &quern_c::kEmpty) std::free(const_cast<quern_update*>(update));
}
