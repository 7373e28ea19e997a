#include "service/url_encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(PercentEncodeUrl, EncodesWhatTheUrlParserEncodesInEachPart) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      // Nothing to encode: the text as written.
      {"https://openrouter.example/api/v1/mardel", "https://openrouter.example/api/v1/mardel"},
      {"HTTP://h:80/a/%zz/|^/v1/mardel?q=a|b^c", "HTTP://h:80/a/%zz/|^/v1/mardel?q=a|b^c"},
      {"http:/h/v1/mardel", "http:/h/v1/mardel"},
      // The path.
      {"http://h/my path/v1/mardel", "http://h/my%20path/v1/mardel"},
      {"http://h/\"<>`{}'/v1/mardel", "http://h/%22%3C%3E%60%7B%7D'/v1/mardel"},
      {"http://h/caf\xC3\xA9/v1/mardel", "http://h/caf%C3%A9/v1/mardel"},
      // The query: the apostrophe too, and a space after what the parser already encoded.
      {"http://h/a?x=1 2/v1/mardel", "http://h/a?x=1%202/v1/mardel"},
      {"http://h/a?x='\"<>`{}%41 /v1/mardel", "http://h/a?x=%27%22%3C%3E`{}%41%20/v1/mardel"},
      {"http://h?x y/v1/mardel", "http://h?x%20y/v1/mardel"},
      // The fragment, which is never sent but must not stop the request.
      {"http://h/a#f g/v1/mardel", "http://h/a#f%20g/v1/mardel"},
      // The user and the password, each on its own.
      {"http://us er:p w@h/v1/mardel", "http://us%20er:p%20w@h/v1/mardel"},
      {"http://u:p:{w}@h/a b", "http://u:p%3A%7Bw%7D@h/a%20b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_url(c.url), c.expected) << c.url;
  }
}

}  // namespace
