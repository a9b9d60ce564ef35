#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tavolin {
namespace {

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.bytes);
  }
}

TEST(Base64Url, RefusesEveryTextButTheOneEncoding) {
  // Padding, the standard alphabet, impossible lengths, other characters and
  // unused low bits that are set ("Zh" and "Zm9" decode like "Zg" and "Zm8").
  for (const std::string text : {"Zg==", "Zg=", "+_8", "-/8", "Z", "Zm9vY", "Zm!v", "Zh", "Zm9"})
    EXPECT_FALSE(base64url_decode(text)) << text;
}

}  // namespace
}  // namespace tavolin
