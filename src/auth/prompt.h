// The key prompt of `auth set-key`: the terminal set-up that hides the typing,
// the "key" thread that reads one line of standard input, and the wait for
// that line or a Ctrl-C. The reading happens on its own thread so that a
// Ctrl-C ends the wait at once even while the read is blocked.
#pragma once

#include <termios.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "io_error.h"
#include "provider.h"

// Sets the attributes on standard input at once, not after output drains.
std::expected<void, IoError> set_stdin_attributes(const termios& attributes);

// The call that sets a terminal's attributes; tests give one that fails.
using SetAttributesCall = int (*)(int fd, int when, const termios* attributes);

// What was done to the terminal before the prompt. While armed and hidden,
// leaving the scope restores the attributes saved before echo went off.
class EchoGuard {
 public:
  struct Hidden {
    termios saved;
  };
  struct Visible {};  // a terminal whose attributes could not be read or set
  struct NotTerminal {};
  using State = std::variant<Hidden, Visible, NotTerminal>;

  // Switches echo off (canonical line input stays on) when standard input is
  // a terminal.
  static EchoGuard set_up(SetAttributesCall set_attributes = ::tcsetattr);

  explicit EchoGuard(State state) : state_(state) {}
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  ~EchoGuard() { restore(); }

  const State& state() const { return state_; }

  // Writes the line feed that hidden typing, or an interrupted visible
  // prompt, did not put on the screen, then restores a hidden prompt's
  // attributes whatever became of the write. Disarms. The result is the
  // write's error.
  std::expected<void, IoError> release(bool interrupted);

  // Restores a hidden prompt's attributes without writing anything, once.
  void restore();

 private:
  State state_;
  bool armed_ = true;
};

// "OpenRouter API key: ", with " (input will be visible)" before the colon
// when the typing shows; none when standard input is no terminal.
std::optional<std::string> key_prompt(Provider provider, const EchoGuard::State& state);

// How the wait for the key ended.
struct KeyWait {
  struct Line {
    std::string text;  // the line feed kept, if there was one
  };
  struct Interrupted {};
  std::variant<Line, Interrupted> value;
};

// Starts the "key" thread, which reads one line of standard input, and waits
// for its line or a Ctrl-C. SIGINT is caught only during this wait; its
// previous disposition is put back after. After a Ctrl-C the thread is left
// blocked in its read, and its line is thrown away.
std::expected<KeyWait, IoError> wait_for_key_line();
