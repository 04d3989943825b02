#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/base64.h"
#include "jobcrypto/jobcrypto.h"
#include "shop.h"

namespace qm::jobcrypto {
namespace {

using test::Parts;
using test::Shop;

const Shop& shop() {
  static const Shop instance;
  return instance;
}

Result<std::string> open(const Parts& parts, const keys::KeyPair& worker = test::worker()) {
  const test::Job job = test::encode(parts);
  return VerifyAndDecrypt(job.envelope(), worker, shop().publicKeyText());
}

// Standard base64 broken into lines as mail and PEM do.
std::string inLines(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 76) out.append(text, at, 76).append("\r\n");
  return out;
}

TEST(VerifyAndDecrypt, OpensADocumentSealedUnderEachAesKeySize) {
  const std::string plain = test::randomBytes((std::size_t{1} << 20) + 5);
  for (const std::size_t keySize : {std::size_t{16}, std::size_t{24}, std::size_t{32}}) {
    SCOPED_TRACE(keySize);
    const std::string contentKey = test::randomBytes(keySize);
    Parts parts{test::sealKey(test::workerPublicKey(), contentKey), test::randomBytes(12), {}, {}};
    parts.ciphertext = test::sealDocument(contentKey, parts.iv, plain);
    shop().sign(parts);
    test::Job job = test::encode(parts);
    job.ciphertext = inLines(job.ciphertext);

    auto document = VerifyAndDecrypt(job.envelope(), test::worker(), shop().publicKeyText());
    ASSERT_TRUE(document.has_value()) << document.error().text();
    EXPECT_TRUE(*document == plain);
  }
}

// A worker without a private key fails at once if the key is touched, so a
// refusal that names the signature proves no RSA (or later AES) work was done.
TEST(VerifyAndDecrypt, RefusesAnyChangeToTheSignedBytesWithoutUsingThePrivateKey) {
  const keys::KeyPair noKey;
  const Parts sealed = test::sealedParts(shop(), "%PDF-1.7 tiny");
  {
    auto untouched = open(sealed, noKey);
    ASSERT_FALSE(untouched.has_value());
    ASSERT_EQ(untouched.error().text(), "decrypt envelope key: no private key");
  }

  struct Case {
    const char* name;
    std::function<void(Parts&)> change;
  };
  const std::vector<Case> cases = {
      {"first byte of encryptedKey", [](Parts& p) { p.encryptedKey.front() ^= 1; }},
      {"last byte of encryptedKey", [](Parts& p) { p.encryptedKey.back() ^= 0x40; }},
      {"a byte of iv", [](Parts& p) { p.iv[5] ^= 1; }},
      {"first byte of ciphertext", [](Parts& p) { p.ciphertext.front() ^= 1; }},
      {"last byte of the tag", [](Parts& p) { p.ciphertext.back() ^= 1; }},
      {"signed by another shop's key", [](Parts& p) { Shop().sign(p); }},
      {"r and s swapped", [](Parts& p) { p.signature = p.signature.substr(32) + p.signature.substr(0, 32); }},
      {"r and s zero", [](Parts& p) { p.signature.assign(64, '\0'); }},
      {"r and s above the group order", [](Parts& p) { p.signature.assign(64, '\xFF'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = sealed;
    c.change(parts);
    auto document = open(parts, noKey);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().text(), "signature verification failed: invalid signature");
  }
}

// The worker keeps the shop key it parsed last; the key a job comes with is
// still the one that decides, job after job.
TEST(VerifyAndDecrypt, EachJobIsCheckedWithTheShopKeyItComesWith) {
  const Shop other;
  const test::Job byShop = test::encode(test::sealedParts(shop(), "%PDF-1.7 by the shop"));
  const test::Job byOther = test::encode(test::sealedParts(other, "%PDF-1.7 by the other"));
  const struct {
    const test::Job& job;
    const Shop& key;
    bool opens;
  } rounds[] = {{byShop, shop(), true},  {byShop, other, false}, {byOther, other, true},
                {byOther, shop(), false}, {byShop, shop(), true},  {byShop, other, false}};
  for (const auto& round : rounds) {
    auto document = VerifyAndDecrypt(round.job.envelope(), test::worker(), round.key.publicKeyText());
    EXPECT_EQ(document.has_value(), round.opens) << (document ? *document : document.error().text());
  }
}

// Envelopes a shop signed as they are, broken after signing is no help.
TEST(VerifyAndDecrypt, SignedButFaultyEnvelopesFailAtTheStepThatCannotGoOn) {
  const std::string plain = "%PDF-1.7 tiny";
  struct Case {
    const char* name;
    std::function<Parts()> make;
    std::string error;
    bool prefixOnly = false;
  };
  auto sealWith = [&](std::string contentKey, std::string nonce, const char* digest = "SHA256") {
    Parts parts{test::sealKey(test::workerPublicKey(), contentKey, digest), std::move(nonce), {}, {}};
    // AES-GCM cannot seal under some of these keys and nonces at all.
    const bool sealable = contentKey.size() % 8 == 0 && contentKey.size() >= 16 && contentKey.size() <= 32 &&
                          !parts.iv.empty();
    parts.ciphertext = sealable ? test::sealDocument(contentKey, parts.iv, plain) : test::randomBytes(plain.size() + 16);
    return parts;
  };
  const std::vector<Case> cases = {
      {"nonce of 0 bytes", [&] { return sealWith(test::randomBytes(32), ""); },
       "decrypt document: unexpected nonce length 0, want 12"},
      {"nonce of 11 bytes", [&] { return sealWith(test::randomBytes(32), test::randomBytes(11)); },
       "decrypt document: unexpected nonce length 11, want 12"},
      {"nonce of 16 bytes", [&] { return sealWith(test::randomBytes(16), test::randomBytes(16)); },
       "decrypt document: unexpected nonce length 16, want 12"},
      {"last iv byte moved into the ciphertext, the signed bytes unchanged",
       [&] {
         Parts parts = sealWith(test::randomBytes(32), test::randomBytes(12));
         parts.ciphertext.insert(0, 1, parts.iv.back());
         parts.iv.pop_back();
         return parts;
       },
       "decrypt document: unexpected nonce length 11, want 12"},
      {"content key of 0 bytes", [&] { return sealWith("", test::randomBytes(12)); }, "aes cipher: invalid key size 0"},
      {"content key of 20 bytes", [&] { return sealWith(test::randomBytes(20), test::randomBytes(12)); },
       "aes cipher: invalid key size 20"},
      {"content key of 33 bytes", [&] { return sealWith(test::randomBytes(33), test::randomBytes(12)); },
       "aes cipher: invalid key size 33"},
      {"ciphertext shorter than the tag",
       [&] {
         Parts parts = sealWith(test::randomBytes(32), test::randomBytes(12));
         parts.ciphertext.resize(15);
         return parts;
       },
       "decrypt document: message authentication failed"},
      {"wrong tag",
       [&] {
         Parts parts = sealWith(test::randomBytes(32), test::randomBytes(12));
         parts.ciphertext.back() ^= 1;
         return parts;
       },
       "decrypt document: message authentication failed"},
      {"document sealed under another content key",
       [&] {
         Parts parts = sealWith(test::randomBytes(32), test::randomBytes(12));
         parts.ciphertext = test::sealDocument(test::randomBytes(32), parts.iv, plain);
         return parts;
       },
       "decrypt document: message authentication failed"},
      {"content key sealed to another worker",
       [&] {
         Parts parts = sealWith(test::randomBytes(32), test::randomBytes(12));
         parts.encryptedKey = test::sealKey(test::strangerPublicKey(), test::randomBytes(32));
         return parts;
       },
       "decrypt envelope key: ", true},
      {"content key sealed with OAEP over SHA-1", [&] { return sealWith(test::randomBytes(32), test::randomBytes(12), "SHA1"); },
       "decrypt envelope key: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = c.make();
    shop().sign(parts);
    auto document = open(parts);
    ASSERT_FALSE(document.has_value());
    if (c.prefixOnly) {
      EXPECT_TRUE(document.error().text().starts_with(c.error)) << document.error().text();
      EXPECT_GT(document.error().text().size(), c.error.size());
    } else {
      EXPECT_EQ(document.error().text(), c.error);
    }
  }
}

TEST(VerifyAndDecrypt, AcceptsOnlyAShopKeyOnP256) {
  const Parts parts = test::sealedParts(shop(), "%PDF-1.7 tiny");
  const test::Job job = test::encode(parts);
  auto keyDer = base64::decode(shop().publicKeyText());
  ASSERT_TRUE(keyDer.has_value());

  struct Case {
    std::string name;
    std::string keyText;
    std::string error;
  };
  std::vector<Case> cases = {
      {"missing", "", "signature verification failed: parse shop public key: "},
      {"followed by another byte", base64::encode(*keyDer + '\0'),
       "signature verification failed: parse shop public key: trailing data after the public key"},
      {"Ed25519", Shop("ED25519").publicKeyText(), "signature verification failed: shop public key is not ECDSA"},
      {"RSA", base64::encode(*base64::decode(std::string(test::vectors().at("workerPublicKey").as_string()))),
       "signature verification failed: shop public key is not ECDSA"},
  };
  for (const char* curve : {"P-224", "P-384", "P-521", "secp256k1"}) {
    cases.push_back({curve, Shop(curve).publicKeyText(), "signature verification failed: unexpected curve"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = VerifyAndDecrypt(job.envelope(), test::worker(), c.keyText);
    ASSERT_FALSE(document.has_value());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(document.error().text().starts_with(c.error)) << document.error().text();
    } else {
      EXPECT_EQ(document.error().text(), c.error);
    }
  }
}

TEST(VerifyAndDecrypt, ReportsOnlyTheFirstFieldThatDoesNotDecode) {
  const test::Job good = test::encode(test::sealedParts(shop(), "%PDF-1.7 tiny"));
  struct Case {
    const char* name;
    std::function<void(test::Job&)> breakFields;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"iv and everything after it",
       [](test::Job& j) { j.iv = "*" + j.iv, j.ciphertext = "*", j.signature = "*"; },
       "decode iv: illegal base64 data at input byte 0"},
      {"ciphertext and signature",
       [](test::Job& j) { j.ciphertext.pop_back(), j.signature = "*"; },
       "decode ciphertext: illegal base64 data at input byte "},
      {"signature", [](test::Job& j) { j.signature += "=="; }, "decode signature: illegal base64 data at input byte 88"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Job job = good;
    c.breakFields(job);
    auto document = VerifyAndDecrypt(job.envelope(), test::worker(), shop().publicKeyText());
    ASSERT_FALSE(document.has_value());
    EXPECT_TRUE(document.error().text().starts_with(c.error)) << document.error().text();
  }
}

}  // namespace
}  // namespace qm::jobcrypto
