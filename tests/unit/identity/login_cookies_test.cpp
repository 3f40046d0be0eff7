#include "identity/login_cookies.h"

#include <gtest/gtest.h>

namespace qoro {
namespace {

TEST(LoginCookiesTest, ParseCookiesKeepsEveryValueIncludingTheLast) {
  auto cookies = ParseCookies("aKVT_RID_2=TRUE; aKVT_UID_2=ann; aKVT_USO_2=false");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].first, "aKVT_RID_2");
  EXPECT_EQ(cookies[1].second, "ann");
  EXPECT_EQ(cookies[2].second, "false");
}

TEST(LoginCookiesTest, CookieHasValueCases) {
  auto cookies = ParseCookies("RID=True; USO=; UID=ann");
  struct Case {
    const char* name;
    const char* value;
    bool expected;
  };
  for (const Case& c :
       {Case{"rid", "true", true}, Case{"RID", "false", false}, Case{"USO", "", true},
        Case{"missing", "", true}, Case{"missing", "true", false}, Case{"UID", "ANN", true}}) {
    EXPECT_EQ(CookieHasValue(cookies, c.name, c.value), c.expected) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace qoro
