#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/files.h"
#include "devcloud/crypto.h"
#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

constexpr const char* kNoSignature = "release manifest has no signature -- refusing update";
constexpr const char* kBadKey = "bad embedded signing public key";
constexpr const char* kMalformed = "release signature is malformed";
constexpr const char* kDoesNotVerify =
    "release signature does not verify -- refusing update (possible tampered release)";

std::string errorOf(const Status& status) { return status ? std::string("ok") : status.error().text(); }

// Made by another implementation; every case must come out as it says.
TEST(VerifyReleaseSignature, agreesWithTheReferenceVectors) {
  auto text = files::readAll(QM_RELEASE_VECTORS);
  ASSERT_TRUE(text) << text.error().text();
  const auto doc = boost::json::parse(*text).as_object();
  const std::string publicKey(doc.at("publicKey").as_string());
  const auto& cases = doc.at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    const auto& c = entry.as_object();
    const std::string want = c.contains("error") ? std::string(c.at("error").as_string()) : "ok";
    EXPECT_EQ(errorOf(verifyReleaseSignature(std::string(c.at("sha256").as_string()),
                                             std::string(c.at("signature").as_string()), publicKey)),
              want)
        << c.at("name").as_string();
  }
}

// The checks in the order they apply, with a key made here.
TEST(VerifyReleaseSignature, refusesAnythingButAWholeSignatureOfTheExactText) {
  auto key = devcloud::generateKey(devcloud::KeyKind::Ed25519);
  ASSERT_TRUE(key);
  const std::string publicKey = *devcloud::rawPublicKeyText(key->get());
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string raw = *devcloud::signEd25519(key->get(), digest);
  const std::string good = devcloud::base64Encode(raw);
  std::string flipped = raw;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);

  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"good", digest, good, publicKey, "ok"},
      {"empty signature, before the key", digest, "", "", kNoSignature},
      {"built without a key", digest, good, "", kBadKey},
      {"key of 31 bytes", digest, good, devcloud::base64Encode(std::string(31, 'k')), kBadKey},
      {"key not base64", digest, good, "not a key", kBadKey},
      {"63 bytes", digest, devcloud::base64Encode(raw.substr(0, 63)), publicKey, kMalformed},
      {"65 bytes", digest, devcloud::base64Encode(raw + "x"), publicKey, kMalformed},
      {"not base64", digest, "%%%", publicKey, kMalformed},
      {"tampered signature", digest, devcloud::base64Encode(flipped), publicKey, kDoesNotVerify},
      {"other text", "0" + digest.substr(1), good, publicKey, kDoesNotVerify},
      {"same digest in upper case", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", good,
       publicKey, kDoesNotVerify},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(verifyReleaseSignature(c.message, c.signature, c.key)), c.want) << c.name;
}

}  // namespace
}  // namespace qm::selfupdate
