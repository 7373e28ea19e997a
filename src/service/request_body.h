// The body of a decision request: the model, the record (a line, or a file's
// path and content) and the question set, written in one pass.
#pragma once

#include <string>
#include <string_view>
#include <variant>

// The record as a request sends it under "state"; borrowed for the whole call.
struct RequestState {
  struct Text {
    std::string_view text;
  };
  struct File {
    std::string_view path;
    std::string_view content;
  };
  std::variant<Text, File> value;
};

// Appends {"model":…,"state":…,"questions":<questions_json>} to `out`; the
// question set is copied byte for byte, everything else has no white space.
void write_decision_request(std::string& out, std::string_view model, const RequestState& state,
                            std::string_view questions_json);
