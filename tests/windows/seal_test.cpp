#include <gtest/gtest.h>

#include "keys/keys.h"
#include "test_paths.h"

namespace qm {
namespace {

TEST(WindowsSealing, dpapiRoundTripsAndRefusesADamagedBlob) {
  // (An empty secret is never sealed: an empty token is stored as nothing.)
  for (const std::string& plain : {std::string("connection token"), std::string(1 << 20, '\x7f')}) {
    auto sealed = keys::DPAPIProtect(plain);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->find(plain), std::string::npos) << "the secret must not stand in the sealed bytes";
    auto opened = keys::DPAPIUnprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  auto sealed = keys::DPAPIProtect("connection token");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
  auto refused = keys::DPAPIUnprotect(damaged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("CryptUnprotectData: ")) << refused.error().text();
  EXPECT_FALSE(keys::DPAPIUnprotect("not a blob at all"));
}

TEST(WindowsSealing, theKeyFileIsSealedAndLoadsAgain) {
  wintest::TempFolder folder;
  const std::string path = files::join(folder.path(), "worker.key");
  auto made = keys::LoadOrGenerate(path);
  ASSERT_TRUE(made) << made.error().text();
  auto loaded = keys::LoadOrGenerate(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(made->PublicKeyBase64().value_or("a"), loaded->PublicKeyBase64().value_or("b"));
  // The file holds the sealed key, never the key itself.
  auto bytes = files::readAll(path);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(keys::KeyPairFromPKCS1(*bytes));
  auto unsealed = keys::DPAPIUnprotect(*bytes);
  ASSERT_TRUE(unsealed);
  EXPECT_TRUE(keys::KeyPairFromPKCS1(*unsealed));

  ASSERT_TRUE(files::writeAll(path, "damaged", 0600));
  auto refused = keys::LoadOrGenerate(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("decrypt stored key (")) << refused.error().text();
  EXPECT_EQ(files::readAll(path).value_or(""), "damaged") << "a key that cannot be opened is never replaced";
}

}  // namespace
}  // namespace qm
