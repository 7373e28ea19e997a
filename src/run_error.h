// The errors that end a filter or map run, the two errors about API keys and
// the failures of the keychain store, each with its one fixed text. Callers
// print the texts behind "error: ".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "duration.h"
#include "io_error.h"
#include "run_limits.h"
#include "provider.h"

// Why a run has no API key.
struct KeyError {
  struct Missing {
    Provider provider;
  };
  struct Keychain {
    std::string message;  // the keychain failure's text
    Provider provider;
  };
  std::variant<Missing, Keychain> value;
};

// Why auth set-key did not store a key.
struct KeyInputError {
  struct Empty {};
  struct NotAKey {};
  struct Keychain {
    std::string message;
    Provider provider;
  };
  std::variant<Empty, NotAKey, Keychain> value;
};

struct RunError {
  struct ApiKey {
    KeyError error;
  };
  struct HttpClient {
    std::string message;  // the HTTP client's build error
  };
  struct ReadInput {
    IoError error;
  };
  struct WriteOutput {
    IoError error;
  };
  struct Service {
    std::string message;
  };
  struct UsageMissing {
    UsageKind kind;
  };
  struct MaxTimeTooLong {
    Duration max_time;
  };
  struct CostNotReported {
    Provider provider;
  };
  struct GlobalMaxCost {
    std::string value;  // the settings file's top-level max-cost, as written
    Provider provider;
  };
  struct HttpClientFailed {
    std::string message;  // what the HTTP client could no longer do in a run under way, and why
  };
  std::variant<ApiKey, HttpClient, ReadInput, WriteOutput, Service, UsageMissing, MaxTimeTooLong, CostNotReported,
               GlobalMaxCost, HttpClientFailed>
      value;
};

// A failure of the keychain store.
struct StoreError {
  struct System {
    IoError error;  // the tool could not be started, written to or waited for
  };
  struct Access {
    std::string message;  // the tool is missing or reported a failure
  };
  struct Missing {};  // no such keychain item
  struct NotText {
    std::string bytes;  // a password read that is not UTF-8
  };
  struct BadArgument {
    std::string name;
    std::string reason;
  };
  struct Unsupported {
    std::string message;
  };
  struct NoStore {};
  std::variant<System, Access, Missing, NotText, BadArgument, Unsupported, NoStore> value;
};

std::string run_error_text(const RunError& error);
std::string key_input_error_text(const KeyInputError& error);
std::string keychain_error_text(const StoreError& error);

// "no keychain available here ({})"
std::string fmt_no_keychain(std::string_view message);

// "no keychain available here ({}); set {} instead", naming the key variable:
// what every keychain failure tells the user.
std::string fmt_keychain_hint(std::string_view message, Provider provider);
