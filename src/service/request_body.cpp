/*
 * Writes the decision request straight into the caller's buffer in a fixed key order: model,
 * state, then questions. Keys and strings pass through append_json_string.
 */
#include "service/request_body.h"

#include "json/writer.h"

void write_decision_request(std::string& out, std::string_view model, const RequestState& state,
                            std::string_view questions_json) {
  out.push_back('{');
  append_json_string(out, "model");
  out.push_back(':');
  append_json_string(out, model);
  out.push_back(',');
  append_json_string(out, "state");
  out.push_back(':');
  // A Text record becomes a plain JSON string; a File record becomes an object with path written
  // before content.
  if (const auto* text = std::get_if<RequestState::Text>(&state.value)) {
    append_json_string(out, text->text);
  } else {
    const auto& file = std::get<RequestState::File>(state.value);
    out.push_back('{');
    append_json_string(out, "path");
    out.push_back(':');
    append_json_string(out, file.path);
    out.push_back(',');
    append_json_string(out, "content");
    out.push_back(':');
    append_json_string(out, file.content);
    out.push_back('}');
  }
  out.push_back(',');
  append_json_string(out, "questions");
  out.push_back(':');
  // Appended unchecked, so the result is valid JSON only when questions_json is.
  out.append(questions_json);
  out.push_back('}');
}
