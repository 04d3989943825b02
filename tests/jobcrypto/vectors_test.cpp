/*
 * Runs VerifyAndDecrypt on the cases of the shared vectors, with the worker's key pair and the
 * shop key named in the case. A case states what it expects through one of three members: the
 * plaintext in base64, the exact error text, or the start of that text.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "jobcrypto/jobcrypto.h"
#include "shop.h"

namespace qm::jobcrypto {
namespace {

// An absent member reads as an empty string, so a case may leave out a field and have it tested as
// empty text.
std::string member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr ? std::string(value->as_string()) : std::string();
}

TEST(EnvelopeVectors, EveryCaseGivesExactlyItsExpectedResult) {
  const auto& cases = test::vectors().at("cases").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& entry : cases) {
    const auto& c = entry.as_object();
    SCOPED_TRACE(member(c, "name"));
    const std::string encryptedKey = member(c, "encryptedKey"), iv = member(c, "iv"),
                      ciphertext = member(c, "ciphertext"), signature = member(c, "signature");
    auto document =
        VerifyAndDecrypt({encryptedKey, iv, ciphertext, signature}, test::worker(), member(c, "shopPublicKey"));

    if (c.contains("plaintext")) {
      ASSERT_TRUE(document.has_value()) << document.error().text();
      auto expected = base64::decode(member(c, "plaintext"));
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(*document, *expected);
    } else if (c.contains("error")) {
      ASSERT_FALSE(document.has_value());
      EXPECT_EQ(document.error().text(), member(c, "error"));
    } else {
      // A case with none of the three members fails here instead of passing unchecked.
      ASSERT_TRUE(c.contains("errorPrefix"));
      ASSERT_FALSE(document.has_value());
      EXPECT_TRUE(document.error().text().starts_with(member(c, "errorPrefix"))) << document.error().text();
    }
  }
}

}  // namespace
}  // namespace qm::jobcrypto
