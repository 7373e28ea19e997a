/*
 * Finds, reads, checks and edits the settings file. load_settings runs config_path,
 * load_config_document and config_walk in turn. Each TOML item becomes a SettingEntry only after
 * setting_entry_from_item and check_setting accept it, and the first refusal ends the walk.
 * effective_setting resolves a key from those entries: the provider's section, then the top level,
 * then a built-in default. Edits go through set_setting_value or unset_setting_value on a
 * ConfigDocument, and save_config_document writes it back. Values typed by the user become TOML
 * integers, floats or strings chosen so the file reads back what was typed.
 */
#include "config/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

#include "cli/command_tree.h"
#include "cli/settings_options.h"
#include "config/file_replace.h"
#include "decimal.h"
#include "json/reader.h"
#include "runtime/curl_library.h"
#include "unicode.h"

namespace {

// The two provider sections, in the order that messages list them and that section names are
// matched.
constexpr SettingScope kSections[] = {SettingScope::OpenRouter, SettingScope::Kestrin};

// TopLevel falls to OpenRouter here; every caller rules the top level out first.
Provider provider_of(SettingScope section) {
  return section == SettingScope::Kestrin ? Provider::Kestrin : Provider::OpenRouter;
}

SettingScope scope_of(Provider provider) {
  return provider == Provider::Kestrin ? SettingScope::Kestrin : SettingScope::OpenRouter;
}

// Relies on SettingSource sharing SettingScope's numbers 0 to 2; Default is never produced by this
// cast.
SettingSource source_of(SettingScope scope) { return static_cast<SettingSource>(scope); }

// The keys of the file, in byte order; built once, looked up often.
const std::vector<std::string>& setting_keys() {
  // A function-local static, so config_keys runs once, on first use.
  static const std::vector<std::string> keys = config_keys();
  return keys;
}

// An empty base gives the name alone, and a base that already ends in '/' gets no second slash:
// ("/home/u/.config/", "tolvane") gives "/home/u/.config/tolvane".
std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.ends_with('/')) return fmt::format("{}{}", base, name);
  return fmt::format("{}/{}", base, name);
}

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so HOME="" falls through to the password database.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_directory() {
  if (auto home = non_empty_env("HOME")) return home;
  // One lookup with the buffer size the system names.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit; 512 bytes is used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 512);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// --- base-url ---------------------------------------------------------------

std::string_view url_scheme(std::string_view text) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text[0])) return {};
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// ASCII letters only; bytes above 0x7F pass through unchanged, so UTF-8 text is kept.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// One part of a dotted IPv4 address in decimal, octal (leading 0) or hex (0x).
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal, because both prefixes need two characters. "0x" with nothing after
  // it is zero. "010" reads as octal 8 and "0x1F" as 31.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  // A digit the base does not allow stops from_chars early, so the part is no number: "08" fails
  // as octal and "-1" fails too.
  if (end != part.data() + part.size()) return std::nullopt;
  // An overflowing part counts as the largest value, so it fails every limit below instead of
  // reading as a name.
  if (error == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// Splits at every dot and keeps empty labels ("a..b" gives "a", "", "b"). Only one empty label at
// the end is dropped, from a final dot. The result always holds at least one label, which
// bad_ipv4_host relies on when it takes back().
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  return labels;
}

// A host whose last label is a number must be a whole IPv4 address, as in
// browsers: 1.2.3.256 is a bad address, not a name.
bool bad_ipv4_host(std::string_view host) {
  const std::vector<std::string_view> labels = host_labels(host);
  const std::string_view last = labels.back();
  const bool digits = !last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
  // The last label counts as a number when it is all digits, or when ipv4_number reads it
  // ("0x1F"). "09" is all digits, so it goes on and fails below as bad octal.
  if (!digits && !ipv4_number(last)) return false;
  if (labels.size() > 4) return true;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto number = ipv4_number(labels[i]);
    if (!number) return true;
    const uint64_t limit = i + 1 < labels.size() ? 255 : (uint64_t{1} << (8 * (5 - labels.size()))) - 1;
    if (*number > limit) return true;
  }
  return false;
}

bool has_forbidden_domain_character(std::string_view host) {
  return std::ranges::any_of(host, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, space and DEL are refused, as are the listed ASCII signs, including '%'.
    // Bytes above 0x7F pass, so UTF-8 names reach libcurl's IDN handling.
    return byte <= 0x20 || byte == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
  });
}

// The codes this file reports in its own words get fixed phrases. Any other code falls back to
// libcurl's text.
std::string curl_url_message(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME: return "relative URL without a base";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    case CURLUE_LACKS_IDN: return "invalid international domain name";
    default: {
      // libcurl's own description, as a phrase of ours.
      std::string text = curl_url_strerror(code);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
      if (text.ends_with('.')) text.pop_back();
      return text;
    }
  }
}

// Why the text is not an absolute http or https URL: nullopt when it is one,
// an unexpected reason when libcurl, which judges the rest, is missing or cannot
// make a URL handle.
std::expected<std::optional<std::string>, std::string> base_url_problem(const std::string& text) {
  const std::string scheme = lower(url_scheme(text));
  if (scheme.empty()) return "relative URL without a base";
  constexpr std::string_view kNotHttp = "not an http or https URL";
  // Schemes without an authority of their own parse as opaque paths.
  constexpr std::string_view kWithHost[] = {"http", "https", "ftp", "ws", "wss", "file"};
  if (std::ranges::find(kWithHost, scheme) == std::end(kWithHost)) return std::string(kNotHttp);

  // When libcurl cannot be used, the problem is unexpected, and check_setting turns it into
  // Unchecked instead of calling the value invalid.
  if (const char* missing = curl_library_problem()) return std::unexpected(std::string(missing));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // A handle libcurl cannot make says nothing about the value.
  if (!url) return std::unexpected(std::string(kNoUrlHandle));
  const CURLUcode set =
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (set != CURLUE_OK) return curl_url_message(set);
  char* host = nullptr;
  // When no host can be had, the host checks are skipped and only the scheme test below remains.
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    const std::string name(host);
    // The string came from libcurl and goes back to curl_free; it is copied before that.
    curl_free(host);
    // Bracketed IPv6 hosts are left to libcurl's own parsing.
    if (!name.starts_with('[')) {
      if (has_forbidden_domain_character(name)) return curl_url_message(CURLUE_BAD_HOSTNAME);
      if (bad_ipv4_host(name)) return "invalid IPv4 address";
    }
  }
  if (scheme != "http" && scheme != "https") return std::string(kNotHttp);
  return std::nullopt;
}

// --- item texts -------------------------------------------------------------


template <typename T>
std::string streamed(const T& value) {
  // Uses the TOML library's stream output for dates and times.
  std::ostringstream out;
  out << value;
  return out.str();
}

// Each scalar type gets its text. Arrays and tables fall to the default, and
// setting_entry_from_item reports that as NotSingleValue. Floats take shortest_decimal's digits,
// so the text matches what reads_back_as compares against.
std::optional<std::string> item_text(const toml::node& item) {
  switch (item.type()) {
    case toml::node_type::string: return *item.value<std::string>();
    case toml::node_type::integer: return fmt::format("{}", *item.value<int64_t>());
    case toml::node_type::floating_point: return shortest_decimal(*item.value<double>());
    case toml::node_type::boolean: return *item.value<bool>() ? "true" : "false";
    case toml::node_type::date: return streamed(*item.value<toml::date>());
    case toml::node_type::time: return streamed(*item.value<toml::time>());
    case toml::node_type::date_time: return streamed(*item.value<toml::date_time>());
    default: return std::nullopt;
  }
}

// --- numbers typed by the user ----------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A sign and decimal digits: a TOML integer, or beyond 64 bits the text
// itself, since a float would read back as another number.
std::optional<TomlValue> integer_value(std::string_view text) {
  // "+42" gives 42. "-9223372036854775808" gives the lowest int64, because a negative magnitude
  // may be one past the int64 maximum. "9223372036854775808", or anything from_chars cannot hold,
  // gives the text as a string. "", "-" and "1.5" give nullopt, so the caller tries a float next.
  const std::string_view typed = text;
  const bool negative = text.starts_with('-');
  if (text.starts_with('+') || negative) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  const uint64_t limit = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  if (error != std::errc{} || magnitude > limit) return std::string(typed);
  // The unsigned subtraction wraps, and the conversion to int64_t is modular, so a magnitude of
  // 2^63 becomes the lowest int64.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The word must already be lowercase; only the text is lowered.
bool equals_ignoring_case(std::string_view text, std::string_view word) { return lower(text) == word; }

// The usual float grammar: an optional sign, then inf, infinity or nan in any
// case, or digits with an optional point and exponent (1e3, .5 and 5. too).
std::optional<double> float_from_text(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // The sign is dropped for nan: "-nan" gives a plain quiet NaN.
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  size_t mantissa_digits = 0;
  // The power of ten of the first significant digit, to tell an overflow from
  // an underflow.
  int64_t magnitude = 0;
  bool significant = false;
  int64_t integer_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0') significant = true;
    if (significant) ++integer_digits;
    ++i;
    ++mantissa_digits;
  }
  int64_t leading_zeros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!significant && text[i] == '0') ++leading_zeros;
      if (text[i] != '0') significant = true;
      ++i;
      ++mantissa_digits;
    }
  }
  // At least one mantissa digit is needed, so ".", "+" and "e5" are refused.
  if (mantissa_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    // An exponent mark with no digits after it, as in "1e" or "1e+", is refused. "1ex" fails the
    // end check below.
    if (i == text.size()) return std::nullopt;
    while (i < text.size() && is_digit(text[i])) {
      // Capped at a million, far beyond any double, so a long run of exponent digits cannot
      // overflow int64.
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000);
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // For "1e400" this is 1+400 and for "0.001e-400" it is -2-400. Only its sign is used, below.
  magnitude = (integer_digits > 0 ? integer_digits : -leading_zeros) + exponent;

  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow or underflow, so the sign of magnitude
    // decides: "1e400" becomes infinity and "1e-400" becomes 0.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  // The sign was stripped before from_chars, which refuses '+', so it is applied here. "-1e-400"
  // gives -0.0.
  return sign * value;
}

// A decimal number as its significant digits and the place of the point in
// front of them: 12.50 and 1.25e1 are both 0.125 times 10^2. Zero has no
// digits and no sign.
struct DecimalDigits {
  bool negative = false;
  // No leading or trailing zeros, so the defaulted == matches equal numbers however they were
  // written.
  std::string digits;
  // The value is 0.digits times ten to this power.
  int64_t point = 0;
  bool operator==(const DecimalDigits&) const = default;
};

// The digits of a number in the float grammar; none for the words inf,
// infinity and nan.
std::optional<DecimalDigits> decimal_digits(std::string_view text) {
  DecimalDigits number;
  if (text.starts_with('+') || text.starts_with('-')) {
    number.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int64_t exponent = 0;
  // The exponent is split off first. Its digits are not checked here, so callers pass only text
  // that float_from_text has accepted.
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view written = text.substr(e + 1);
    text = text.substr(0, e);
    const bool exponent_negative = written.starts_with('-');
    if (written.starts_with('+') || exponent_negative) written.remove_prefix(1);
    // Far beyond any double; the grammar has already bounded it the same way.
    for (char c : written) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  int64_t integer_digits = 0;
  bool fraction = false;
  for (char c : text) {
    if (c == '.') {
      fraction = true;
    } else if (!is_digit(c)) {
      // The words inf, infinity and nan hold letters other than e, so they end here with no
      // digits.
      return std::nullopt;
    } else {
      number.digits += c;
      if (!fraction) ++integer_digits;
    }
  }
  const size_t first = number.digits.find_first_not_of('0');
  // All zeros gives the default: no digits, point 0 and no sign, so "-0.0" equals "0".
  if (first == std::string::npos) return DecimalDigits{};
  // Trailing zeros are trimmed before leading ones, so the index in first still points at the
  // first nonzero digit.
  number.digits.erase(number.digits.find_last_not_of('0') + 1);
  number.digits.erase(0, first);
  // "0.05e3" has digits "005", 1 integer digit and first at 2. That gives "5" with point 1-2+3 =
  // 2, which is 0.5 times 10^2, or 50.
  number.point = integer_digits - static_cast<int64_t>(first) + exponent;
  return number;
}

// A float keeps the number typed when its shortest digits are that number:
// 1.10, 1e3 and .5 do; 18446744073.709551615 and 1e400 do not. The words
// inf and nan are what they say.
bool reads_back_as(std::string_view text, double value) {
  const std::optional<DecimalDigits> typed = decimal_digits(text);
  // A non-finite value matches only the words: "inf" does, but "1e400", which overflows to
  // infinity, has digits and does not.
  if (!std::isfinite(value)) return !typed;
  return typed && typed == decimal_digits(shortest_decimal(value));
}

// --- writing ----------------------------------------------------------------

std::expected<void, IoError> create_directories(const std::string& directory) {
  // An empty directory, from a path with no slash, needs nothing created.
  if (directory.empty()) return {};
  // Starts at index 1, so a leading '/' is not tried as an empty directory. Each prefix up to a
  // slash is made in turn, then the whole: "/a/b" makes "/a", then "/a/b". The 0777 mode is
  // narrowed by the umask.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string part = directory.substr(0, slash);
    if (mkdir(part.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
      // Something is there: a directory will do, a status that cannot be had
      // is its own error.
      struct stat status{};
      if (stat(part.c_str(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
      // A non-directory in the way is reported as EEXIST.
      if (!S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_errno(EEXIST));
    }
    if (slash == std::string::npos) return {};
  }
}

// A settings file is a few lines; a path that reads on and on is refused
// past this size.
constexpr size_t kMaxSettingsSize = size_t{4} << 20;

// The whole text, or nothing for a missing file.
std::expected<std::optional<std::string>, IoError> read_file_text(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any child the program starts.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(IoError::from_errno(errno));
  }
  auto text = read_within(fd, kMaxSettingsSize);
  // Closed before the result is examined, so the descriptor is released on success and on failure.
  close(fd);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

}  // namespace

std::string display_path(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t start = pos;
    // Valid sequences are copied as they are. Each sequence next_utf8_char rejects becomes U+FFFD,
    // whose UTF-8 is the three bytes appended below.
    if (next_utf8_char(path, pos)) {
      out.append(path.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::optional<std::string_view> setting_scope_text(SettingScope scope) {
  if (scope == SettingScope::TopLevel) return std::nullopt;
  return provider_key_word(provider_of(scope));
}

std::optional<std::string> section_name(SettingScope scope) {
  if (auto text = setting_scope_text(scope)) return std::string(*text);
  return std::nullopt;
}

std::string display_key(const SettingKey& key) {
  if (auto section = setting_scope_text(key.scope)) return fmt::format("{}.{}", *section, key.key);
  return key.key;
}

std::string setting_error_text(const SettingError& error) {
  if (const auto* unknown = std::get_if<SettingError::UnknownKey>(&error.value)) {
    std::vector<std::string> forms;
    // Builds the section forms from kSections, so the message lists every section in that order.
    for (SettingScope section : kSections) forms.push_back(fmt::format("{}.<key>", *setting_scope_text(section)));
    return fmt::format("unknown key `{}`; the keys are {}, and all but {} also as {}", unknown->key,
                       config_keys_text(), "provider", fmt::join(forms, " or "));
  }
  if (const auto* single = std::get_if<SettingError::NotSingleValue>(&error.value)) {
    return fmt::format("`{}` needs a single value", single->key);
  }
  if (const auto* section = std::get_if<SettingError::NotASection>(&error.value)) {
    return fmt::format("`{}` must be a section of settings", section->section);
  }
  if (const auto* unchecked = std::get_if<SettingError::Unchecked>(&error.value)) {
    return fmt::format("cannot check '{}' for `{}`: {}", unchecked->value, unchecked->key, unchecked->reason);
  }
  // The four get_if tests leave InvalidValue as the only alternative left, so std::get cannot
  // throw.
  const auto& invalid = std::get<SettingError::InvalidValue>(error.value);
  return fmt::format("invalid value '{}' for `{}`: {}", invalid.value, invalid.key, invalid.message);
}

std::string config_error_text(const ConfigError& error) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, ConfigError::NoConfigDir>) {
          // Io, Parse and InFile below name the file through display_path; Setting has no path,
          // and the last branch is Output.
          return fmt::format("cannot find the user config directory: {}", "could not locate home directory");
        } else if constexpr (std::is_same_v<T, ConfigError::Io>) {
          return fmt::format("{}: {}", display_path(variant.path), io_error_text(variant.error));
        } else if constexpr (std::is_same_v<T, ConfigError::Parse>) {
          return fmt::format("{}: {}", display_path(variant.path), toml_parse_error_text(variant.error));
        } else if constexpr (std::is_same_v<T, ConfigError::InFile>) {
          return fmt::format("{}: {}", display_path(variant.path), setting_error_text(variant.error));
        } else if constexpr (std::is_same_v<T, ConfigError::Setting>) {
          return setting_error_text(variant.error);
        } else {
          return output_error_text(variant.error);
        }
      },
      error.value);
}

std::expected<std::string, ConfigError> config_path() {
  // A non-empty TOLVANE_CONFIG is used exactly as given, relative or not.
  if (auto path = non_empty_env("TOLVANE_CONFIG")) return *path;
  // The home directory is needed first, even when XDG_CONFIG_HOME would do.
  const std::optional<std::string> home = home_directory();
  if (!home) return std::unexpected(ConfigError{ConfigError::NoConfigDir{}});
  std::optional<std::string> base = non_empty_env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. With HOME=/home/u this gives
  // "/home/u/.config/tolvane/config.toml", and with XDG_CONFIG_HOME=/x it gives
  // "/x/tolvane/config.toml".
  if (!base || !base->starts_with('/')) base = join_path(*home, ".config/");
  return join_path(join_path(*base, "tolvane"), "config.toml");
}

std::expected<ConfigDocument, ConfigError> load_config_document(std::string_view path) {
  const std::string owned(path);
  auto read = read_file_text(owned);
  if (!read) return std::unexpected(ConfigError{ConfigError::Io{owned, read.error()}});
  // The missing flag travels with the document, and save_config_document passes it on to
  // replace_file.
  const bool missing = !read->has_value();
  std::string text = std::move(*read).value_or(std::string());
  // UTF-8 is checked before parsing, so bad bytes are reported as an Io error on the path and
  // parse errors concern TOML only.
  if (!json::valid_utf8(text)) return std::unexpected(ConfigError{ConfigError::Io{owned, IoError::invalid_utf8()}});
  auto document = TomlDocument::parse(std::move(text));
  if (!document) return std::unexpected(ConfigError{ConfigError::Parse{owned, document.error()}});
  return ConfigDocument{owned, std::move(*document), missing};
}

std::expected<std::vector<SettingEntry>, ConfigError> config_walk(const ConfigDocument& document) {
  std::vector<SettingEntry> entries;
  auto add = [&](SettingScope scope, const toml::key& key, const toml::node& item) -> std::optional<SettingError> {
    auto entry = setting_entry_from_item(scope, key.str(), item);
    if (!entry) return entry.error();
    entries.push_back(std::move(*entry));
    return std::nullopt;
  };
  auto refused = [&](SettingError error) {
    return std::unexpected(ConfigError{ConfigError::InFile{document.path, std::move(error)}});
  };
  for (const auto& [key, item] : ordered_items(document.document.root())) {
    // A table at the root must be one of the two sections; any other table is refused as an
    // unknown key under its own name.
    if (const toml::table* table = item->as_table()) {
      const auto section = std::ranges::find_if(
          kSections, [&](SettingScope scope) { return key->str() == *setting_scope_text(scope); });
      if (section == std::end(kSections)) return refused({SettingError::UnknownKey{std::string(key->str())}});
      for (const auto& [inner_key, inner_item] : ordered_items(*table)) {
        // A table nested inside a section goes through add too, and item_text refuses it as
        // NotSingleValue.
        if (auto error = add(*section, *inner_key, *inner_item)) return refused(std::move(*error));
      }
    } else if (auto error = add(SettingScope::TopLevel, *key, *item)) {
      return refused(std::move(*error));
    }
  }
  return entries;
}

std::expected<std::vector<SettingEntry>, ConfigError> load_settings() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  auto document = load_config_document(*path);
  if (!document) return std::unexpected(document.error());
  return config_walk(*document);
}

std::expected<SettingEntry, SettingError> setting_entry_from_item(SettingScope scope, std::string_view key,
                                                                  const toml::node& item) {
  const SettingKey setting{std::string(key), scope};
  std::optional<std::string> text = item_text(item);
  // The single-value test comes before the key check, so an array under an unknown key reports
  // NotSingleValue.
  if (!text) return std::unexpected(SettingError{SettingError::NotSingleValue{display_key(setting)}});
  if (auto checked = check_setting(setting, *text); !checked) return std::unexpected(checked.error());
  return SettingEntry{setting.key, std::move(*text), scope};
}

std::expected<void, SettingError> check_setting(const SettingKey& key, std::string_view value) {
  // Unknown keys are refused before any value is judged; this includes provider inside a section.
  if (!is_known_key(key)) return std::unexpected(SettingError{SettingError::UnknownKey{display_key(key)}});
  std::optional<std::string> message;
  if (key.key == "base-url") {
    auto problem = base_url_problem(std::string(value));
    // A missing libcurl gives Unchecked; a value libcurl judges gives nullopt or the reason.
    if (!problem) {
      return std::unexpected(
          SettingError{SettingError::Unchecked{display_key(key), std::string(value), problem.error()}});
    }
    message = std::move(*problem);
  } else if (key.key == "provider") {
    std::vector<std::string_view> words;
    for (SettingScope section : kSections) words.push_back(*setting_scope_text(section));
    // Exact and case-sensitive: only the section words are accepted.
    if (std::ranges::find(words, value) == words.end()) {
      message = fmt::format("the providers are {}", fmt::join(words, ", "));
    }
  } else if (key.key == "max-cost" && key.scope != SettingScope::TopLevel &&
             !provider_reports_cost(provider_of(key.scope))) {
    const Provider provider = provider_of(key.scope);
    message = fmt::format("{} reports no cost; use {}.max-tokens", provider_display_name(provider),
                          provider_key_word(provider));
  } else {
    message = check_settings_option(key.key, value);
  }
  if (message) {
    return std::unexpected(SettingError{SettingError::InvalidValue{display_key(key), std::string(value), *message}});
  }
  return {};
}

bool is_known_key(const SettingKey& key) {
  // provider is a top-level key only.
  if (key.key == "provider" && key.scope != SettingScope::TopLevel) return false;
  return std::ranges::find(setting_keys(), key.key) != setting_keys().end();
}

SettingKey parse_setting_key(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    for (SettingScope section : kSections) {
      // Only text before the first dot that exactly matches a section word splits off; "kestrin."
      // gives an empty key in that section.
      if (text.substr(0, dot) == *setting_scope_text(section)) return SettingKey{std::string(text.substr(dot + 1)), section};
    }
  }
  return SettingKey{std::string(text), SettingScope::TopLevel};
}

std::expected<EffectiveSetting, SettingError> effective_setting(const std::vector<SettingEntry>& entries,
                                                                std::string_view text) {
  const SettingKey key = parse_setting_key(text);
  // The error carries the text as typed, not the parsed key.
  const auto unknown = std::unexpected(SettingError{SettingError::UnknownKey{std::string(text)}});
  if (!is_known_key(key)) return unknown;
  // A top-level key follows the active provider, while a section key names its provider. With
  // provider = "kestrin" at the top level and kestrin.model set, "model" gives that value with
  // source Kestrin.
  const Provider provider = key.scope == SettingScope::TopLevel ? active_provider(entries) : provider_of(key.scope);
  for (SettingScope scope : {scope_of(provider), SettingScope::TopLevel}) {
    const auto found = std::ranges::find_if(
        entries, [&](const SettingEntry& entry) { return entry.scope == scope && entry.key == key.key; });
    if (found != entries.end()) return EffectiveSetting{found->value, source_of(scope)};
  }
  // base-url falls back to the provider's own address, and provider to OpenRouter's word; both
  // come before the options' defaults.
  if (key.key == "base-url") return EffectiveSetting{std::string(provider_base_address(provider))};
  if (key.key == "provider") return EffectiveSetting{std::string(provider_key_word(Provider::OpenRouter))};
  if (auto value = default_setting_value(key.key)) return EffectiveSetting{*value};
  return unknown;
}

std::optional<std::string> default_setting_value(std::string_view key) {
  const SettingsOption* option = find_settings_option(key);
  // An empty default text means the option has no default.
  if (option == nullptr || option->default_text.empty()) return std::nullopt;
  return std::string(option->default_text);
}

TomlValue toml_value_from_text(std::string_view text) {
  // Integers come first, so "10" stays an integer and is never made a float. An integer too large
  // for 64 bits comes back from integer_value as the string.
  if (auto integer = integer_value(text)) return *integer;
  // What was accepted must read back as the same number, else it is kept as
  // written: the settings reader takes a string as readily.
  if (auto number = float_from_text(text); number && reads_back_as(text, *number)) return *number;
  return std::string(text);
}

std::expected<void, ConfigError> set_setting_value(ConfigDocument& document, const SettingKey& key,
                                                   std::string_view value) {
  const std::optional<std::string> section = section_name(key.scope);
  if (section) {
    const toml::node* existing = document.document.root().get(*section);
    // The section name is checked before editing, so a scalar that stands where the section should
    // be gives NotASection and is left unchanged.
    if (existing != nullptr && !existing->is_table()) {
      return std::unexpected(ConfigError{ConfigError::Setting{{SettingError::NotASection{*section}}}});
    }
  }
  auto set = document.document.set_value(section, key.key, toml_value_from_text(value));
  if (!set) {
    if (const auto* unreadable = std::get_if<TomlParseError>(&set.error().value)) {
      return std::unexpected(ConfigError{ConfigError::Parse{document.path, *unreadable}});
    }
    // Any failure of set_value other than a parse error is reported as invalid UTF-8 on the path.
    return std::unexpected(ConfigError{ConfigError::Io{document.path, IoError::invalid_utf8()}});
  }
  return {};
}

std::expected<bool, ConfigError> unset_setting_value(ConfigDocument& document, const SettingKey& key) {
  const auto unreadable = [&](TomlParseError error) {
    return std::unexpected(ConfigError{ConfigError::Parse{document.path, std::move(error)}});
  };
  const std::optional<std::string> section = section_name(key.scope);
  if (section) {
    const toml::node* table = document.document.root().get(*section);
    // A missing section, or a non-table in its place, means there is nothing to remove, and the
    // document stays as it was.
    if (table == nullptr || !table->is_table()) return false;
  }
  auto removed = document.document.remove(section, key.key);
  if (!removed) return unreadable(removed.error());
  // When nothing was removed, or the key was at the top level, no section needs tidying.
  if (!*removed || !section) return *removed;
  const toml::node* left = document.document.root().get(*section);
  if (left != nullptr && left->is_table() && left->as_table()->empty()) {
    // A section emptied by the removal is removed too.
    if (auto emptied = document.document.remove(std::nullopt, *section); !emptied) return unreadable(emptied.error());
  }
  return true;
}

std::expected<void, ConfigError> save_config_document(const ConfigDocument& document) {
  const size_t slash = document.path.rfind('/');
  // The directory is everything before the last '/'. "/config.toml" gives "", and so does a path
  // with no slash, so nothing is created for them.
  const std::string directory = slash == std::string::npos ? std::string() : document.path.substr(0, slash);
  auto written = create_directories(directory);
  // The file is written only after every directory exists.
  if (written) written = replace_file(document.path, document.document.text(), document.missing);
  if (!written) return std::unexpected(ConfigError{ConfigError::Io{document.path, written.error()}});
  return {};
}
