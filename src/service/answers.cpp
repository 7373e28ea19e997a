/*
 * Decodes a reply's answers text into a map from question name to Answer, then checks that map
 * against a question set and formats any failure. A hand-written reader walks the JSON: each
 * answer is an object with a "type" field or an array whose first element is the tag, and only a
 * noul answer's probability is parsed, from a span saved while skipping. Errors carry offsets into
 * the whole text, and decode_answers converts them to JsonError. The map hashes names with
 * SipHash-1-3 under per-thread random keys, the first key stepped for each hasher.
 */
#include "service/answers.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <random>

#include "decimal.h"
#include "json/reader.h"
#include "service/reply.h"
#include "text.h"

namespace {

using json::Error;
using json::Kind;
using json::Reader;
using json::Result;

constexpr std::string_view kAnswersMap = "a map";
constexpr std::string_view kTaggedAnswer = "an answer tagged by its type";
constexpr std::string_view kAnswerType = "the name of an answer type";
// Order must follow QuestionKind: read_tag casts the matched index, so "choice" at index 1 becomes
// the kind whose value is 1.
constexpr std::array<std::string_view, 3> kTags = {"noul", "choice", "score"};

// What the array form of each kind holds after its tag.
std::string_view array_form(QuestionKind kind) {
  switch (kind) {
    case QuestionKind::Noul: return "a noul answer of 1 element";
    case QuestionKind::Choice: return "a choice answer of 0 elements";
    case QuestionKind::Score: break;
  }
  return "a score answer of 0 elements";
}

// Builds the variant for a kind; noul is used only for Noul, so callers pass 0 for the others.
Answer answer_of(QuestionKind kind, double noul) {
  switch (kind) {
    case QuestionKind::Noul: return {Answer::Noul{noul}};
    case QuestionKind::Choice: return {Answer::Choice{}};
    case QuestionKind::Score: break;
  }
  return {Answer::Score{}};
}

// The tag: one of the three names, exactly.
Result<QuestionKind> read_tag(Reader& reader, std::string& scratch) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(reader.invalid_type_here(kAnswerType));
  // Kept so that an unknown tag is reported at the opening of the string rather than after it.
  size_t start = reader.offset();
  auto tag = reader.read_string(scratch);
  if (!tag) return std::unexpected(tag.error());
  for (size_t index = 0; index < kTags.size(); ++index) {
    if (*tag == kTags[index]) return static_cast<QuestionKind>(index);
  }
  // The tag is the service's text and the message goes to the terminal.
  return std::unexpected(Reader::error_at(start, json::unknown_variant(escape_controls(*tag), json::one_of(kTags))));
}

// The probability of a noul answer, read from its value's span only once the
// tag says noul: what a choice or score answer holds is never looked at. A
// value that is no number is refused at `closing`, the end of the answer.
Result<double> read_probability(std::string_view text, json::Span value, size_t closing) {
  // The reader sees only the saved span, so its error offsets are shifted by value.begin into the
  // whole text: a local offset 2 in a span starting at 40 becomes 42.
  Reader reader(value.of(text), kReplyMaxDepth);
  auto shifted = [&](Error error) {
    error.offset += value.begin;
    return std::unexpected(std::move(error));
  };
  auto kind = reader.peek_kind();
  if (!kind) return shifted(std::move(kind.error()));
  if (*kind == Kind::Number) {
    auto number = reader.read_number();
    if (!number) return shifted(std::move(number.error()));
    return number->as_double();
  }
  std::string scratch;
  auto met = reader.describe_here(scratch);
  if (!met) return shifted(std::move(met.error()));
  return std::unexpected(Error{json::invalid_type(*met, kFloatExpectation), closing});
}

Result<Answer> read_object_answer(Reader& reader, std::string& scratch) {
  std::optional<QuestionKind> tag;
  std::optional<json::Span> noul;
  // A second noul is only noted here; it is reported after the first one has been parsed.
  bool second_noul = false;
  if (auto open = reader.begin_object(); !open) return std::unexpected(open.error());
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    if ((*member)->name == "type") {
      if (tag) return std::unexpected(Reader::error_at((*member)->begin, json::duplicate_field("type")));
      auto read = read_tag(reader, scratch);
      if (!read) return std::unexpected(read.error());
      tag = *read;
      continue;
    }
    // Every member other than type is skipped; for noul the span of the first occurrence is kept
    // for later parsing.
    const bool is_noul = (*member)->name == "noul";
    auto skipped = reader.skip_value();
    if (!skipped) return std::unexpected(skipped.error());
    if (is_noul && noul) second_noul = true;
    if (is_noul && !noul) noul = *skipped;
  }
  // The fields of the variant are looked at once the whole answer is read.
  const size_t closing = reader.offset();
  if (!tag) return std::unexpected(Error{json::missing_field("type"), closing});
  // A choice or score answer returns here, so {"type":"choice","noul":"x"} yields Choice and its
  // noul is never read.
  if (*tag != QuestionKind::Noul) return answer_of(*tag, 0);
  if (!noul) return std::unexpected(Error{json::missing_field("noul"), closing});
  auto probability = read_probability(reader.text(), *noul, closing);
  if (!probability) return std::unexpected(probability.error());
  // Checked after parsing, so {"type":"noul","noul":"x","noul":0.5} reports the wrong type of "x",
  // not the duplicate.
  if (second_noul) return std::unexpected(Error{json::duplicate_field("noul"), closing});
  return answer_of(*tag, *probability);
}

Result<Answer> read_array_answer(Reader& reader, std::string& scratch) {
  if (auto open = reader.begin_array(); !open) return std::unexpected(open.error());
  auto more = reader.next_element();
  if (!more) return std::unexpected(more.error());
  // An empty array has no tag, so it is refused with length 0 before any element is read.
  if (!*more) return std::unexpected(Error{json::invalid_length(0, kTaggedAnswer), reader.offset()});
  auto tag = read_tag(reader, scratch);
  if (!tag) return std::unexpected(tag.error());
  std::optional<json::Span> noul;
  size_t fields = 0;
  while (true) {
    more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto skipped = reader.skip_value();
    if (!skipped) return std::unexpected(skipped.error());
    // fields counts every element after the tag; only the first is kept, and only when the tag is
    // noul.
    if (fields++ == 0 && *tag == QuestionKind::Noul) noul = *skipped;
  }
  const size_t closing = reader.offset();
  double probability = 0;
  // Parsed before the length check, so ["noul","x","y"] reports the type of "x" rather than the
  // length 2.
  if (noul) {
    auto read = read_probability(reader.text(), *noul, closing);
    if (!read) return std::unexpected(read.error());
    probability = *read;
  }
  // A noul answer needs exactly one element after its tag, the others none: ["noul"] gives fields
  // 0 and a length error.
  size_t wanted = *tag == QuestionKind::Noul ? 1 : 0;
  if (fields != wanted) return std::unexpected(Error{json::invalid_length(fields, array_form(*tag)), closing});
  return answer_of(*tag, probability);
}

Result<Answer> read_answer(Reader& reader, std::string& scratch) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) return read_object_answer(reader, scratch);
  if (*kind == Kind::Array) return read_array_answer(reader, scratch);
  return std::unexpected(reader.invalid_type_here(kTaggedAnswer));
}

Result<AnswerMap> read_answers(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Object) return std::unexpected(reader.invalid_type_here(kAnswersMap));
  if (auto open = reader.begin_object(); !open) return std::unexpected(open.error());
  AnswerMap answers;
  std::string scratch;
  std::string name;
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    name.assign((*member)->name);  // the view dies with the next read
    auto answer = read_answer(reader, scratch);
    if (!answer) return std::unexpected(answer.error());
    // insert_or_assign makes a later answer under the same name replace an earlier one.
    answers.insert_or_assign(name, *answer);
  }
  // The map is returned only when finish succeeds; otherwise finish's error is.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return answers;
}

// Each call passes 13, 16, 17, 21 or 32, so neither shift reaches 64.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  // One SipRound over the four state words, applied once per word compressed and three times at
  // the end.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // Mixes one message word in with a single round, the 1 of SipHash-1-3.
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Keys drawn once per thread from the system, the first one stepped for each
// new map, as cheap as it is unpredictable.
struct ThreadKeys {
  uint64_t k0;
  uint64_t k1;
  ThreadKeys() {
    std::random_device device;
    // Two 32-bit draws make each 64-bit key; the keys are drawn once per thread at the first
    // hasher constructed there.
    k0 = (uint64_t{device()} << 32) | device();
    k1 = (uint64_t{device()} << 32) | device();
  }
};

}  // namespace

AnswerNameHash::AnswerNameHash() {
  thread_local ThreadKeys keys;
  // Stepping k0 after each use gives every hasher on the thread different keys while drawing from
  // the device only once.
  k0_ = keys.k0++;
  k1_ = keys.k1;
}

size_t AnswerNameHash::operator()(std::string_view name) const {
  SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
             k1_ ^ 0x7465646279746573ULL};
  const char* bytes = name.data();
  // Rounds the length down to whole 8-byte words: a name of 11 bytes gives 8, one word, and 3
  // bytes left over.
  size_t whole = name.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    s.compress(word);
  }
  // The last word puts the length's low byte on top and the leftover bytes below it: "abc" gives 3
  // in the top byte with 'a', 'b', 'c' in the low three.
  uint64_t last = uint64_t{name.size()} << 56;
  for (size_t i = whole; i < name.size(); ++i) {
    last |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - whole));
  }
  s.compress(last);
  // Finalization: flip the low byte of v2, run three rounds, fold the four words into one.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::expected<AnswerMap, JsonError> decode_answers(std::string_view text) {
  Reader reader(text, kReplyMaxDepth);
  auto answers = read_answers(reader);
  // The error's offset is turned into a JsonError against the full text.
  if (!answers) return std::unexpected(json::to_json_error(text, answers.error()));
  return std::move(*answers);
}

std::expected<void, AnswerError> check_answers(const QuestionSet& questions, const AnswerMap& answers) {
  // Only the set's questions are checked, in order; answers under other names are ignored.
  for (const auto& [name, asked] : questions.questions) {
    auto answer = find_answer(answers, name);
    if (!answer) return std::unexpected(AnswerError{AnswerError::Missing{name}});
    if (answer->kind() != asked) return std::unexpected(AnswerError{AnswerError::WrongType{name, answer->kind(), asked}});
    if (const auto* noul = std::get_if<Answer::Noul>(&answer->value)) {
      // Written so that NaN fails too.
      if (!(noul->noul >= 0 && noul->noul <= 1)) {
        return std::unexpected(AnswerError{AnswerError::Probability{name, noul->noul}});
      }
    }
  }
  return {};
}

std::optional<Answer> find_answer(const AnswerMap& answers, std::string_view name) {
  // The transparent hash and equal_to<> let find take the string_view directly; the answer is
  // returned as a copy.
  auto found = answers.find(name);
  if (found == answers.end()) return std::nullopt;
  return found->second;
}

std::string answer_error_text(const AnswerError& error) {
  struct Text {
    std::string operator()(const AnswerError::Undecodable& e) const {
      return fmt::format("unexpected answer: {}", json_error_text(e.error));
    }
    std::string operator()(const AnswerError::Missing& e) const {
      return fmt::format("unexpected answer to `{}`: missing", e.name);
    }
    std::string operator()(const AnswerError::WrongType& e) const {
      return fmt::format("unexpected answer to `{}`: a {}, asked for a {}", e.name, question_kind_name(e.answer),
                         question_kind_name(e.question));
    }
    std::string operator()(const AnswerError::Probability& e) const {
      return fmt::format("unexpected answer to `{}`: probability {} is not between 0 and 1", e.name,
                         shortest_decimal(e.value));
    }
  };
  // Picks the message for whichever error alternative is held.
  return std::visit(Text{}, error.value);
}
