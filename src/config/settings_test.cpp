/*
 * Tests for the config layer, run in the order a user meets it: finding the config path from the
 * environment, loading a file into a ConfigDocument, and walking it into SettingEntry values in
 * file order. They then check each key's value, pick the active provider, and resolve a key
 * through its section, the top level and its default. The later tests edit a document with
 * set_setting_value and unset_setting_value, then save it, and compare the exact resulting text,
 * file modes and error messages. Most cases parse inline text through document_of, so every walk
 * error starts with the same path prefix.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "process.h"
#include "scoped_env.h"

namespace {

// The suffix of every unknown-key message, shared by the walk, check and lookup tests. It lists
// the keys alphabetically and shows that provider is the one key a section may not repeat.
const std::string kUnknownTail =
    "; the keys are base-url, concurrency, max-cost, max-time, max-tokens, model, provider, request-timeout, "
    "and all but provider also as openrouter.<key> or kestrin.<key>";

// The default path only matters for error text: FirstRefusalInFileOrder expects "/cfg/config.toml:
// " in front of each refusal.
ConfigDocument document_of(const std::string& text, const std::string& path = "/cfg/config.toml") {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << text;
  return ConfigDocument{path, std::move(*document)};
}

// Walks an in-memory document, so a test needs no file on disk.
std::expected<std::vector<SettingEntry>, ConfigError> walk(const std::string& text) {
  return config_walk(document_of(text));
}

// The text of the walk's refusal, or "" when the file is accepted.
std::string refusal(const std::string& text) {
  auto entries = walk(text);
  return entries ? std::string() : config_error_text(entries.error());
}

// The precedence these cases pin down is as follows. A non-empty TOLVANE_CONFIG wins, even when it
// is relative. An empty one counts as unset. XDG_CONFIG_HOME is used only when it is absolute, and
// a trailing slash does not double. Otherwise the path is HOME/.config/tolvane/config.toml, and an
// unset or empty HOME falls back to the passwd entry.
TEST(ConfigPath, FollowsTheEnvironment) {
  struct Case {
    // std::nullopt and "" are listed as separate cases because the expected paths show that an
    // empty variable is treated like an unset one.
    std::optional<std::string> tolvane_config, xdg, home;
    std::string path;
  };
  // Without a usable HOME the user database names the home directory.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const std::string user_home = user->pw_dir;
  // A slash is added only when pw_dir lacks one, so a home of "/" gives "/.config/..." rather than
  // "//.config/...".
  const std::string user_config =
      user_home + (user_home.ends_with('/') ? "" : "/") + ".config/tolvane/config.toml";
  const Case cases[] = {
      {"/etc/my.toml", "/xdg", "/home/u", "/etc/my.toml"},
      {"rel/my.toml", std::nullopt, "/home/u", "rel/my.toml"},
      {"", std::nullopt, "/home/u", "/home/u/.config/tolvane/config.toml"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/tolvane/config.toml"},
      {std::nullopt, "/xdg/", "/home/u", "/xdg/tolvane/config.toml"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.config/tolvane/config.toml"},
      {std::nullopt, "", "/home/u/", "/home/u/.config/tolvane/config.toml"},
      {std::nullopt, std::nullopt, std::nullopt, user_config},
      {std::nullopt, std::nullopt, "", user_config},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"TOLVANE_CONFIG", c.tolvane_config}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    const auto path = config_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.path);
  }
}

// A missing file is not an error. It becomes an empty document with missing set, which a walk
// turns into zero entries. The missing flag is what later makes a save refuse to overwrite a file
// that has appeared since the load.
TEST(LoadConfigDocument, MissingFileIsAnEmptyDocument) {
  TempDir dir;
  const auto document = load_config_document(dir.path() + "/none/config.toml");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->path, dir.path() + "/none/config.toml");
  EXPECT_EQ(document->document.text(), "");
  EXPECT_TRUE(document->missing);
  // An empty file is there.
  const auto empty = load_config_document(dir.write("empty.toml", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->document.text(), "");
  EXPECT_FALSE(empty->missing);
  const auto entries = config_walk(*document);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

// Every read failure is prefixed with the path. Parse errors come out in the gutter layout built
// by toml_parse_error_text. "concurrency = " is 14 characters long, so column 15 puts the caret
// after 14 spaces, and the single-digit line number gives a two-space gutter.
TEST(LoadConfigDocument, ReadErrorsNameThePath) {
  TempDir dir;
  const std::string not_text = dir.write("latin1.toml", "model = \"caf\xe9\"\n");
  const std::string broken = dir.write("broken.toml", "model = \"a\"\nconcurrency = \n");
  const std::pair<std::string, std::string> cases[] = {
      {not_text, not_text + ": stream did not contain valid UTF-8"},
      {dir.path(), dir.path() + ": Is a directory (os error 21)"},
      {broken, broken +
                   ": TOML parse error at line 2, column 15\n"
                   "  |\n"
                   "2 | concurrency = \n"
                   "  |               ^\n"
                   "Error while parsing key-value pair: expected value, saw '\\n'"},
  };
  for (const auto& [path, text] : cases) {
    const auto document = load_config_document(path);
    ASSERT_FALSE(document.has_value()) << path;
    EXPECT_EQ(config_error_text(document.error()), text);
  }
}

// Entries come out in text order across plain keys, dotted keys and header sections, each tagged
// with its scope. Numbers become text in their shortest form, so 100.0 gives "100" and 1.10 gives
// "1.1". Strings keep their case, as "HTTPS" does here.
TEST(ConfigWalk, EntriesFollowTheFile) {
  const auto ordered = walk(
      "request-timeout = \"20s\"\n"
      "openrouter.model = \"or\"\n"
      "concurrency = 100.0\n"
      "[kestrin]\n"
      "max-time = \"1m\"\n"
      "base-url = \"HTTPS://example.com/api\"\n"
      "model = 1.10\n");
  ASSERT_TRUE(ordered.has_value()) << config_error_text(ordered.error());
  const std::vector<SettingEntry> expected = {
      {"request-timeout", "20s", SettingScope::TopLevel},
      {"model", "or", SettingScope::OpenRouter},
      {"concurrency", "100", SettingScope::TopLevel},
      {"max-time", "1m", SettingScope::Kestrin},
      {"base-url", "HTTPS://example.com/api", SettingScope::Kestrin},
      {"model", "1.1", SettingScope::Kestrin},
  };
  EXPECT_EQ(*ordered, expected);
}

// Conversion rules shown here: hex integers become decimal, and floats are spelled out without an
// exponent even at 1e23. Zero drops its fraction, nan becomes "NaN" while -inf stays "-inf", and
// datetimes and literal strings keep the characters as written.
TEST(ConfigWalk, ItemValuesBecomeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"model = 1.10", "1.1"},
      {"model = 0x10", "16"},
      {"model = -5", "-5"},
      {"model = 1e-7", "0.0000001"},
      {"model = 1e22", "10000000000000000000000"},
      {"model = 1e23", "100000000000000000000000"},
      {"model = -2.5e-3", "-0.0025"},
      {"model = 0.0", "0"},
      {"model = 123.456", "123.456"},
      {"model = nan", "NaN"},
      {"model = -inf", "-inf"},
      {"model = true", "true"},
      {"model = 1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"model = 'C:\\new'", "C:\\new"},
  };
  for (const auto& [line, text] : cases) {
    const auto entries = walk(line + "\n");
    ASSERT_TRUE(entries.has_value()) << line;
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().value, text) << line;
  }
}

// Only the first refusal is reported, with the file path in front. Section names and the provider
// value are case-sensitive. Arrays and nested tables are not single values, provider is accepted
// only at the top level, and max-cost is refused under kestrin.
TEST(ConfigWalk, FirstRefusalInFileOrder) {
  const std::string path = "/cfg/config.toml: ";
  const std::pair<std::string, std::string> cases[] = {
      {"model = [\"a\"]\n", path + "`model` needs a single value"},
      {"[openrouter]\nmodel = \"m\"\n[openrouter.extra]\nx = 1\n", path + "`openrouter.extra` needs a single value"},
      {"[defaults]\nmodel = \"m\"\n", path + "unknown key `defaults`" + kUnknownTail},
      {"[Kestrin]\nmodel = \"m\"\n", path + "unknown key `Kestrin`" + kUnknownTail},
      {"\"\" = { a = 1 }\n", path + "unknown key ``" + kUnknownTail},
      {"provider = \"Kestrin\"\n",
       path + "invalid value 'Kestrin' for `provider`: the providers are openrouter, kestrin"},
      {"[openrouter]\nprovider = \"kestrin\"\n", path + "unknown key `openrouter.provider`" + kUnknownTail},
      {"kestrin = { max-cost = 1 }\n",
       path + "invalid value '1' for `kestrin.max-cost`: Kestrin reports no cost; use kestrin.max-tokens"},
      {"max-cost = 1e-10\n", path + "invalid value '0.0000000001' for `max-cost`: more than 9 decimals"},
      {"model = \"\"\n", path + "invalid value '' for `model`: one of the values isn't valid for an argument"},
      // The walk follows the file, not the parser's key order.
      {"zz = 1\n[aa]\n", path + "unknown key `zz`" + kUnknownTail},
      {"[kestrin]\nz = 1\n[openrouter]\na = 1\n", path + "unknown key `kestrin.z`" + kUnknownTail},
      {"openrouter = 5\n", path + "unknown key `openrouter`" + kUnknownTail},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(refusal(text), message) << text;
  // A valid file gives "": a quoted max-cost under openrouter passes, and the same key may appear
  // in several scopes.
  EXPECT_EQ(refusal("max-cost = 1\n[openrouter]\nmax-cost = \"2\"\n"), "");
}

// base-url accepts only absolute http or https URLs with a well-formed host and port. A space is
// allowed in the path but not in the host. A refusal names the scoped key, such as
// kestrin.base-url, together with the reason text.
TEST(CheckSetting, BaseUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/api", ""},
      {"HTTP://EXAMPLE.com:8080", ""},
      {"https://münchen.de", ""},
      {"https://[::1]:8443/v1", ""},
      {"http://127.0.0.1/x y", ""},
      {"example.com", "relative URL without a base"},
      {"/api", "relative URL without a base"},
      {"ftp://example.com", "not an http or https URL"},
      {"mailto:someone@example.com", "not an http or https URL"},
      {"https://", "empty host"},
      {"https://example.com:99999", "invalid port number"},
      {"https://exa mple.com", "invalid domain character"},
      {"https://a%zz.com", "invalid domain character"},
      {"https://[::g]", "invalid IPv6 address"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
  };
  for (const auto& [url, message] : cases) {
    const auto checked = check_setting({"base-url", SettingScope::Kestrin}, url);
    if (message.empty()) {
      EXPECT_TRUE(checked.has_value()) << url << ": " << setting_error_text(checked.error());
    } else {
      ASSERT_FALSE(checked.has_value()) << url;
      EXPECT_EQ(checked.error(), (SettingError{SettingError::InvalidValue{"kestrin.base-url", url, message}})) << url;
    }
  }
}

// Keys other than base-url are checked by the command-line option parsers. "250k" passes for
// max-tokens, while concurrency refuses 0. A key outside the known set is reported as UnknownKey
// under its dotted name.
TEST(CheckSetting, OtherKeysUseTheOptionParsers) {
  EXPECT_TRUE(check_setting({"max-cost", SettingScope::OpenRouter}, "0.25").has_value());
  EXPECT_TRUE(check_setting({"max-tokens", SettingScope::Kestrin}, "250k").has_value());
  EXPECT_TRUE(check_setting({"provider", SettingScope::TopLevel}, "kestrin").has_value());
  const auto zero = check_setting({"concurrency", SettingScope::TopLevel}, "0");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(setting_error_text(zero.error()),
            "invalid value '0' for `concurrency`: number would be zero for non-zero type");
  EXPECT_EQ(check_setting({"colour", SettingScope::Kestrin}, "red").error(),
            (SettingError{SettingError::UnknownKey{"kestrin.colour"}}));
}

// A section prefix is split off only when it exactly matches a section name; anything else stays
// whole as a top-level key. "openrouter." gives an empty key in the OpenRouter scope. A key can
// parse and still be unknown, as provider is inside a section.
TEST(SettingKeys, ParseAndKnow) {
  const std::tuple<std::string, SettingKey, bool> cases[] = {
      {"model", {"model", SettingScope::TopLevel}, true},
      {"kestrin.model", {"model", SettingScope::Kestrin}, true},
      {"openrouter.provider", {"provider", SettingScope::OpenRouter}, false},
      {"foo.model", {"foo.model", SettingScope::TopLevel}, false},
      {"openrouter.", {"", SettingScope::OpenRouter}, false},
      {"openrouter.kestrin.model", {"kestrin.model", SettingScope::OpenRouter}, false},
      {"Kestrin.model", {"Kestrin.model", SettingScope::TopLevel}, false},
  };
  for (const auto& [text, key, known] : cases) {
    EXPECT_EQ(parse_setting_key(text), key) << text;
    EXPECT_EQ(is_known_key(key), known) << text;
  }
}

// Only the first top-level provider entry counts, and only the exact text "kestrin" selects
// Kestrin. A provider inside a section is ignored, and no entry at all means OpenRouter.
TEST(ActiveProvider, OnlyTheFirstTopLevelProviderExactlyKestrin) {
  using E = std::vector<SettingEntry>;
  EXPECT_EQ(active_provider(E{}), Provider::OpenRouter);
  EXPECT_EQ(active_provider(E{{"provider", "kestrin", SettingScope::TopLevel}}), Provider::Kestrin);
  EXPECT_EQ(active_provider(E{{"provider", "Kestrin", SettingScope::TopLevel}}), Provider::OpenRouter);
  EXPECT_EQ(active_provider(E{{"provider", "openrouter", SettingScope::TopLevel},
                              {"provider", "kestrin", SettingScope::TopLevel}}),
            Provider::OpenRouter);
  EXPECT_EQ(active_provider(E{{"provider", "kestrin", SettingScope::Kestrin}}), Provider::OpenRouter);
}

// With no entries, every known key resolves to its default, and the kestrin prefix selects
// Kestrin's own base-url default.
TEST(EffectiveSetting, SectionThenTopLevelThenDefault) {
  const std::vector<SettingEntry> none;
  for (const std::string key : {"base-url", "concurrency", "max-cost", "max-time", "max-tokens", "model",
                                "provider", "request-timeout"}) {
    const auto found = effective_setting(none, key);
    ASSERT_TRUE(found.has_value()) << key;
    EXPECT_EQ(found->source, SettingSource::Default) << key;
  }
  EXPECT_EQ(effective_setting(none, "model")->value, "zenth-latest");
  EXPECT_EQ(effective_setting(none, "request-timeout")->value, "10s");
  EXPECT_EQ(effective_setting(none, "provider")->value, "openrouter");
  EXPECT_EQ(effective_setting(none, "base-url")->value, "https://openrouter.ai/api");
  EXPECT_EQ(effective_setting(none, "kestrin.base-url")->value, "https://api.kestrin.dev");

  const std::vector<SettingEntry> entries = {
      {"model", "top", SettingScope::TopLevel},
      {"model", "or", SettingScope::OpenRouter},
      {"concurrency", "7", SettingScope::TopLevel},
  };
  // An unprefixed key reads the active provider's section first, which is OpenRouter here, so "or"
  // beats "top". kestrin.model has no kestrin entry and falls back to the top level.
  EXPECT_EQ(*effective_setting(entries, "model"), (EffectiveSetting{"or", SettingSource::OpenRouter}));
  EXPECT_EQ(*effective_setting(entries, "kestrin.model"), (EffectiveSetting{"top", SettingSource::TopLevel}));
  EXPECT_EQ(*effective_setting(entries, "kestrin.concurrency"), (EffectiveSetting{"7", SettingSource::TopLevel}));

  // Adding a top-level provider = "kestrin" moves unprefixed lookups to the kestrin section, and
  // base-url then gets Kestrin's default.
  std::vector<SettingEntry> kestrin = entries;
  kestrin.push_back({"provider", "kestrin", SettingScope::TopLevel});
  kestrin.push_back({"model", "ks", SettingScope::Kestrin});
  EXPECT_EQ(*effective_setting(kestrin, "model"), (EffectiveSetting{"ks", SettingSource::Kestrin}));
  EXPECT_EQ(*effective_setting(kestrin, "base-url"), (EffectiveSetting{"https://api.kestrin.dev"}));

  // Unknown keys get the same message the walk gives, including the key list.
  for (const std::string key : {"Model", "openrouter.provider", "foo.model"}) {
    const auto unknown = effective_setting(entries, key);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(setting_error_text(unknown.error()), "unknown key `" + key + "`" + kUnknownTail);
  }
}

// Only keys backed by a command-line option have a default here. provider and base-url get theirs
// only through effective_setting.
TEST(DefaultSettingValue, OnlyForTheOptions) {
  EXPECT_EQ(default_setting_value("max-time"), "none");
  EXPECT_EQ(default_setting_value("concurrency"), "100");
  EXPECT_EQ(default_setting_value("provider"), std::nullopt);
  EXPECT_EQ(default_setting_value("base-url"), std::nullopt);
}

// The order is int64 first, then double, then string. A number that would not survive the round
// trip stays text: 2^63 overflows int64, 1e400 and 1e-400 leave double's range, and the long
// fractions lose digits. TOML-only spellings such as 1_000, 0x10 and true, as well as leading
// spaces, also stay strings.
TEST(TomlValueFromText, IntegerThenFloatThenString) {
  const std::pair<std::string, TomlValue> cases[] = {
      {"8", int64_t{8}},
      {"+8", int64_t{8}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"1.10", 1.1},
      {"0.1", 0.1},
      {"100.000", 100.0},
      {"15e-1", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-1E-2", -0.01},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      // Read back as a double these would be other numbers.
      {"9223372036854775808", std::string("9223372036854775808")},
      {"-18446744073709551615", std::string("-18446744073709551615")},
      {"18446744073.709551615", std::string("18446744073.709551615")},
      {"0.10000000000000000001", std::string("0.10000000000000000001")},
      {"1e400", std::string("1e400")},
      {"1e-400", std::string("1e-400")},
      {"true", std::string("true")},
      {"10s", std::string("10s")},
      {"1_000", std::string("1_000")},
      {"0x10", std::string("0x10")},
      {"", std::string("")},
      {" 1", std::string(" 1")},
      {"1e", std::string("1e")},
      {".", std::string(".")},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(toml_value_from_text(text), value) << text;
  // NaN is checked apart from the table because it never compares equal, even to itself.
  const TomlValue nan = toml_value_from_text("NaN");
  ASSERT_TRUE(std::holds_alternative<double>(nan));
  EXPECT_TRUE(std::isnan(std::get<double>(nan)));
}

// Non-UTF-8 bytes in a path are shown as U+FFFD. Only the InFile and Io variants carry a path
// prefix. IoError texts end with the errno number.
TEST(ConfigErrorText, EachVariant) {
  const std::pair<ConfigError, std::string> cases[] = {
      {{ConfigError::NoConfigDir{}}, "cannot find the user config directory: could not locate home directory"},
      {{ConfigError::Io{"/a/b\xff.toml", IoError::from_errno(13)}}, "/a/b\uFFFD.toml: Permission denied (os error 13)"},
      {{ConfigError::InFile{"/c.toml", {SettingError::NotASection{"kestrin"}}}},
       "/c.toml: `kestrin` must be a section of settings"},
      {{ConfigError::Setting{{SettingError::NotSingleValue{"model"}}}}, "`model` needs a single value"},
      {{ConfigError::Output{IoError::from_errno(28)}}, "cannot write output: No space left on device (os error 28)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(config_error_text(error), text);
}

// --- editing and saving ----------------------------------------------------

TEST(SetSettingValue, WritesTypedValuesInTheNamedScope) {
  // Edits keep comments and blank lines. Replacing a value leaves its trailing comment in place.
  // New top-level keys go after the last top-level statement, new section keys go after that
  // section's statements, and a missing section is appended after a blank line. Values are typed
  // by toml_value_from_text, so "1.10" becomes 1.1 and "8" becomes an integer. "true" and "250k"
  // are written as strings.
  ConfigDocument document = document_of(
      "# my settings\n"
      "model = \"top\" # everyone\n"
      "\n"
      "[openrouter]\n"
      "model = \"or\"\n");
  ASSERT_TRUE(set_setting_value(document, {"model", SettingScope::TopLevel}, "1.10").has_value());
  ASSERT_TRUE(set_setting_value(document, {"concurrency", SettingScope::TopLevel}, "8").has_value());
  ASSERT_TRUE(set_setting_value(document, {"max-tokens", SettingScope::OpenRouter}, "250k").has_value());
  ASSERT_TRUE(set_setting_value(document, {"model", SettingScope::Kestrin}, "true").has_value());
  EXPECT_EQ(document.document.text(),
            "# my settings\n"
            "model = 1.1 # everyone\n"
            "concurrency = 8\n"
            "\n"
            "[openrouter]\n"
            "model = \"or\"\n"
            "max-tokens = \"250k\"\n"
            "\n"
            "[kestrin]\n"
            "model = \"true\"\n");
  const auto entries = config_walk(document);
  ASSERT_TRUE(entries.has_value());
  // OpenRouter is active because no provider is set, so unprefixed model reads "or".
  EXPECT_EQ(effective_setting(*entries, "model")->value, "or");
  EXPECT_EQ(effective_setting(*entries, "kestrin.model")->value, "true");
}

// A value where a section must be refuses the edit, leaves the text unchanged and reports no path.
TEST(SetSettingValue, RefusesASectionNameHoldingAValue) {
  ConfigDocument document = document_of("openrouter = \"x\"\n");
  const auto result = set_setting_value(document, {"model", SettingScope::OpenRouter}, "m");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(config_error_text(result.error()), "`openrouter` must be a section of settings");
  EXPECT_EQ(document.document.text(), "openrouter = \"x\"\n");
}

// Each case starts from the same text. Removing a section drops its header, its keys and the blank
// line before it, and removing a dotted key drops its whole line. Keys that are absent return
// false and leave the text byte for byte.
TEST(UnsetSettingValue, RemovesKeysAndEmptiedSections) {
  const std::string text =
      "model = \"top\"\n"
      "kestrin.concurrency = 3\n"
      "\n"
      "[openrouter]\n"
      "model = \"or\"\n"
      "concurrency = 4\n";
  struct Case {
    SettingKey key;
    bool removed;
    std::string after;
  };
  const Case cases[] = {
      {{"model", SettingScope::TopLevel}, true,
       "kestrin.concurrency = 3\n\n[openrouter]\nmodel = \"or\"\nconcurrency = 4\n"},
      {{"openrouter", SettingScope::TopLevel}, true, "model = \"top\"\nkestrin.concurrency = 3\n"},
      {{"concurrency", SettingScope::Kestrin}, true, "model = \"top\"\n\n[openrouter]\nmodel = \"or\"\nconcurrency = 4\n"},
      {{"model", SettingScope::OpenRouter}, true,
       "model = \"top\"\nkestrin.concurrency = 3\n\n[openrouter]\nconcurrency = 4\n"},
      {{"max-time", SettingScope::OpenRouter}, false, text},
      {{"model", SettingScope::Kestrin}, false, text},
  };
  for (const Case& c : cases) {
    ConfigDocument document = document_of(text);
    EXPECT_EQ(unset_setting_value(document, c.key), c.removed) << display_key(c.key);
    EXPECT_EQ(document.document.text(), c.after) << display_key(c.key);
  }

  // Removing the last key of a header section removes the header and the blank line that led to
  // it.
  ConfigDocument only = document_of("model = \"a\"\n\n[kestrin]\nmodel = \"k\"\n");
  EXPECT_EQ(unset_setting_value(only, {"model", SettingScope::Kestrin}), true);
  EXPECT_EQ(only.document.text(), "model = \"a\"\n");

  ConfigDocument inline_section = document_of("kestrin = { model = \"k\" }\nmodel = \"a\"\n");
  EXPECT_EQ(unset_setting_value(inline_section, {"model", SettingScope::Kestrin}), true);
  EXPECT_EQ(inline_section.document.text(), "model = \"a\"\n");

  // kestrin holds a number rather than a table, so there is no kestrin.kestrin to remove.
  ConfigDocument not_a_section = document_of("kestrin = 1\n");
  EXPECT_EQ(unset_setting_value(not_a_section, {"kestrin", SettingScope::Kestrin}), false);
}

// The save must create missing parent directories. Under umask 002 a 0777 directory request
// becomes 0775, and a 0666 file request becomes 0664.
TEST(SaveConfigDocument, CreatesDirectoriesAndWritesTheText) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/config.toml";
  auto document = load_config_document(path);
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(set_setting_value(*document, {"model", SettingScope::Kestrin}, "m").has_value());
  // New directories and the new file get every permission the mask leaves.
  const mode_t mask = ::umask(002);
  const bool saved = save_config_document(*document).has_value();
  ::umask(mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(path), "[kestrin]\nmodel = \"m\"\n");
  const auto mode_of = [](const std::string& name) {
    struct stat status{};
    EXPECT_EQ(::stat(name.c_str(), &status), 0) << name;
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(dir.path() + "/a"), 0775u);
  EXPECT_EQ(mode_of(dir.path() + "/a/b"), 0775u);
  EXPECT_EQ(mode_of(path), 0664u);

  // Read as missing, the document is not saved over the file now there.
  ASSERT_EQ(unset_setting_value(*document, {"model", SettingScope::Kestrin}), true);
  // The document still carries missing from its first load, so the save expects to create the file
  // and fails with EEXIST.
  const auto again = save_config_document(*document);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(config_error_text(again.error()), path + ": File exists (os error 17)");
  EXPECT_EQ(read_file(path), "[kestrin]\nmodel = \"m\"\n");

  // Read from the file, it truncates what is there.
  document = load_config_document(path);
  ASSERT_TRUE(document.has_value());
  ASSERT_EQ(unset_setting_value(*document, {"model", SettingScope::Kestrin}), true);
  ASSERT_TRUE(save_config_document(*document).has_value());
  EXPECT_EQ(read_file(path), "");
}

// Here a plain file stands where a parent directory should be. The error names the config file
// path rather than the directory that could not be made.
TEST(SaveConfigDocument, ReportsTheFilePathOnFailure) {
  TempDir dir;
  const std::string blocker = dir.write("file", "x");
  ConfigDocument document = document_of("", blocker + "/sub/config.toml");
  const auto saved = save_config_document(document);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(config_error_text(saved.error()), blocker + "/sub/config.toml: File exists (os error 17)");
}

// load_settings follows TOLVANE_CONFIG, so the provider and the kestrin section both come from the
// temporary file.
TEST(LoadSettings, ReadsTheFileTheEnvironmentNames) {
  TempDir dir;
  const std::string path = dir.write("config.toml", "provider = \"kestrin\"\n[kestrin]\nmodel = \"k\"\n");
  ScopedEnv env({{"TOLVANE_CONFIG", path}});
  const auto entries = load_settings();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(active_provider(*entries), Provider::Kestrin);
  EXPECT_EQ(*effective_setting(*entries, "model"), (EffectiveSetting{"k", SettingSource::Kestrin}));
}

}  // namespace
