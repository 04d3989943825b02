/*
 * Tests LoadOrGenerate on key files in a directory named after the running test. The first test
 * follows a key from its creation through the sealed file to a second load, the next checks the
 * encoding of the public key text, and the last gives it files it must refuse and checks that they
 * stay as they were. The helpers decode and make keys with OpenSSL directly, so a mistake in the
 * code under test cannot cancel itself out.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "keys/keys.h"
#include "keys_test_support.h"

namespace qm::keys {
namespace {

namespace fs = std::filesystem;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Parses der as exactly one key, or gives null. OpenSSL takes the structure
// as a hint only, so tests check the structure on the bytes.
PkeyPtr decode(std::string_view der, const char* structure, int selection) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "RSA", selection, nullptr, nullptr), OSSL_DECODER_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  // The decoder lowers left by what it consumed, so a single byte after the key leaves 1 and the
  // result is null.
  bool ok = ctx && OSSL_DECODER_from_data(ctx.get(), &in, &left) == 1 && left == 0;
  // Takes ownership before the outcome is looked at, so a key that was parsed but is refused for
  // trailing bytes is still freed.
  PkeyPtr result(key, EVP_PKEY_free);
  if (!ok) result.reset();
  return result;
}

// EVP_DecodeBlock gives three bytes for each four characters and counts padding as zero bytes.
// "AAE=" yields 3, and taking off one "=" leaves the 2 real bytes. Invalid text gives an empty
// string.
std::string fromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// A small key made here rather than by the code under test, in the given
// DER structure.
std::string smallKeyDer(const char* structure) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // A 512-bit key is quick to generate, and the last test expects LoadOrGenerate to accept it, so
  // that test would also fail if loading began to insist on 2048 bits.
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 512) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return {};
  }
  PkeyPtr key(raw, EVP_PKEY_free);
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr), OSSL_ENCODER_CTX_free);
  // The null pointer asks the encoder to allocate the buffer, which is then ours to release with
  // OPENSSL_free.
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (OSSL_ENCODER_to_data(encoder.get(), &data, &size) != 1) return {};
  std::string der(reinterpret_cast<const char*>(data), size);
  OPENSSL_free(data);
  return der;
}

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  // path_ is built from dir_, and members are initialised in the order they are declared, so dir_
  // must stay first.
  const std::string dir_ = test::testHome() + "/data-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string path_ = dir_ + "/worker.key";
};

TEST_F(KeyPairTest, FirstStartWritesASealedKeyThatTheNextStartLoads) {
  auto made = LoadOrGenerate(path_);
  ASSERT_TRUE(made) << made.error().text();
  auto text = made->PublicKeyBase64();
  ASSERT_TRUE(text) << text.error().text();

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, so
  // those must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file was left";

  // On disk only sealed bytes; inside, the PKCS #1 form and no other.
  const std::string stored = test::readFile(path_);
  // A key written unsealed in PKCS #1 form would decode here.
  EXPECT_FALSE(decode(stored, "type-specific", EVP_PKEY_KEYPAIR));
  auto der = DPAPIUnprotect(stored);
  ASSERT_TRUE(der) << der.error().text();
  // SEQUENCE { INTEGER 0, INTEGER modulus (257 bytes) ... }; PKCS #8 would
  // have its algorithm SEQUENCE second.
  EXPECT_EQ(der->substr(4, 8), std::string("\x02\x01\x00\x02\x82\x01\x01\x00", 8));
  PkeyPtr pkcs1 = decode(*der, "type-specific", EVP_PKEY_KEYPAIR);
  ASSERT_TRUE(pkcs1);
  EXPECT_EQ(EVP_PKEY_get_bits(pkcs1.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkcs1.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  // The second start must find the same key and leave the file byte for byte as it was; a newly
  // generated key would fail all three comparisons.
  auto loaded = LoadOrGenerate(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto loadedText = loaded->PublicKeyBase64();
  ASSERT_TRUE(loadedText);
  EXPECT_EQ(*loadedText, *text);
  EXPECT_EQ(EVP_PKEY_eq(static_cast<EVP_PKEY*>(loaded->evpKey()), pkcs1.get()), 1);
  EXPECT_EQ(test::readFile(path_), stored);
}

TEST_F(KeyPairTest, PublicKeyTextIsBase64OfSubjectPublicKeyInfo) {
  auto made = LoadOrGenerate(path_);
  ASSERT_TRUE(made) << made.error().text();
  auto text = made->PublicKeyBase64();
  ASSERT_TRUE(text) << text.error().text();

  EXPECT_EQ(text->size() % 4, 0u);
  // The allowed characters include no whitespace, so text broken into lines fails here.
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  const std::string der = fromBase64(*text);
  // SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING ... } of a
  // 2048-bit key; a PKCS #1 RSAPublicKey would start with the modulus.
  const std::string header("\x30\x82\x01\x22\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00", 19);
  // The header's length 0x0122 is 290 bytes of content, and 4 bytes of tag and length make 294.
  EXPECT_EQ(der.size(), 294u);
  EXPECT_EQ(der.substr(0, header.size()), header);
  PkeyPtr spki = decode(der, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
  ASSERT_TRUE(spki);
  EXPECT_EQ(EVP_PKEY_eq(spki.get(), static_cast<EVP_PKEY*>(made->evpKey())), 1);
}

TEST_F(KeyPairTest, KeyFileThatCannotBeOpenedFailsAndIsLeftAlone) {
  const std::string pkcs1 = smallKeyDer("type-specific");
  const std::string pkcs8 = smallKeyDer("PrivateKeyInfo");
  ASSERT_FALSE(pkcs1.empty());
  ASSERT_FALSE(pkcs8.empty());
  // A failed seal gives empty content, which leads to the "too short" error. The cases that expect
  // a parse error would then fail rather than pass by accident.
  auto sealed = [](std::string_view plain) {
    auto blob = DPAPIProtect(plain);
    return blob ? *blob : std::string();
  };

  struct Case {
    const char* name;
    std::string content;
    std::string error;  // the text's start
  };
  // The first two cases fail at unsealing. The other three unseal properly and must be refused by
  // the key parser, the last of them for one byte after a valid key.
  const Case cases[] = {
      {"sealed under another key", test::sealUnderForeignKey(test::sealingVersion(), pkcs1),
       "decrypt stored key (" + path_ +
           "): CryptUnprotectData: message authentication failed (sealed by another user or key)"},
      {"empty", "", "decrypt stored key (" + path_ + "): CryptUnprotectData: sealed data is too short"},
      {"sealed, but not a key", sealed("not a key"), "parse stored key: not a PKCS #1 RSA private key"},
      {"sealed PKCS #8 key", sealed(pkcs8), "parse stored key: not a PKCS #1 RSA private key"},
      {"sealed key and a stray byte", sealed(pkcs1 + "x"), "parse stored key: not a PKCS #1 RSA private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(path_, c.content);
    auto loaded = LoadOrGenerate(path_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text().substr(0, c.error.size()), c.error) << loaded.error().text();
    // Falling back to a new key would overwrite the file, and jobs sealed to the old public key
    // could no longer be opened.
    EXPECT_EQ(test::readFile(path_), c.content);
  }

  // The same key loads when sealed without the stray byte, which shows that the refusals above
  // were not caused by the key itself.
  test::writeFile(path_, sealed(pkcs1));
  EXPECT_TRUE(LoadOrGenerate(path_)) << "a PKCS #1 key from another encoder";

  // A directory at the path exists but cannot be read as a file. That must be reported as a read
  // error and not taken for a first start, which would generate a key.
  fs::remove(path_);
  fs::create_directory(path_);
  auto loaded = LoadOrGenerate(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "read key file: read " + path_ + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
}  // namespace qm::keys
