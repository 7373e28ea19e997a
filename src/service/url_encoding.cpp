#include "service/url_encoding.h"

#include <fmt/format.h>

#include <string_view>

namespace {

// Beyond the control bytes, DEL and every non-ASCII byte, which all parts
// encode, the printable characters each part encodes. http and https take
// the apostrophe in the query too.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserInfoSet = " \"#<>?`{}/:;=@[\\]^|";

void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || set.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string percent_encode_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // The scheme and the slashes after it stay as they are.
  const size_t colon = url.find(':');
  size_t start = colon == std::string_view::npos ? 0 : url.find_first_not_of('/', colon + 1);
  if (start == std::string_view::npos) start = url.size();
  out += url.substr(0, start);

  // The authority: user info up to its '@', then the host and port as written.
  const size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, authority_end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const size_t separator = std::min(user_info.find(':'), user_info.size());
    append_encoded(out, user_info.substr(0, separator), kUserInfoSet);
    if (separator < user_info.size()) {
      out += ':';
      append_encoded(out, user_info.substr(separator + 1), kUserInfoSet);
    }
  }
  out += authority.substr(at == std::string_view::npos ? 0 : at);

  const size_t path_end = std::min(url.find_first_of("?#", authority_end), url.size());
  append_encoded(out, url.substr(authority_end, path_end - authority_end), kPathSet);
  size_t query_end = path_end;
  if (path_end < url.size() && url[path_end] == '?') {
    query_end = std::min(url.find('#', path_end), url.size());
    out += '?';
    append_encoded(out, url.substr(path_end + 1, query_end - path_end - 1), kQuerySet);
  }
  if (query_end < url.size()) {
    out += '#';
    append_encoded(out, url.substr(query_end + 1), kFragmentSet);
  }
  return out;
}
