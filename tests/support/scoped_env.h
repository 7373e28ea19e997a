// Sets environment variables for one test and puts the old values back.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Each variable it changes is put back in the destructor to the value it had at construction, so
// one test's settings do not reach the next; it cannot be copied, so that restore happens only
// once.
class ScopedEnv {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;
  // nullopt unsets the variable.
  explicit ScopedEnv(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // A variable that was unset is saved as nullopt, so the destructor unsets it again rather
      // than leaving it set.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv(Values{{name, value}}) {}
  ~ScopedEnv() {
    // Each name is saved once (the map's key), so the order of restoring does not matter.
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};
