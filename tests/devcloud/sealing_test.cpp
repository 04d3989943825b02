#include <gtest/gtest.h>

#include <optional>

#include "devcloud/crypto.h"
#include "opener.h"

namespace {

using qm::devcloud::Tamper;

std::string field(const boost::json::object& object, const char* key) {
  return std::string(object.at(key).as_string());
}

struct Sealing : ::testing::Test {
  boost::json::object all = envelopeVectors();
  qm::devcloud::Pkey workerKey{rsaPrivateKey(field(all, "workerPrivateKey"))};
  std::string workerPublicKey = field(all, "workerPublicKey");
  qm::devcloud::Pkey shopKey = *qm::devcloud::generateKey(qm::devcloud::KeyKind::P256);
  std::string shopPublicKey = *qm::devcloud::publicKeyText(shopKey.get());

  std::expected<std::string, std::string> open(const qm::devcloud::SealedJob& job) {
    return openJob(job.encryptedKey, job.iv, job.ciphertext, job.signature, workerKey.get(), shopPublicKey);
  }
};

// The opener must first agree with the independent implementation's
// envelopes before it may judge ours.
TEST_F(Sealing, testOpenerAgreesWithTheIndependentVectors) {
  ASSERT_TRUE(workerKey);
  int opened = 0;
  for (const auto& entry : all.at("cases").as_array()) {
    const auto& c = entry.as_object();
    auto result = openJob(field(c, "encryptedKey"), field(c, "iv"), field(c, "ciphertext"), field(c, "signature"),
                          workerKey.get(), field(c, "shopPublicKey"));
    SCOPED_TRACE(field(c, "name"));
    if (c.contains("plaintext")) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *decodeBase64(field(c, "plaintext")));
      ++opened;
    } else if (c.contains("error")) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), field(c, "error"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(field(c, "errorPrefix"))) << result.error();
    }
  }
  EXPECT_GE(opened, 4);
}

TEST_F(Sealing, sealedDocumentsOpenToExactlyTheDocument) {
  for (const std::string& document : {std::string(), std::string("%PDF-1.7\n"), std::string(300000, '\x9c')}) {
    auto job = qm::devcloud::sealJob(document, workerPublicKey, shopKey.get(), Tamper::None);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(decodeBase64(job->iv)->size(), 12u);
    EXPECT_EQ(decodeBase64(job->signature)->size(), 64u);
    EXPECT_EQ(decodeBase64(job->ciphertext)->size(), document.size() + 16);
    auto opened = open(*job);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, document);
  }
}

TEST_F(Sealing, eachTamperIsCaughtByTheCheckItAimsAt) {
  const struct {
    Tamper tamper;
    std::string error;  // the start of the opener's error
  } cases[] = {
      {Tamper::Ciphertext, "signature verification failed: invalid signature"},
      {Tamper::Tag, "decrypt document: "},
      {Tamper::ShortSignature, "signature verification failed: unexpected signature length 63, want 64"},
      {Tamper::LongSignature, "signature verification failed: unexpected signature length 65, want 64"},
      {Tamper::ShortContentKey, "aes cipher: invalid key size 20"},
      {Tamper::UnpaddedKey, "decode encryptedKey: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto job = qm::devcloud::sealJob("%PDF-1.7 tampered", workerPublicKey, shopKey.get(), c.tamper);
    ASSERT_TRUE(job) << job.error().message;
    auto opened = open(*job);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
  }
}

TEST_F(Sealing, sealingRefusesAWorkerKeyThatIsNotRsa) {
  for (const std::string& key : {shopPublicKey, std::string("not base64"), std::string()}) {
    EXPECT_FALSE(qm::devcloud::sealJob("doc", key, shopKey.get(), Tamper::None));
  }
}

TEST(Base64, decodesOnlyStrictStandardText) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},          {"TQ==", "M"},         {"TWE=", "Ma"},      {"TWFu", "Man"},
      {"TQ", {}},        {"TQ=", {}},           {"T===", {}},        {"TQ==TWFu", {}},
      {"TW\nFu", {}},    {"TW-u", {}},          {"=TWF", {}},
  };
  for (const auto& c : cases) {
    auto decoded = qm::devcloud::base64Decode(c.text);
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, c.bytes) << c.text;
    if (c.bytes) {
      EXPECT_EQ(qm::devcloud::base64Encode(*c.bytes), c.text);
    }
  }
}

}  // namespace
