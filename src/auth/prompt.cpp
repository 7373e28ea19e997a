#include "auth/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "line_reader.h"
#include "runtime/thread.h"
#include "text.h"

namespace {

using KeyLine = std::expected<std::string, IoError>;

std::expected<void, IoError> make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return std::unexpected(IoError::from_errno(errno));
  for (int k = 0; k < 2; ++k) {
    ::fcntl(fds[k], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[k], F_SETFL, ::fcntl(fds[k], F_GETFL) | O_NONBLOCK);
  }
  return {};
}

// A one-shot channel from the key thread to the command. The sender closes
// the write end of a pipe when it is done, so the receiver can wait for it
// with poll next to the Ctrl-C pipe. A receiver that went away makes the
// answer be thrown away.
struct OneShot {
  std::mutex mutex;
  std::optional<KeyLine> value;
  bool receiver_alive = true;
  int done_read = -1;
  int done_write = -1;

  ~OneShot() {
    if (done_read >= 0) ::close(done_read);
    if (done_write >= 0) ::close(done_write);
  }
};

class KeySender {
 public:
  explicit KeySender(std::shared_ptr<OneShot> state) : state_(std::move(state)) {}
  KeySender(const KeySender&) = delete;
  KeySender& operator=(const KeySender&) = delete;
  ~KeySender() {
    std::lock_guard lock(state_->mutex);
    if (state_->done_write >= 0) ::close(std::exchange(state_->done_write, -1));
  }
  void send(KeyLine line) {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive) state_->value = std::move(line);
  }

 private:
  std::shared_ptr<OneShot> state_;
};

class KeyReceiver {
 public:
  explicit KeyReceiver(std::shared_ptr<OneShot> state) : state_(std::move(state)) {}
  KeyReceiver(const KeyReceiver&) = delete;
  KeyReceiver& operator=(const KeyReceiver&) = delete;
  ~KeyReceiver() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->value.reset();
  }
  int ready_fd() const { return state_->done_read; }
  // Once ready_fd has signalled: the answer, or "channel closed" when the
  // sender went without one.
  KeyLine take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->value) return std::unexpected(IoError::custom("channel closed"));
    return std::move(*std::exchange(state_->value, std::nullopt));
  }

 private:
  std::shared_ptr<OneShot> state_;
};

// The longest line taken as a key, its line feed included: far above any
// real key, and an endless input (/dev/zero) ends here instead of in all
// the memory there is.
constexpr size_t kMaxKeyLine = size_t{4} << 20;

// One line of standard input, its line feed kept, through the process's
// shared reader. A closed descriptor reads as the end of input.
KeyLine read_stdin_line() {
  SharedStdin& in = shared_stdin();
  std::lock_guard lock(in.mutex);
  auto line = in.reader.read_line(kMaxKeyLine + 1);
  if (!line) {
    if (line.error() == EBADF) return std::string();
    return std::unexpected(IoError::from_errno(line.error()));
  }
  if (line->size() > kMaxKeyLine) return std::unexpected(IoError::from_errno(EFBIG));
  if (!scan_utf8(*line).valid) return std::unexpected(IoError::invalid_utf8());
  return std::string(*line);
}

// The body of the "key" thread: one line of standard input, or its error.
void read_key_line(KeySender& sender) { sender.send(read_stdin_line()); }

std::expected<void, IoError> start_key_thread(std::unique_ptr<KeySender> sender) {
  return start_detached_thread("key", [sender = std::move(sender)] { read_key_line(*sender); });
}

// The Ctrl-C pipe lives as long as the process: a handler still running on
// another thread when the wait ends never writes into a closed descriptor.
std::atomic<int> interrupt_write{-1};
int interrupt_read = -1;

void on_interrupt(int) {
  const int saved = errno;
  const int fd = interrupt_write.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "", 1);
  }
  errno = saved;
}

// The attributes that a signal ending the process puts back first, while
// `hidden_attributes_armed` is set (only by a hidden EchoGuard).
termios hidden_saved_attributes;
std::atomic<bool> hidden_attributes_armed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Runs once, with the disposition already back to the default
// (SA_RESETHAND): the signal raised again ends the process as it would have
// when the handler returns and unblocks it.
void on_ending_signal(int signal) {
  const int saved = errno;
  if (hidden_attributes_armed.load()) ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden_saved_attributes);
  ::raise(signal);
  errno = saved;
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

std::expected<std::unique_ptr<PromptSignals>, IoError> PromptSignals::install() {
  if (interrupt_read < 0) {
    int fds[2];
    if (auto made = make_pipe(fds); !made) return std::unexpected(made.error());
    interrupt_read = fds[0];
    interrupt_write.store(fds[1]);
  }
  drain(interrupt_read);
  auto signals = std::unique_ptr<PromptSignals>(new PromptSignals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction action = {};
    if (signal == SIGINT) {
      action.sa_handler = on_interrupt;
    } else {
      // A signal that would not end the process (ignored, as under nohup) is left alone.
      struct sigaction current = {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      action.sa_handler = on_ending_signal;
      action.sa_flags = static_cast<int>(SA_RESETHAND);
    }
    sigemptyset(&action.sa_mask);
    Caught& caught = signals->caught_[signals->count_];
    caught.signal = signal;
    // Those installed so far go back when `signals` is dropped.
    if (::sigaction(signal, &action, &caught.previous) != 0) return std::unexpected(IoError::from_errno(errno));
    ++signals->count_;
  }
  return signals;
}

PromptSignals::~PromptSignals() {
  while (count_ > 0) {
    const Caught& caught = caught_[--count_];
    ::sigaction(caught.signal, &caught.previous, nullptr);
  }
}

int PromptSignals::interrupt_fd() const { return interrupt_read; }

std::expected<void, IoError> set_stdin_attributes(const termios& attributes) {
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &attributes) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

EchoGuard EchoGuard::set_up(SetAttributesCall set_attributes) {
  // Caught before echo goes off: no signal may find the typing hidden with
  // nobody to show it again.
  auto signals = PromptSignals::install();
  if (!::isatty(STDIN_FILENO)) return EchoGuard(NotTerminal{}, std::move(signals));
  termios saved;
  if (!signals || ::tcgetattr(STDIN_FILENO, &saved) != 0) return EchoGuard(Visible{}, std::move(signals));
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden_saved_attributes = saved;
  hidden_attributes_armed.store(true);
  if (set_attributes(STDIN_FILENO, TCSANOW, &hidden) != 0) {
    hidden_attributes_armed.store(false);
    return EchoGuard(Visible{}, std::move(signals));
  }
  return EchoGuard(Hidden{saved}, std::move(signals));
}

std::expected<void, IoError> EchoGuard::release(bool interrupted) {
  if (!armed_) return {};
  std::expected<void, IoError> written;
  if (std::holds_alternative<Hidden>(state_) || (interrupted && std::holds_alternative<Visible>(state_))) {
    written = write_whole(STDERR_FILENO, "\n");
  }
  disarm();
  return written;
}

void EchoGuard::restore() {
  if (armed_) disarm();
}

void EchoGuard::disarm() {
  armed_ = false;
  // A terminal that cannot be put back is not worth a message of its own.
  if (const Hidden* hidden = std::get_if<Hidden>(&state_)) (void)set_stdin_attributes(hidden->saved);
  hidden_attributes_armed.store(false);
  // Only now that the terminal is back do the signals act as before.
  if (signals_) signals_->reset();
}

std::optional<std::string> key_prompt(Provider provider, const EchoGuard::State& state) {
  if (std::holds_alternative<EchoGuard::NotTerminal>(state)) return std::nullopt;
  const bool visible = std::holds_alternative<EchoGuard::Visible>(state);
  return fmt::format("{} API key{}: ", provider_display_name(provider), visible ? " (input will be visible)" : "");
}

std::expected<KeyWait, IoError> wait_for_key_line(const EchoGuard& guard) {
  const auto& signals = guard.signals();
  if (!signals) return std::unexpected(signals.error());
  auto state = std::make_shared<OneShot>();
  int fds[2];
  if (auto made = make_pipe(fds); !made) return std::unexpected(made.error());
  state->done_read = fds[0];
  state->done_write = fds[1];
  KeyReceiver receiver(state);
  if (auto started = start_key_thread(std::make_unique<KeySender>(std::move(state))); !started) {
    return std::unexpected(started.error());
  }

  pollfd waits[2] = {{receiver.ready_fd(), POLLIN, 0}, {(*signals)->interrupt_fd(), POLLIN, 0}};
  while (true) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;  // the handler's byte is in the pipe
      return std::unexpected(IoError::from_errno(errno));
    }
    const bool answered = waits[0].revents != 0;
    const bool interrupted = (waits[1].revents & POLLIN) != 0;
    if (!answered && !interrupted) continue;
    // Neither side is preferred when both are ready.
    if (interrupted && (!answered || std::random_device{}() % 2 == 0)) return KeyWait{KeyWait::Interrupted{}};
    auto line = receiver.take();
    if (!line) return std::unexpected(line.error());
    return KeyWait{KeyWait::Line{std::move(*line)}};
  }
}
