// The key prompt of `auth set-key`: the terminal set-up that hides the typing
// and the signals caught around it, the "key" thread that reads one line of
// standard input, and the wait for that line or a Ctrl-C. The reading happens
// on its own thread so that a Ctrl-C ends the wait at once even while the read
// is blocked.
#pragma once

#include <termios.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "io_error.h"
#include "provider.h"

// Sets the attributes on standard input at once, not after output drains.
std::expected<void, IoError> set_stdin_attributes(const termios& attributes);

// The call that sets a terminal's attributes; tests give one that fails.
using SetAttributesCall = int (*)(int fd, int when, const termios* attributes);

// The signals caught while the key is asked for, from before echo goes off
// until the terminal is back: SIGINT ends the wait as a Ctrl-C; SIGTERM,
// SIGHUP and SIGQUIT put back the attributes saved before echo went off and
// then end the process as they would have. Dropping it puts the previous
// dispositions back.
class PromptSignals {
 public:
  static std::expected<std::unique_ptr<PromptSignals>, IoError> install();
  ~PromptSignals();
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

  // Readable once a Ctrl-C came.
  int interrupt_fd() const;

 private:
  PromptSignals() = default;
  struct Caught {
    int signal;
    struct sigaction previous;
  };
  std::array<Caught, 4> caught_{};
  size_t count_ = 0;
};

// What was done to the terminal before the prompt, and the signals caught
// for it. While armed and hidden, leaving the scope restores the attributes
// saved before echo went off; so does a signal that ends the process.
class EchoGuard {
 public:
  struct Hidden {
    termios saved;
  };
  struct Visible {};  // a terminal whose attributes could not be read or set
  struct NotTerminal {};
  using State = std::variant<Hidden, Visible, NotTerminal>;

  // Catches the prompt's signals, then switches echo off (canonical line
  // input stays on) when standard input is a terminal. Signals that cannot be
  // caught leave echo on; the wait reports why.
  static EchoGuard set_up(SetAttributesCall set_attributes = ::tcsetattr);

  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  ~EchoGuard() { restore(); }

  const State& state() const { return state_; }
  // The caught signals, or why they could not be caught.
  const std::expected<std::unique_ptr<PromptSignals>, IoError>& signals() const { return signals_; }

  // Writes the line feed that hidden typing, or an interrupted visible
  // prompt, did not put on the screen, then restores a hidden prompt's
  // attributes whatever became of the write. Disarms. The result is the
  // write's error.
  std::expected<void, IoError> release(bool interrupted);

  // Restores a hidden prompt's attributes without writing anything, once.
  void restore();

 private:
  EchoGuard(State state, std::expected<std::unique_ptr<PromptSignals>, IoError> signals)
      : state_(state), signals_(std::move(signals)) {}
  // Puts the attributes back (hidden only) and lets the signals go.
  void disarm();

  State state_;
  std::expected<std::unique_ptr<PromptSignals>, IoError> signals_;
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
// for its line or a Ctrl-C caught by the guard's signals (so while the guard
// is armed). After a Ctrl-C the thread is left blocked in its read, and its
// line is thrown away.
std::expected<KeyWait, IoError> wait_for_key_line(const EchoGuard& guard);
