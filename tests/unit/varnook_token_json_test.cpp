// Decoding of token answers, which may come from anything that answers HTTP.
#include <gtest/gtest.h>

#include "varnook/client.h"

namespace {

// Only JSON strings inside a complete top-level object are expected to come through; a missing,
// null or numeric member gives an empty text, so unquoted 7200 yields "" while "7200" is kept.
TEST(TokenJson, DecodesTextsAndToleratesEverythingElse) {
  struct Case {
    // Rows fill these by position and all are strings, so a swapped order would still compile.
    std::string body, access, type, expires, created;
  } cases[] = {
      {R"({"access_token":"abc","token_type":"bearer","expires_in":"7200","created_at":"1"})", "abc", "bearer",
       "7200", "1"},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":7200,"created_at":1.5e9})", "abc", "bearer", "", ""},
      {R"({"access_token":42,"token_type":null})", "", "", "", ""},
      {R"({"token_type":"bearer"})", "", "bearer", "", ""},
      {R"({"access_token":"abc")", "", "", "", ""},
      {"<html><body>502 Bad Gateway</body></html>", "", "", "", ""},
      {"", "", "", "", ""},
      {R"(["access_token","abc"])", "", "", "", ""},
      {R"({"access_token":"\u00e9t\u00e9"})", "\xc3\xa9t\xc3\xa9", "", "", ""},
  };
  for (const auto& c : cases) {
    // A body cut off after "abc" must yield no token at all, not a partial one.
    const auto t = varnook::DecodeTokenJson(c.body);
    // EXPECT lets the remaining fields and rows run after a mismatch, and the streamed body tells
    // which row failed.
    EXPECT_EQ(t.Access, c.access) << c.body;
    EXPECT_EQ(t.Type, c.type) << c.body;
    EXPECT_EQ(t.Expires, c.expires) << c.body;
    EXPECT_EQ(t.Created, c.created) << c.body;
  }
}

}  // namespace
