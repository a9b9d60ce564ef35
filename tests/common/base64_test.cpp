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
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"},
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

// The comparison must agree with decoding: true exactly when the text
// decodes to the bytes.
TEST(Base64Url, IsBase64UrlOfAgreesWithDecoding) {
  const std::string samples[] = {"", "f", "fo", "foo", "\xfb\xff", "\xfb\xef\xbe", "foob"};
  const std::string texts[] = {"",    "Zg",   "Zh",   "Zm8",    "Zm9",    "Zm9v",  "Zm9w", "-_8",
                               "+/8", "----", "Zg==", "Zm9vYg", "Zm9vYh", "Zm9vY", "Zm!v"};
  for (const auto& bytes : samples) {
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (const auto& text : texts) {
      const auto decoded = base64url_decode(text);
      const bool decodes_to = decoded && std::string(decoded->begin(), decoded->end()) == bytes;
      EXPECT_EQ(is_base64url_of(text, span), decodes_to)
          << "'" << text << "' of " << bytes.size() << " bytes";
    }
    EXPECT_TRUE(is_base64url_of(base64url_encode(bytes), span));
  }
}

}  // namespace
}  // namespace tavolin
