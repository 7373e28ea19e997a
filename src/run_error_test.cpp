/*
 * Fixes the exact text of every alternative of RunError, KeyInputError and StoreError, together
 * with the two keychain hint helpers. Each test pairs a built error with its full expected string
 * and compares them, so any change in wording, argument order or provider lookup shows up as a
 * failed case. A new alternative needs a new case here, because the tables and checks list each
 * alternative once.
 */
#include "run_error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(RunErrorText, EveryVariant) {
  // Each provider is given as Missing once, to check that the switch hint names the other
  // provider's key word.
  const std::pair<RunError, const char*> cases[] = {
      {{RunError::ApiKey{{KeyError::Missing{Provider::OpenRouter}}}},
       "no OpenRouter API key: set OPENROUTER_API_KEY or run tolvane auth set-key (provider openrouter; tolvane "
       "config set provider kestrin switches)"},
      {{RunError::ApiKey{{KeyError::Missing{Provider::Kestrin}}}},
       "no Kestrin API key: set KESTRIN_API_KEY or run tolvane auth set-key (provider kestrin; tolvane config set "
       "provider openrouter switches)"},
      {{RunError::ApiKey{{KeyError::Keychain{"Couldn't access platform storage: /usr/bin/security not found",
                                             Provider::OpenRouter}}}},
       "no keychain available here (Couldn't access platform storage: /usr/bin/security not found); set "
       "OPENROUTER_API_KEY instead"},
      {{RunError::HttpClient{"builder error"}}, "cannot start the HTTP client: builder error"},
      {{RunError::HttpClientFailed{"libcurl cannot drive its transfers: Out of memory"}},
       "HTTP client failed: libcurl cannot drive its transfers: Out of memory"},
      {{RunError::ReadInput{IoError::from_errno(EMFILE)}}, "cannot read input: Too many open files (os error 24)"},
      {{RunError::WriteOutput{IoError::from_errno(ENOSPC)}},
       "cannot write output: No space left on device (os error 28)"},
      {{RunError::WriteOutput{IoError::custom("failed to write whole buffer")}},
       "cannot write output: failed to write whole buffer"},
      {{RunError::Service{"400 Bad Request: no such model"}}, "service error: 400 Bad Request: no such model"},
      {{RunError::UsageMissing{UsageKind::Cost}}, "the service reported no cost, so --max-cost cannot be enforced"},
      {{RunError::UsageMissing{UsageKind::Tokens}},
       "the service reported no token count, so --max-tokens cannot be enforced"},
      {{RunError::MaxTimeTooLong{Duration{31557600ull * 2 + 2630016ull * 3, 0}}},
       "--max-time 2years 3months is too long"},
      {{RunError::CostNotReported{Provider::Kestrin}},
       "Kestrin reports no cost, so --max-cost cannot be enforced; use --max-tokens instead"},
      {{RunError::GlobalMaxCost{"0.5", Provider::Kestrin}},
       "max-cost = 0.5 in the config file applies to every provider, but Kestrin reports no cost; keep it for "
       "OpenRouter with tolvane config set openrouter.max-cost 0.5 and tolvane config unset max-cost, and limit "
       "Kestrin runs with max-tokens"},
  };
  // Structured bindings take each pair; EXPECT_EQ lets every case run and report, even after an
  // earlier one fails.
  for (const auto& [error, text] : cases) EXPECT_EQ(run_error_text(error), text);
}

TEST(KeyInputErrorText, EveryVariant) {
  EXPECT_EQ(key_input_error_text({KeyInputError::Empty{}}), "no API key given");
  EXPECT_EQ(key_input_error_text({KeyInputError::NotAKey{}}),
            "that does not look like an API key (printable ASCII characters only, no spaces, quotes or backslashes)");
  EXPECT_EQ(key_input_error_text({KeyInputError::Keychain{"No matching credential found", Provider::Kestrin}}),
            "no keychain available here (No matching credential found); set KESTRIN_API_KEY instead");
}

TEST(KeychainErrorText, EveryVariant) {
  const std::pair<StoreError, const char*> cases[] = {
      {{StoreError::System{IoError::from_errno(ENOENT)}}, "Platform failure: No such file or directory (os error 2)"},
      {{StoreError::Access{"/usr/bin/security not found"}},
       "Couldn't access platform storage: /usr/bin/security not found"},
      {{StoreError::Missing{}}, "No matching credential found"},
      {{StoreError::NotText{"\xff"}}, "Password data is not valid UTF-8"},
      {{StoreError::BadArgument{"secret", "not UTF-8"}}, "Value of 'secret' is invalid: not UTF-8"},
      {{StoreError::Unsupported{"This store does not provide search capabilities"}},
       "Unsupported: This store does not provide search capabilities"},
      {{StoreError::NoStore{}}, "No default store has been set, so cannot search or create entries"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(keychain_error_text(error), text);
}

TEST(KeychainHint, WrapsTheMessageAndNamesTheVariable) {
  EXPECT_EQ(fmt_no_keychain("x"), "no keychain available here (x)");
  // Checks that the hint wraps the message through fmt_no_keychain and appends the provider's key
  // variable.
  EXPECT_EQ(fmt_keychain_hint("x", Provider::OpenRouter), "no keychain available here (x); set OPENROUTER_API_KEY instead");
}
