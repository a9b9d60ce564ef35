// The per-user data protection stand-in: authenticated encryption under a
// private key file that is created once and refused when it is not private.
#include "platform/os/data_protection.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>

namespace tavolin::platform {
namespace {

class DataProtectionTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  DataProtection protection_{dir_ / "keys/user-data.key"};
};

TEST_F(DataProtectionTest, RoundTripsUnderAKeyCreatedPrivateOnFirstUse) {
  for (std::string plain : {std::string(), std::string("x"), std::string(5000, '\x7f')}) {
    auto blob = protection_.protect(plain);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->size(), plain.size() + 28);
    // A short text turns up in random bytes by chance (one byte does in about
    // one blob in nine), so only a long one shows the text is not in the clear.
    if (plain.size() >= 16) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = protection_.unprotect(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(protection_.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(protection_.key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing of the creation is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(protection_.key_file().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(DataProtectionTest, TheSamePlainTextNeverGivesTheSameBlob) {
  auto a = protection_.protect("same");
  auto b = protection_.protect("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtectionTest, AnyChangedByteOrAnotherKeyIsRefused) {
  auto blob = protection_.protect("the pairing record");
  ASSERT_TRUE(blob);
  // The nonce, the cipher text and the tag are each covered.
  for (std::size_t at : {std::size_t(0), std::size_t(11), std::size_t(12), blob->size() - 1}) {
    std::string altered = *blob;
    altered[at] ^= 1;
    EXPECT_FALSE(protection_.unprotect(altered)) << "byte " << at;
  }
  EXPECT_FALSE(protection_.unprotect(blob->substr(0, blob->size() - 1)));
  EXPECT_FALSE(protection_.unprotect(""));
  DataProtection other_user(dir_ / "other/user-data.key");
  ASSERT_TRUE(other_user.protect("makes its own key"));
  EXPECT_FALSE(other_user.unprotect(*blob));
}

TEST_F(DataProtectionTest, UnprotectDoesNotMakeAKey) {
  EXPECT_FALSE(protection_.unprotect(std::string(40, 'a')));
  EXPECT_FALSE(std::filesystem::exists(protection_.key_file()));
}

TEST_F(DataProtectionTest, AKeyFileOthersCanReadOrOfTheWrongSizeIsRefused) {
  auto blob = protection_.protect("secret");
  ASSERT_TRUE(blob);
  ::chmod(protection_.key_file().c_str(), 0644);
  auto read = protection_.unprotect(*blob);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "The data protection key is not private to this user");
  EXPECT_FALSE(protection_.protect("again"));
  ::chmod(protection_.key_file().c_str(), 0600);
  EXPECT_TRUE(protection_.unprotect(*blob));

  std::ofstream(protection_.key_file(), std::ios::app) << "x";
  EXPECT_FALSE(protection_.unprotect(*blob));
  EXPECT_FALSE(protection_.protect("again"));  // a damaged key is not replaced behind the user's back
}

}  // namespace
}  // namespace tavolin::platform
