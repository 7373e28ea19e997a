/*
 * Checks the exact bytes written. Quotes, backslashes, tab and the control byte 0x1b are escaped,
 * while UTF-8, '/' and DEL pass through unchanged. The model keeps its trailing space, the
 * questions keep their own white space, and a file record puts path before content.
 */
#include "service/request_body.h"

#include <gtest/gtest.h>

TEST(RequestBody, TextRecordWithEscapes) {
  std::string body;
  write_decision_request(body, "zenth-latest ", RequestState{RequestState::Text{"a\"b\\c\td\x1b\xc3\xa9/\x7f"}},
                         "{\"m\": {\"type\": \"noul\",\n \"instructions\": \"x\"}}");
  EXPECT_EQ(body,
            "{\"model\":\"zenth-latest \",\"state\":\"a\\\"b\\\\c\\td\\u001b\xc3\xa9/\x7f\","
            "\"questions\":{\"m\": {\"type\": \"noul\",\n \"instructions\": \"x\"}}}");
}

TEST(RequestBody, FileRecordHasPathBeforeContent) {
  std::string body;
  write_decision_request(body, "m", RequestState{RequestState::File{"src/a.txt", "line\n"}}, "{}");
  EXPECT_EQ(body, "{\"model\":\"m\",\"state\":{\"path\":\"src/a.txt\",\"content\":\"line\\n\"},\"questions\":{}}");
}
