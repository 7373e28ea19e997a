/*
 * Parses reply bodies from JSON text: a success body into answers plus usage, and an error body
 * into one of two shapes. Each record accepts either an object with named members or an array
 * holding the same values in field order. Success parsing returns errors carrying offsets, which
 * parse_reply_body converts with the source bytes. Error parsing first scans the top-level object
 * once, noting where "error" and "detail" stand. It then re-reads each key that occurred exactly
 * once with its own reader, trying "error" first, and turns any mismatch into nullopt.
 */
#include "service/reply.h"

#include <array>

#include "json/reader.h"

namespace {

using json::Error;
using json::Kind;
using json::Reader;
using json::Result;

// Expectation phrases that go into error messages; the "elements" ones name the array forms.
constexpr std::string_view kReplyRecord = "a reply object";
constexpr std::string_view kReplyElements = "a reply of 2 elements";
constexpr std::string_view kUsageRecord = "a usage object";
constexpr std::string_view kUsageElements = "a usage of 3 elements";
constexpr std::string_view kUnsigned = "an unsigned 64-bit integer";

// A repeated member is refused at its name.
Error duplicate(const json::Member& member, std::string_view name) {
  // The error points at the member's name, not at its value.
  return Reader::error_at(member.begin, json::duplicate_field(name));
}

// An error raised once a container is read: at its closing bracket.
Error here(const Reader& reader, std::string message) { return {std::move(message), reader.offset()}; }

// A usage number, or nullopt for null (not reported); `start` is where it began.
struct NumberAt {
  // Kept together with its start offset so that a later range or type check can report where the
  // number began rather than where the reader stopped.
  json::Number number;
  size_t start;
};

// A null is consumed and becomes nullopt. Any kind other than null or number is a type error at
// the current position that names `expected`. The start offset is taken before read_number
// advances the reader.
Result<std::optional<NumberAt>> read_optional_number(Reader& reader, std::string_view expected) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Null) {
    if (auto done = reader.read_null(); !done) return std::unexpected(done.error());
    return std::nullopt;
  }
  if (*kind != Kind::Number) return std::unexpected(reader.invalid_type_here(expected));
  size_t start = reader.offset();
  auto number = reader.read_number();
  if (!number) return std::unexpected(number.error());
  return NumberAt{*number, start};
}

// Only a number the reader classed as Unsigned is accepted. A Signed number is refused as an
// invalid value and a Float as an invalid type, both reported at the number's start.
Result<std::optional<uint64_t>> read_token_count(Reader& reader) {
  auto read = read_optional_number(reader, kUnsigned);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  const auto& [number, start] = **read;
  switch (number.type) {
    case json::Number::Type::Unsigned:
      return number.u;
    case json::Number::Type::Signed:
      return std::unexpected(
          Reader::error_at(start, json::invalid_value(json::Unexpected::of_number(number), kUnsigned)));
    case json::Number::Type::Float:
      break;
  }
  // Reached only from the Float case, which breaks out of the switch.
  return std::unexpected(Reader::error_at(start, json::invalid_type(json::Unexpected::of_number(number), kUnsigned)));
}

// Any numeric type is taken through as_double, so an integer cost such as 3 reads as 3.0.
Result<std::optional<double>> read_cost(Reader& reader) {
  auto read = read_optional_number(reader, kFloatExpectation);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  return (*read)->number.as_double();
}

// One usage field by its position: 0 input tokens, 1 output tokens, 2 cost.
Result<void> read_usage_field(Reader& reader, size_t field, UsageBody& usage) {
  // Callers pass only 0, 1 or 2; position 2 is the cost, and 0 and 1 choose which token count is
  // assigned.
  if (field == 2) {
    auto cost = read_cost(reader);
    if (!cost) return std::unexpected(cost.error());
    usage.cost = *cost;
    return {};
  }
  auto count = read_token_count(reader);
  if (!count) return std::unexpected(count.error());
  (field == 0 ? usage.input_tokens : usage.output_tokens) = *count;
  return {};
}

// Fields left unread keep UsageBody's defaults, and a null field is stored as empty.
Result<UsageBody> read_usage(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  UsageBody usage;
  if (*kind == Kind::Array) {
    if (auto open = reader.begin_array(); !open) return std::unexpected(open.error());
    // Three elements are read in order. If the array closes early, the length read so far is
    // reported: [5, 7] fails at field 2 with invalid_length(2, ...), located at the reader's
    // offset.
    for (size_t field = 0; field < 3; ++field) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(here(reader, json::invalid_length(field, kUsageElements)));
      if (auto read = read_usage_field(reader, field, usage); !read) return std::unexpected(read.error());
    }
    if (auto close = reader.end_array(); !close) return std::unexpected(close.error());
    return usage;
  }
  // Anything other than an array or an object is a type error naming the usage object.
  if (*kind != Kind::Object) return std::unexpected(reader.invalid_type_here(kUsageRecord));

  static constexpr std::array<std::string_view, 3> kFields = {"input_tokens", "output_tokens", "cost"};
  // Flags record which of the three names has been read, to refuse repeats; names that never
  // appear are allowed.
  std::array<bool, 3> seen{};
  std::string scratch;
  if (auto open = reader.begin_object(); !open) return std::unexpected(open.error());
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    size_t field = 0;
    while (field < kFields.size() && kFields[field] != (*member)->name) ++field;
    // An unknown member's value is skipped whole, so it may be of any shape.
    if (field == kFields.size()) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (seen[field]) return std::unexpected(duplicate(**member, kFields[field]));
    seen[field] = true;
    if (auto read = read_usage_field(reader, field, usage); !read) return std::unexpected(read.error());
  }
  return usage;
}

// The answers value whole, as its exact text.
Result<std::string> read_answers(Reader& reader) {
  // The value is passed over rather than decoded, so escapes and spacing stay exactly as written.
  // Only UTF-8 validity is checked here, with a failure reported at the span's end.
  auto span = reader.skip_value();
  if (!span) return std::unexpected(span.error());
  std::string_view text = span->of(reader.text());
  if (!json::valid_utf8(text)) return std::unexpected(Error{"invalid unicode code point", span->end});
  return std::string(text);
}

// Array form: the answers element is required, so [] fails with invalid_length(0). A one-element
// array returns with default usage; a second element is read as usage before the array is closed.
Result<ReplyBody> read_reply_array(Reader& reader) {
  ReplyBody body;
  if (auto open = reader.begin_array(); !open) return std::unexpected(open.error());
  auto more = reader.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::unexpected(here(reader, json::invalid_length(0, kReplyElements)));
  auto answers = read_answers(reader);
  if (!answers) return std::unexpected(answers.error());
  body.answers = std::move(*answers);
  more = reader.next_element();
  if (!more) return std::unexpected(more.error());
  if (!*more) return body;
  auto usage = read_usage(reader);
  if (!usage) return std::unexpected(usage.error());
  body.usage = *usage;
  if (auto close = reader.end_array(); !close) return std::unexpected(close.error());
  return body;
}

// Object form: unknown members are skipped, and each of "answers" and "usage" may occur at most
// once. A missing "answers" is reported at the closing brace, while a missing "usage" becomes a
// default UsageBody.
Result<ReplyBody> read_reply_object(Reader& reader) {
  std::optional<std::string> answers;
  std::optional<UsageBody> usage;
  std::string scratch;
  if (auto open = reader.begin_object(); !open) return std::unexpected(open.error());
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return std::unexpected(member.error());
    if (!*member) break;
    std::string_view name = (*member)->name;
    if (name == "answers") {
      if (answers) return std::unexpected(duplicate(**member, "answers"));
      auto read = read_answers(reader);
      if (!read) return std::unexpected(read.error());
      answers = std::move(*read);
    } else if (name == "usage") {
      if (usage) return std::unexpected(duplicate(**member, "usage"));
      auto read = read_usage(reader);
      if (!read) return std::unexpected(read.error());
      usage = *read;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(skipped.error());
    }
  }
  if (!answers) return std::unexpected(here(reader, json::missing_field("answers")));
  return ReplyBody{std::move(*answers), usage.value_or(UsageBody{})};
}

// The top-level kind picks the form. After a successful read, finish() must also succeed,
// otherwise its error replaces the parsed body.
Result<ReplyBody> read_reply(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  Result<ReplyBody> body = *kind == Kind::Object  ? read_reply_object(reader)
                           : *kind == Kind::Array ? read_reply_array(reader)
                                                  : std::unexpected(reader.invalid_type_here(kReplyRecord));
  if (!body) return body;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return body;
}

// ---- Error bodies. Every mismatch is "no body", so these give plain optionals.

// A record's members by name: the value of each named key, each at most once;
// other keys are skipped. Calls `on_member(index, reader)` to read a value.
template <size_t N, class OnMember>
bool read_record(Reader& reader, const std::array<std::string_view, N>& names, OnMember on_member) {
  // Returns true only when the closing brace is reached. A repeated name, a reader error or an
  // on_member that returns false gives false. Names that never appear are not checked here;
  // callers decide whether they are required.
  std::array<bool, N> seen{};
  std::string scratch;
  if (!reader.begin_object()) return false;
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return false;
    if (!*member) return true;
    size_t index = 0;
    while (index < N && names[index] != (*member)->name) ++index;
    if (index == N) {
      if (!reader.skip_value()) return false;
      continue;
    }
    if (seen[index]) return false;
    seen[index] = true;
    if (!on_member(index, reader)) return false;
  }
}

// The elements of an array of exactly N, read in order.
template <size_t N, class OnElement>
bool read_tuple(Reader& reader, OnElement on_element) {
  // Exactly N elements: the first N go to on_element, and the final next_element must report that
  // the array ended, so [a, b, c] fails when N is 2.
  if (!reader.begin_array()) return false;
  for (size_t index = 0; index < N; ++index) {
    auto more = reader.next_element();
    if (!more || !*more || !on_element(index, reader)) return false;
  }
  auto more = reader.next_element();
  return more && !*more;
}

// Consumes a null and sets was_null. Any other value is left unread for the caller, and false
// comes only from a failed peek or a failed null read.
bool read_if_null(Reader& reader, bool& was_null) {
  auto kind = reader.peek_kind();
  if (!kind) return false;
  was_null = *kind == Kind::Null;
  return !was_null || reader.read_null().has_value();
}

// Only a string is accepted. Any other kind gives nullopt without consuming anything, which fails
// the enclosing record.
std::optional<std::string> read_text(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind || *kind != Kind::String) return std::nullopt;
  std::string scratch;
  auto text = reader.read_string(scratch);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Absent, null or a string: the target is left empty for null.
bool read_optional_text(Reader& reader, std::optional<std::string>& target) {
  bool was_null = false;
  if (!read_if_null(reader, was_null)) return false;
  if (was_null) return true;
  // A value that is neither null nor a string fails the whole record.
  target = read_text(reader);
  return target.has_value();
}

// Any name not listed here, including an empty one, maps to Other rather than failing.
LimitSource limit_source_named(std::string_view name) {
  if (name == "openrouter_key_limit") return LimitSource::KeyLimit;
  if (name == "openrouter_credits") return LimitSource::Credits;
  if (name == "openrouter_in_flight_budget") return LimitSource::InFlightBudget;
  return LimitSource::Other;
}

// A string, or an object whose one key has the value null.
std::optional<LimitSource> read_limit_source(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::nullopt;
  if (*kind == Kind::String) {
    std::string scratch;
    auto name = reader.read_string(scratch);
    if (!name) return std::nullopt;
    return limit_source_named(*name);
  }
  // Object form must have exactly one member whose value is null: {"openrouter_credits": null}
  // yields Credits, while a non-null value or a second member yields nullopt.
  if (*kind != Kind::Object || !reader.begin_object()) return std::nullopt;
  std::string scratch;
  auto member = reader.next_member(scratch);
  if (!member || !*member) return std::nullopt;
  LimitSource source = limit_source_named((*member)->name);
  auto value = reader.peek_kind();
  if (!value || *value != Kind::Null || !reader.read_null()) return std::nullopt;
  auto end = reader.next_member(scratch);
  if (!end || *end) return std::nullopt;
  return source;
}

// Null leaves the target empty and succeeds; any other value must parse as a limit source.
bool read_optional_limit_source(Reader& reader, std::optional<LimitSource>& target) {
  bool was_null = false;
  if (!read_if_null(reader, was_null)) return false;
  if (was_null) return true;
  target = read_limit_source(reader);
  return target.has_value();
}

// Either {"limit_source": ...} or a one-element array. An absent key leaves limit_source empty and
// still succeeds.
std::optional<ErrorMetadata> read_error_metadata(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::nullopt;
  ErrorMetadata metadata;
  auto on_field = [&](size_t, Reader& r) { return read_optional_limit_source(r, metadata.limit_source); };
  static constexpr std::array<std::string_view, 1> kNames = {"limit_source"};
  bool ok = *kind == Kind::Object  ? read_record(reader, kNames, on_field)
            : *kind == Kind::Array ? read_tuple<1>(reader, on_field)
                                   : false;
  if (!ok) return std::nullopt;
  return metadata;
}

// The message is required and must be a string; metadata may be absent or null. The check after
// reading catches an object that never had "message", which read_record itself allows.
std::optional<ErrorDetail> read_error_detail(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::nullopt;
  std::optional<std::string> message;
  std::optional<ErrorMetadata> metadata;
  auto on_field = [&](size_t index, Reader& r) {
    if (index == 0) {
      message = read_text(r);
      return message.has_value();
    }
    bool was_null = false;
    if (!read_if_null(r, was_null)) return false;
    if (was_null) return true;
    metadata = read_error_metadata(r);
    return metadata.has_value();
  };
  static constexpr std::array<std::string_view, 2> kNames = {"message", "metadata"};
  bool ok = *kind == Kind::Object  ? read_record(reader, kNames, on_field)
            : *kind == Kind::Array ? read_tuple<2>(reader, on_field)
                                   : false;
  if (!ok || !message) return std::nullopt;
  return ErrorDetail{std::move(*message), metadata};
}

// Both fields are optional and nullable, so {} or [null, null] gives a Detail with both fields
// empty.
std::optional<Detail> read_detail(Reader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) return std::nullopt;
  Detail detail;
  auto on_field = [&](size_t index, Reader& r) {
    return read_optional_text(r, index == 0 ? detail.message : detail.error_type);
  };
  static constexpr std::array<std::string_view, 2> kNames = {"message", "error_type"};
  bool ok = *kind == Kind::Object  ? read_record(reader, kNames, on_field)
            : *kind == Kind::Array ? read_tuple<2>(reader, on_field)
                                   : false;
  if (!ok) return std::nullopt;
  return detail;
}

}  // namespace

// Errors from the reader are converted with the full byte text, which to_json_error receives along
// with the error.
std::expected<ReplyBody, JsonError> parse_reply_body(std::string_view bytes) {
  Reader reader(bytes, kReplyMaxDepth);
  auto body = read_reply(reader);
  if (!body) return std::unexpected(json::to_json_error(bytes, body.error()));
  return std::move(*body);
}

std::optional<ErrorBody> parse_error_body(std::string_view text) {
  // The whole value is read first, keeping where the two forms' keys stand.
  struct Key {
    // The count lets a repeated key disqualify its form; the span holds the last occurrence.
    int count = 0;
    json::Span span;
  };
  Key error;
  Key detail;
  Reader reader(text, kReplyMaxDepth);
  auto kind = reader.peek_kind();
  // Only a top-level object can be an error body.
  if (!kind || *kind != Kind::Object || !reader.begin_object()) return std::nullopt;
  std::string scratch;
  while (true) {
    auto member = reader.next_member(scratch);
    if (!member) return std::nullopt;
    if (!*member) break;
    // Members other than the two keys are still skipped, so a malformed value anywhere makes the
    // whole body nullopt.
    Key* key = (*member)->name == "error" ? &error : (*member)->name == "detail" ? &detail : nullptr;
    auto span = reader.skip_value();
    if (!span) return std::nullopt;
    if (key) {
      ++key->count;
      key->span = *span;
    }
  }
  // Anything the reader rejects after the object also discards the body.
  if (!reader.finish()) return std::nullopt;

  // Each value is matched on its own; depth was checked above.
  if (error.count == 1) {
    // The OpenRouter form wins when it matches. For {"error":{"message":"x"},"detail":{}} the
    // result is OpenRouter, and "detail" is tried only if "error" is absent, repeated or does not
    // match.
    Reader value(error.span.of(text), kReplyMaxDepth);
    if (auto detail_value = read_error_detail(value)) return ErrorBody{ErrorBody::OpenRouter{std::move(*detail_value)}};
  }
  if (detail.count == 1) {
    Reader value(detail.span.of(text), kReplyMaxDepth);
    if (auto detail_value = read_detail(value)) return ErrorBody{ErrorBody::Kestrin{std::move(*detail_value)}};
  }
  // Neither key matched its form exactly once.
  return std::nullopt;
}
