/*
 * Checks the reason phrase StatusText gives for known codes and its empty result outside its
 * table. It pins the table at exactly 59 codes between 0 and 999, and checks which codes
 * StatusAllowsBody rules out.
 */
#include "httpserver/http/status.h"

#include <gtest/gtest.h>

namespace velmora::httpserver {
namespace {

TEST(StatusText, PhrasesOfTheTable) {
  struct Case {
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {301, "Moved Permanently"},
      {304, "Not Modified"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {412, "Precondition Failed"},
      // The older wordings are the ones the status lines carry.
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {417, "Expectation Failed"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

TEST(StatusText, CodesOutsideTheTableHaveNoPhrase) {
  // The list includes gaps inside the ranges, such as 103, 306, 421, 425 and 509, as well as codes
  // outside 100 to 599.
  for (int code : {0, -1, 99, 103, 199, 306, 421, 425, 509, 512, 600, 999}) {
    EXPECT_EQ(StatusText(code), "") << code;
  }
  int known = 0;
  // Counting every code from 0 to 999 that has a phrase means any entry added to or removed from
  // the table changes 59 and fails here.
  for (int code = 0; code < 1000; ++code) known += !StatusText(code).empty();
  EXPECT_EQ(known, 59);
}

TEST(StatusAllowsBody, InformationalNoContentAndNotModifiedHaveNone) {
  // 150 and 199 have no phrase yet still forbid a body, so that rule covers every 1xx code and
  // does not depend on the phrase table.
  for (int code : {100, 101, 150, 199, 204, 304}) EXPECT_FALSE(StatusAllowsBody(code)) << code;
  for (int code : {200, 206, 301, 400, 404, 500}) EXPECT_TRUE(StatusAllowsBody(code)) << code;
}

}  // namespace
}  // namespace velmora::httpserver
