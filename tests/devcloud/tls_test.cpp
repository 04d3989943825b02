#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "local_cloud.h"
#include "ws_client.h"

namespace {

// A self-signed P-256 certificate for localhost and 127.0.0.1, written as
// cert.pem and key.pem into dir.
void writeTestCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen((dir + "/cert.pem").c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen((dir + "/key.pem").c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(Tls, theMainPortSpeaksWssAndStillAnswersPlainHttp) {
  const std::string dir = std::filesystem::temp_directory_path() / ("devcloud-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  writeTestCertificate(dir);
  {
    LocalCloud cloud({}, {.port = 0, .adminPort = 0, .tlsCert = dir + "/cert.pem", .tlsKey = dir + "/key.pem"});
    cloud.addAlphaShop();
    WsClient<true> client(cloud.port(), "alpha.example", 1 << 20, dir + "/cert.pem");
    client.send(resumeMessage(7, "tok-7"));
    EXPECT_EQ(client.readJson().at("type"), "resumed");
    EXPECT_EQ(cloud.admin("GET", "/connections").at("connections").at(0).at("tls"), true);
    EXPECT_EQ(cloud.http("GET", "/echo/ip").body, "127.0.0.1");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
