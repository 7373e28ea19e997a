/*
 * Pins every field of both table rows. Also checks that other_provider is a true swap between the
 * two providers.
 */
#include "provider.h"

#include <gtest/gtest.h>

TEST(Provider, Table) {
  EXPECT_EQ(provider_display_name(Provider::OpenRouter), "OpenRouter");
  EXPECT_EQ(provider_key_word(Provider::OpenRouter), "openrouter");
  EXPECT_EQ(provider_key_variable(Provider::OpenRouter), "OPENROUTER_API_KEY");
  EXPECT_EQ(provider_keychain_account(Provider::OpenRouter), "openrouter-api-key");
  EXPECT_EQ(provider_base_address(Provider::OpenRouter), "https://openrouter.ai/api");
  EXPECT_TRUE(provider_reports_cost(Provider::OpenRouter));

  EXPECT_EQ(provider_display_name(Provider::Kestrin), "Kestrin");
  EXPECT_EQ(provider_key_word(Provider::Kestrin), "kestrin");
  EXPECT_EQ(provider_key_variable(Provider::Kestrin), "KESTRIN_API_KEY");
  EXPECT_EQ(provider_keychain_account(Provider::Kestrin), "kestrin-api-key");
  EXPECT_EQ(provider_base_address(Provider::Kestrin), "https://api.kestrin.dev");
  EXPECT_FALSE(provider_reports_cost(Provider::Kestrin));
}

// For each provider, the other one must differ, and swapping twice must return the start. Together
// these rule out mapping both providers to the same one.
TEST(Provider, OtherOfOtherIsItself) {
  for (Provider p : {Provider::OpenRouter, Provider::Kestrin}) {
    EXPECT_NE(other_provider(p), p);
    EXPECT_EQ(other_provider(other_provider(p)), p);
  }
}
