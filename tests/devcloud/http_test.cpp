/*
 * Drives the local cloud over real loopback HTTP: the address echo, device pairing, release
 * manifest and download, saved state, and admin error answers. Tests set up a condition through
 * the admin port and then check what the main port answers. Pairing runs from start, through a
 * claim by device code, to a poll by token that hands out the identity used to resume over a
 * WebSocket. Clouds live inside single tests, so settings and counters don't carry over between
 * them.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "devcloud/crypto.h"
#include "devcloud/release.h"
#include "local_cloud.h"
#include "opener.h"
#include "ws_client.h"

namespace {

using boost::json::object;

std::string text(const boost::json::value& value, const char* key) {
  const auto* found = value.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

// A parse error is recorded as a test failure but doesn't stop the test; the caller then gets a
// null value.
boost::json::value json(const qm::devcloud::AdminReply& reply) {
  boost::system::error_code ec;
  auto value = boost::json::parse(reply.body, ec);
  EXPECT_FALSE(ec) << reply.body;
  return value;
}

TEST(Echo, answersTheCallersAddressOnEachFamily) {
  LocalCloud cloud;
  auto v4 = cloud.http("GET", "/echo/ip");
  EXPECT_EQ(v4.status, 200);
  EXPECT_EQ(v4.body, "127.0.0.1");
  // Comes after the IPv4 checks, so a host without IPv6 still runs those before the skip.
  if (!cloud.hasIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(cloud.http("GET", "/echo/ip", {}, true).body, "::1");
}

TEST(Echo, switchesChangeOnlyTheChosenFamily) {
  LocalCloud cloud;
  const struct {
    object setting;
    long status;
    std::string body;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {{{"mode", "status"}, {"status", 204}, {"family", "ipv4"}}, 204, "", {}},
      {{{"mode", "body"}, {"body", "<html>busy</html>"}, {"family", "ipv4"}}, 200, "<html>busy</html>", {}},
      {{{"mode", "stall"}, {"stallMs", 400}, {"family", "ipv4"}}, 200, "127.0.0.1", std::chrono::milliseconds(400)},
      {{{"mode", "address"}}, 200, "127.0.0.1", {}},
  };
  // The cases share one cloud and run in order, so each setting has to replace the one before it.
  // The last names no family and brings IPv4 back to its plain answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.setting, "mode"));
    cloud.admin("POST", "/echo", c.setting);
    // Started after the admin call so that only the echo request is timed. There is just a lower
    // bound, which a slow machine can't break.
    const auto start = std::chrono::steady_clock::now();
    auto reply = cloud.http("GET", "/echo/ip");
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Asked again after each switch, to show that a change aimed at IPv4 leaves the IPv6 answer
    // alone.
    if (cloud.hasIpv6()) {
      EXPECT_EQ(cloud.http("GET", "/echo/ip", {}, true).body, "::1");
    }
  }
}

struct Device : ::testing::Test {
  LocalCloud cloud;
  std::string workerPublicKey = text(envelopeVectors(), "workerPublicKey");

  // Worker 7 is added without a public key here; the key from the vectors belongs to the device
  // being paired.
  Device() { cloud.addAlphaShop(); }

  // The key is pasted into the JSON text unescaped, so it must contain no quote or backslash.
  object start() {
    auto reply = cloud.http("POST", "/device/start",
                            R"({"hostname":"till-1","publicKey":")" + workerPublicKey + R"("})");
    EXPECT_EQ(reply.status, 200);
    return json(reply).as_object();
  }

  // Returns the unparsed reply because some callers check for a status other than 200.
  qm::devcloud::AdminReply poll(const object& started) {
    return cloud.http("POST", "/device/poll", R"({"pollToken":")" + text(started, "pollToken") + R"("})");
  }
};

TEST_F(Device, aClaimedCodeHandsOutAnIdentityThatResumes) {
  auto started = start();
  EXPECT_EQ(started.at("expiresInSeconds"), 600);
  EXPECT_FALSE(text(started, "deviceCode").empty());
  EXPECT_FALSE(text(started, "adminAppPath").empty());
  // Comparing the whole object means that an extra field, such as an identity handed out too
  // early, would fail the test.
  EXPECT_EQ(json(poll(started)), (object{{"status", "pending"}}));

  // The claim names the device by its deviceCode while the device itself polls with its pollToken,
  // so the two sides meet through the cloud's record of the start.
  auto worker =
      cloud.admin("POST", "/device/claim", {{"deviceCode", started.at("deviceCode")}, {"shop", "alpha.example"}});
  EXPECT_EQ(text(worker, "name"), "till-1");
  EXPECT_EQ(text(worker, "publicKey"), workerPublicKey);
  auto claimed = json(poll(started));
  EXPECT_EQ(claimed, (object{{"status", "claimed"},
                             {"workerId", worker.at("workerId")},
                             {"connectionToken", worker.at("connectionToken")},
                             {"shopDomain", "alpha.example"}}));

  // Using the identity is the real proof: the id and token from the poll must be accepted as they
  // stand.
  WsClient<false> client(cloud.port(), "alpha.example");
  client.send(resumeMessage(claimed.at("workerId").as_int64(), text(claimed, "connectionToken")));
  EXPECT_EQ(text(client.readJson(), "type"), "resumed");
}

TEST_F(Device, codesExpireByAdminOrByLifetime) {
  auto expired = start();
  cloud.admin("POST", "/device/expire", {{"deviceCode", expired.at("deviceCode")}});
  EXPECT_EQ(json(poll(expired)), (object{{"status", "expired"}}));
  // An expired code can no longer be claimed, even for a shop that exists; the conflict is
  // reported as 409.
  cloud.admin("POST", "/device/claim", {{"deviceCode", expired.at("deviceCode")}, {"shop", "alpha.example"}}, 409);

  // A lifetime of zero makes the next code expire at once, so the test needs no sleep. The setting
  // has to come before start() to apply to that code.
  cloud.admin("POST", "/device/settings", {{"expiresInSeconds", 0}});
  auto shortLived = start();
  EXPECT_EQ(shortLived.at("expiresInSeconds"), 0);
  EXPECT_EQ(json(poll(shortLived)), (object{{"status", "expired"}}));
}

TEST_F(Device, autoClaimClaimsEveryLaterCodeUntilTurnedOff) {
  cloud.admin("POST", "/device/auto-claim", {{"shop", "nowhere.example"}}, 404);
  cloud.admin("POST", "/device/auto-claim", {{"shop", "alpha.example"}, {"name", "Demo till"}});
  auto first = start();
  // No claim call is made in between, so the first poll must already find the code claimed.
  auto claimed = json(poll(first));
  EXPECT_EQ(text(claimed, "status"), "claimed");
  EXPECT_EQ(text(claimed, "shopDomain"), "alpha.example");
  auto worker = cloud.admin("GET", "/workers/" + std::to_string(claimed.at("workerId").as_int64()));
  EXPECT_EQ(text(worker, "name"), "Demo till");

  cloud.admin("POST", "/device/auto-claim", {{"shop", ""}});
  // After the setting changes, a new code waits for a claim again.
  EXPECT_EQ(json(poll(start())), (object{{"status", "pending"}}));
}

TEST_F(Device, injectedAnswersReplaceOnlyTheNextCalls) {
  auto started = start();
  // A count of 2 uses up exactly the next two polls. The third gets the real answer, still
  // pending, which shows that the injected failures left the code's state alone.
  cloud.admin("POST", "/device/fail", {{"endpoint", "poll"}, {"status", 500}, {"count", 2}});
  EXPECT_EQ(poll(started).status, 500);
  EXPECT_EQ(poll(started).status, 500);
  EXPECT_EQ(json(poll(started)), (object{{"status", "pending"}}));

  cloud.admin("POST", "/device/fail", {{"endpoint", "start"}, {"status", 200}, {"body", ""}});
  auto empty = cloud.http("POST", "/device/start", R"({"hostname":"h","publicKey":")" + workerPublicKey + R"("})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(Device, badRequestsAreRefused) {
  // A missing key and a malformed one both give 400, an unknown token gives 404, and a GET on the
  // poll path gives 404 too.
  EXPECT_EQ(cloud.http("POST", "/device/start", R"({"hostname":"h"})").status, 400);
  EXPECT_EQ(cloud.http("POST", "/device/start", R"({"hostname":"h","publicKey":"AAAA"})").status, 400);
  EXPECT_EQ(cloud.http("POST", "/device/poll", R"({"pollToken":"nope"})").status, 404);
  EXPECT_EQ(cloud.http("GET", "/device/poll").status, 404);
}

struct Release : ::testing::Test {
  // The process id keeps test processes running side by side out of each other's directory. Tests
  // within one process reuse the path, which is why the destructor removes it.
  std::string dir = std::filesystem::temp_directory_path() / ("devcloud-release-" + std::to_string(::getpid()));
  // The literal is split because E is a hex digit: written in one piece, the escape would read on
  // as \x7fE.
  std::string executable = "\x7f" "ELF release bytes\n";
  std::string publicKey;

  Release() {
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(qm::files::writeAll(dir + "/version", "0.9.1\n", 0644));
    EXPECT_TRUE(qm::files::writeAll(dir + "/quillmark-worker", executable, 0755));
    // The key is created in the file that the clouds below are given, so signatures they make can
    // be checked against publicKey.
    auto key = qm::devcloud::loadOrCreateReleaseKey(dir + "/release.pem", true);
    EXPECT_TRUE(key);
    publicKey = key->second;
  }
  ~Release() override { std::filesystem::remove_all(dir); }
};

TEST_F(Release, manifestSignsTheDigestTextOfTheExecutableItServes) {
  LocalCloud cloud({.stateDir = {}, .releaseDir = dir, .releaseKey = dir + "/release.pem"});
  auto manifest = json(cloud.http("GET", "/worker/version?platform=linux"));
  // The version file ends in a newline, which must not reach the manifest.
  EXPECT_EQ(text(manifest, "version"), "0.9.1");
  const std::string digest = text(manifest, "sha256");
  EXPECT_EQ(digest, qm::devcloud::hexEncode(qm::devcloud::sha256(executable)));
  EXPECT_EQ(publicKey.size(), 44u);
  // The signature covers the 64 hex characters of the digest, not its 32 raw bytes. The second
  // check, over the raw bytes, must fail, which pins down the signed form.
  EXPECT_TRUE(verifyEd25519(publicKey, digest, text(manifest, "signature")));
  EXPECT_FALSE(verifyEd25519(publicKey, qm::devcloud::sha256(executable), text(manifest, "signature")));

  auto download = cloud.http("GET", "/download/quillmark-worker");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, executable);
  EXPECT_EQ(cloud.http("GET", "/worker/version?platform=windows").status, 404);
  // The key file lies in the release directory itself, so this checks that being there doesn't
  // make a file downloadable, whether named plainly or through an encoded slash.
  EXPECT_EQ(cloud.http("GET", "/download/release.pem").status, 404);
  EXPECT_EQ(cloud.http("GET", "/download/..%2Frelease.pem").status, 404);
}

TEST_F(Release, overridesReplaceSingleFieldsUntilReset) {
  LocalCloud cloud({.stateDir = {}, .releaseDir = dir, .releaseKey = dir + "/release.pem"});
  cloud.admin("POST", "/release", {{"version", "v1.0.0"}, {"signature", ""}, {"downloadStatus", 503}});
  auto manifest = json(cloud.http("GET", "/worker/version?platform=linux"));
  EXPECT_EQ(text(manifest, "version"), "v1.0.0");
  EXPECT_EQ(text(manifest, "signature"), "");
  EXPECT_EQ(cloud.http("GET", "/download/quillmark-worker").status, 503);

  // Reset and a new override travel in one request. The manifest answers 500 while the download is
  // back to 200, so the reset must take effect before the new status is set.
  cloud.admin("POST", "/release", {{"reset", true}, {"manifestStatus", 500}});
  EXPECT_EQ(cloud.http("GET", "/worker/version?platform=linux").status, 500);
  EXPECT_EQ(cloud.http("GET", "/download/quillmark-worker").status, 200);

  auto shown = cloud.admin("GET", "/release");
  // Two requests went to each endpoint, one before and one after the reset. The count therefore
  // includes calls answered with 503 or 500, and the reset doesn't clear it.
  EXPECT_EQ(shown.at("manifestRequests"), 2);
  EXPECT_EQ(shown.at("downloadRequests"), 2);
}

TEST(State, shopsWorkersAndPairingKeysSurviveARestart) {
  const std::string dir = std::filesystem::temp_directory_path() / ("devcloud-state-" + std::to_string(::getpid()));
  std::string shopKey;
  {
    LocalCloud cloud({.stateDir = dir, .releaseDir = {}, .releaseKey = {}});
    cloud.addAlphaShop();
    cloud.admin("POST", "/pairing-keys", {{"shop", "alpha.example"}, {"pairingKey", "pk-1"}});
    shopKey = text(cloud.admin("GET", "/shops").at("shops").at(0), "publicKey");
  }
  // Masking with perms::all leaves the nine rwx bits, which must equal 0600: read and write for
  // the owner and nothing for others.
  EXPECT_EQ(std::filesystem::status(dir + "/state.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  LocalCloud restarted({.stateDir = dir, .releaseDir = {}, .releaseKey = {}});
  EXPECT_EQ(text(restarted.admin("GET", "/shops").at("shops").at(0), "publicKey"), shopKey);
  EXPECT_EQ(restarted.admin("GET", "/pairing-keys").at("pairingKeys").as_array().size(), 1u);
  WsClient<false> client(restarted.port(), "alpha.example");
  // No shop or worker was added to the restarted cloud, so this resume works only if both came
  // from the saved state.
  client.send(resumeMessage(7, "tok-7"));
  EXPECT_EQ(text(client.readJson(), "shopPublicKey"), shopKey);
  std::filesystem::remove_all(dir);
}

TEST(Admin, refusesMalformedRequests) {
  LocalCloud cloud;
  const struct {
    std::string method;
    std::string path;
    std::string body;
    long status;
  } cases[] = {
      {"POST", "/shops", R"({"domain":"a.example"})", 400},
      {"POST", "/shops", R"({"domain":"a.example","name":7})", 400},
      {"POST", "/shops", "[1]", 400},
      {"POST", "/stats", R"({"shop":"none","workflowCount":1,"printedToday":2})", 404},
      {"POST", "/switches", R"({"shopKey":"p521"})", 400},
      {"POST", "/jobs", R"({"workerId":7,"document":"AA"})", 400},
      {"GET", "/nothing", "", 404},
      {"PUT", "/shops", "{}", 405},
  };
  for (const auto& c : cases) {
    // An empty body in the table becomes a null value, which admin() sends as no body at all.
    auto reply = cloud.admin(c.method, c.path, c.body.empty() ? boost::json::value() : boost::json::parse(c.body),
                             c.status);
    EXPECT_FALSE(text(reply, "error").empty()) << c.path;
  }
  // A host outside loopback must give a failure, not a reply.
  EXPECT_FALSE(qm::devcloud::loopbackRequest("http://192.0.2.1:80", "GET", "/shops"));
}

}  // namespace
