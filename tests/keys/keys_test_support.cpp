/*
 * Gives the sealing tests a throwaway home directory, file and shell helpers, hand-made blobs and
 * a way to run a body in a new process. A global environment sets the home and the variables that
 * depend on it before the first test runs, and the helpers build their paths from it. A child
 * started by inFreshProcess finds the directory through its inherited environment, so parent and
 * child use the same key file.
 */
#include "keys_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace qm::keys::test {
namespace {

// A fresh process inherits the parent's home through this variable, so the
// parent alone makes and removes it.
constexpr const char* kHomeVariable = "QM_KEYS_TEST_HOME";

std::string& home() {
  static std::string path;
  return path;
}

class KeysEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* inherited = std::getenv(kHomeVariable)) {
      home() = inherited;
    } else {
      // mkdtemp writes the chosen name over the six X's, so the pattern has to be a mutable
      // string.
      std::string pattern = std::filesystem::temp_directory_path() / "qm-keys-test.XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      home() = pattern;
      // A child takes the branch above and leaves this false, so its TearDown cannot delete the
      // directory the parent still uses.
      owner_ = true;
      ::setenv(kHomeVariable, pattern.c_str(), 1);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home() + "/state").c_str(), 1);
    // Never the developer's own keyring: only the with-keyring run, whose
    // bus and keyring are private, may reach a Secret Service.
    if (!withSecretService()) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }

  void TearDown() override {
    if (owner_) std::filesystem::remove_all(home());
  }

 private:
  bool owner_ = false;
};

// Registered during static initialisation, before main runs the tests; GoogleTest takes ownership
// of the object.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeysEnvironment);

}  // namespace

bool withSecretService() {
  const char* mode = std::getenv("QM_TEST_SEALING");
  return mode != nullptr && std::string_view(mode) == "secret-service";
}

unsigned char sealingVersion() { return withSecretService() ? 1 : 2; }

const std::string& testHome() { return home(); }

std::string keyFilePath() { return home() + "/state/quillmark-worker/sealing.key"; }

std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string sealUnderForeignKey(unsigned char version, std::string_view plain) {
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
  return sealUnderKey(version, key, plain);
}

std::string sealUnderKey(unsigned char version, std::string_view key, std::string_view plain) {
  // Version byte, 12-byte nonce, ciphertext, 16-byte tag: a one-byte plaintext gives 1 + 12 + 1 +
  // 16 = 30 bytes, with the ciphertext at offset 13 and the tag at 14.
  std::string blob(1 + 12 + plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = version;
  RAND_bytes(out + 1, 12);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()), out + 1,
                      nullptr);
  // A null output makes the version byte additional authenticated data: it stays readable, but the
  // tag covers it.
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, out, 1);
  EVP_EncryptUpdate(ctx.get(), out + 13, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  EVP_EncryptFinal_ex(ctx.get(), out + 13 + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 13 + plain.size());
  return blob;
}

void inFreshProcess(const std::function<std::string()>& body) {
  // "threadsafe" starts the binary anew; "fast" would fork this process
  // with its cached keys.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees just the exit status and stderr, so other results of body must travel through
  // a file. The empty pattern accepts whatever was printed.
  EXPECT_EXIT(
      {
        std::string problem = body();
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        // exit, not _Exit: the sanitizers' own checks at exit must still
        // be able to fail the process.
        std::exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace qm::keys::test
