/*
 * Measures how long the unavoidable steps of a small job take, using OpenSSL and system calls
 * directly. The constructor prepares everything a pass needs: two fresh keys, a sealed content
 * key, and signed bytes with their signature. measure then repeats decryption, verification and
 * the scratch file on that fixed data, adding up the time of each step separately. Any failed step
 * throws through need, and the unique_ptr wrappers release the OpenSSL objects on the way out.
 */
#include "job_floor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void need(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("job floor: ") + step);
}

// Set up as the worker sets up its decryption.
Ctx oaep(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The init call has to come first, since the padding and digest settings apply to an operation
  // already chosen. Encryption and decryption both pass through here, so their settings can't
  // drift apart; a mismatch would make the decryption fail.
  need(ctx && init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) == 1,
       "RSA-OAEP set-up");
  return ctx;
}

// An rsaBits of 0 means an elliptic-curve key on P-256; a positive value is the RSA modulus size
// in bits.
Pkey generate(const char* kind, int rsaBits) {
  Ctx gen(EVP_PKEY_CTX_new_from_name(nullptr, kind, nullptr));
  EVP_PKEY* key = nullptr;
  need(gen && EVP_PKEY_keygen_init(gen.get()) == 1, "key generation");
  if (rsaBits > 0) need(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), rsaBits) == 1, "key size");
  if (rsaBits == 0) need(EVP_PKEY_CTX_set_group_name(gen.get(), "P-256") == 1, "curve");
  // key starts as null, so OpenSSL allocates the key and the returned Pkey takes ownership of it.
  need(EVP_PKEY_generate(gen.get(), &key) == 1, "key generation");
  return Pkey(key);
}

void writeAll(int fd, const std::string& data, off_t at) {
  // pwrite may write less than asked, so the loop goes on from the bytes already done. An error or
  // a write of zero bytes throws, and empty data writes nothing.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    need(n > 0, "scratch write");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct JobFloor::Keys {
  Pkey rsa;
  Pkey shop;
};

JobFloor::JobFloor(int rsaBits, std::size_t documentBytes, std::string folder)
    : keys_(std::make_unique<Keys>()), document_(documentBytes, '\x25'), folder_(std::move(folder)) {
  keys_->rsa = generate("RSA", rsaBits);
  keys_->shop = generate("EC", 0);

  const std::string contentKey(32, '\x5a');
  Ctx enc = oaep(keys_->rsa.get(), EVP_PKEY_encrypt_init);
  std::size_t size = 0;
  // With no output buffer the call only reports the size needed, which for RSA is that of the
  // modulus: 256 bytes for a 2048-bit key. In the second call size goes in as the room available
  // and comes back as the length written.
  need(EVP_PKEY_encrypt(enc.get(), nullptr, &size, bytes(contentKey), contentKey.size()) == 1, "RSA-OAEP encryption");
  sealed_.resize(size);
  need(EVP_PKEY_encrypt(enc.get(), bytes(sealed_), &size, bytes(contentKey), contentKey.size()) == 1,
       "RSA-OAEP encryption");
  sealed_.resize(size);

  // The shop signs the sealed key, the nonce and the ciphertext with its tag.
  signedParts_ = sealed_ + std::string(12, '\x01') + document_ + std::string(16, '\x02');
  MdCtx sign(EVP_MD_CTX_new());
  need(sign && EVP_DigestSignInit_ex(sign.get(), nullptr, "SHA256", nullptr, nullptr, keys_->shop.get(), nullptr) == 1,
       "ECDSA set-up");
  // This first call gives an upper bound. An ECDSA signature is DER-encoded and varies in length,
  // so the string is cut to the real size after signing; leftover bytes would spoil the
  // verification.
  need(EVP_DigestSign(sign.get(), nullptr, &size, bytes(signedParts_), signedParts_.size()) == 1, "ECDSA signing");
  signature_.resize(size);
  need(EVP_DigestSign(sign.get(), bytes(signature_), &size, bytes(signedParts_), signedParts_.size()) == 1,
       "ECDSA signing");
  signature_.resize(size);
}

// Defined here, where Keys is complete, because unique_ptr needs the full type to delete it.
JobFloor::~JobFloor() = default;

JobFloor::Rate JobFloor::measure(std::chrono::milliseconds atLeast) const {
  // Set up once, so the decryption figure holds no set-up cost. The verification context, by
  // contrast, is made anew in each pass and is timed.
  Ctx dec = oaep(keys_->rsa.get(), EVP_PKEY_decrypt_init);
  std::string opened(sealed_.size(), '\0');
  std::string overwrite(document_.size(), '\0');
  const std::string path = folder_ + "/floor-scratch.pdf";
  Clock::duration decrypt{}, verify{}, scratch{};
  long count = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < atLeast) {
    const auto t0 = Clock::now();
    // Reset in each pass, because the call replaces it with the length of the opened key, 32.
    std::size_t size = opened.size();
    need(EVP_PKEY_decrypt(dec.get(), bytes(opened), &size, bytes(sealed_), sealed_.size()) == 1 && size == 32,
         "RSA-OAEP decryption");
    const auto t1 = Clock::now();
    MdCtx check(EVP_MD_CTX_new());
    need(check &&
             EVP_DigestVerifyInit_ex(check.get(), nullptr, "SHA256", nullptr, nullptr, keys_->shop.get(), nullptr) ==
                 1 &&
             EVP_DigestVerifyUpdate(check.get(), signedParts_.data(), signedParts_.size()) == 1 &&
             EVP_DigestVerifyFinal(check.get(), bytes(signature_), signature_.size()) == 1,
         "ECDSA verification");
    const auto t2 = Clock::now();
    // O_EXCL refuses a file that already exists, so each pass depends on the unlink at the end of
    // the one before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    need(fd >= 0, "scratch create");
    writeAll(fd, document_, 0);
    // Making the random bytes counts towards the scratch share, as does writing them over the
    // document from offset 0.
    need(RAND_bytes(bytes(overwrite), static_cast<int>(overwrite.size())) == 1, "random bytes");
    writeAll(fd, overwrite, 0);
    need(::fsync(fd) == 0 && ::close(fd) == 0 && ::unlink(path.c_str()) == 0, "scratch flush and removal");
    const auto t3 = Clock::now();
    decrypt += t1 - t0;
    verify += t2 - t1;
    scratch += t3 - t2;
    ++count;
  }
  const auto seconds = [count](Clock::duration d) { return std::chrono::duration<double>(d).count() / static_cast<double>(count); };
  // The rate comes from the three shares and leaves out the loop's own overhead. Shares of 1.0,
  // 0.2 and 0.8 ms add up to 2 ms, which is 500 floors a second.
  return {.perSecond = 1 / (seconds(decrypt) + seconds(verify) + seconds(scratch)),
          .decrypt = seconds(decrypt),
          .verify = seconds(verify),
          .scratch = seconds(scratch)};
}

}  // namespace qm::bench
