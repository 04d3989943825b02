/*
 * Exercises the local cloud's worker connection from both ends: a WebSocket client plays the
 * worker, and admin requests set up shops, push messages and read back what the server recorded.
 * Each test has a fresh cloud holding one shop with worker 7, and most begin by resuming as that
 * worker. What a reply on the socket confirms is checked directly; what the server does without
 * replying is polled through the admin side. The switches that make the server misbehave, such as
 * silence, stalls, drops and malformed text, are tested here as well.
 */
#include <boost/beast/websocket/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "devcloud/crypto.h"
#include "local_cloud.h"
#include "opener.h"
#include "ws_client.h"

namespace {

using Client = WsClient<false>;
using boost::json::object;

// A missing key or a value of another type gives an empty string, so a comparison fails with a
// readable message instead of an exception. The value itself must be an object.
std::string text(const boost::json::value& value, const char* key) {
  const auto* found = value.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

struct Connection : ::testing::Test {
  boost::json::object vectors = envelopeVectors();
  // Members are initialised in the order of declaration, so vectors has to stay above this line.
  std::string workerPublicKey = text(vectors, "workerPublicKey");
  LocalCloud cloud;

  // The tests count on what this adds: alpha.example with worker 7, whose token is tok-7.
  Connection() { cloud.addAlphaShop(workerPublicKey); }

  // Asks the server each time, since the key belongs to this cloud; an unknown domain gives an
  // empty string.
  std::string shopKey(const std::string& domain = "alpha.example") {
    const auto shops = cloud.admin("GET", "/shops");
    for (const auto& shop : shops.at("shops").as_array()) {
      if (text(shop, "domain") == domain) return text(shop, "publicKey");
    }
    return {};
  }

  // A client that resumed as worker 7.
  std::unique_ptr<Client> resumed() {
    auto client = std::make_unique<Client>(cloud.port(), "alpha.example");
    client->send(resumeMessage(7, "tok-7"));
    // Reading the reply here also takes it off the socket, so the next read gets what the test
    // itself provoked.
    EXPECT_EQ(text(client->readJson(), "type"), "resumed");
    return client;
  }

  // Waits until the connection is recorded as closed, because the server notices an end some time
  // after the client does. Fields such as the close code are read after that. Ids count up from 1
  // in the order of connecting.
  object connectionRecord(std::int64_t id) {
    auto all = waitForAdmin(cloud, "/connections", [&](const boost::json::value& value) {
      for (const auto& c : value.at("connections").as_array()) {
        if (c.at("connectionId").as_int64() == id && !c.at("open").as_bool()) return true;
      }
      return false;
    });
    for (const auto& c : all.at("connections").as_array()) {
      if (c.at("connectionId").as_int64() == id) return c.as_object();
    }
    return {};
  }
};

TEST_F(Connection, resumeIsAcceptedOnlyForTheShopsOwnWorkerAndToken) {
  cloud.admin("POST", "/shops", {{"domain", "beta.example"}, {"name", "Beta"}});
  // Starting from the accepted case, the others change the token, the worker or the shop alone.
  // beta.example exists but does not own worker 7, gamma.example was never added, and the last
  // case names no shop.
  const struct {
    std::string shop;
    std::int64_t workerId;
    std::string token;
    bool accepted;
  } cases[] = {
      {"alpha.example", 7, "tok-7", true},   {"alpha.example", 7, "tok-8", false},
      {"alpha.example", 8, "tok-7", false},  {"beta.example", 7, "tok-7", false},
      {"gamma.example", 7, "tok-7", false},  {"", 7, "tok-7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shop + " " + std::to_string(c.workerId) + " " + c.token);
    Client client(cloud.port(), c.shop);
    client.send(resumeMessage(c.workerId, c.token));
    auto reply = client.readJson();
    if (c.accepted) {
      // Compares the whole reply, so an extra or missing member fails too; the order of members
      // does not matter.
      EXPECT_EQ(reply, (object{{"type", "resumed"},
                               {"name", "Front desk"},
                               {"shopName", "Alpha Shop"},
                               {"publicIp", "127.0.0.1"},
                               {"shopPublicKey", shopKey()}}));
    } else {
      EXPECT_EQ(text(reply, "type"), "error");
      EXPECT_FALSE(text(reply, "message").empty());
    }
  }
}

TEST_F(Connection, quotedWorkerIdInResumeIsRejected) {
  Client client(cloud.port(), "alpha.example");
  // Sent as text to keep the quotes: the same worker and token resume when the id is the number 7.
  client.sendText(R"({"connectionToken":"tok-7","type":"resume","workerId":"7"})");
  EXPECT_EQ(text(client.readJson(), "type"), "error");
}

TEST_F(Connection, helloWithAPairingKeyPairsOnceAndTheIssuedTokenResumes) {
  cloud.admin("POST", "/pairing-keys", {{"shop", "alpha.example"}, {"pairingKey", "pk-1"}});
  const object hello{
      {"name", "Quillmark Worker"}, {"pairingKey", "pk-1"}, {"publicKey", workerPublicKey}, {"type", "hello"}};

  Client first(cloud.port(), "alpha.example");
  first.send(hello);
  auto paired = first.readJson();
  ASSERT_EQ(text(paired, "type"), "paired");
  const std::int64_t id = paired.at("workerId").as_int64();
  // 7 is already taken by the fixture's worker, so pairing must hand out a new id.
  EXPECT_NE(id, 7);
  EXPECT_EQ(text(paired, "shopPublicKey"), shopKey());
  EXPECT_EQ(text(paired, "shopName"), "Alpha Shop");
  EXPECT_EQ(text(paired, "name"), "Quillmark Worker");
  EXPECT_EQ(text(cloud.admin("GET", "/workers/" + std::to_string(id)), "publicKey"), workerPublicKey);

  Client again(cloud.port(), "alpha.example");
  // Uses the id and token just issued, which proves that pairing stored them and did not merely
  // send them.
  again.send(resumeMessage(id, text(paired, "connectionToken")));
  EXPECT_EQ(text(again.readJson(), "type"), "resumed");

  // The same hello again: its pairing key was used up by the first client.
  Client reused(cloud.port(), "alpha.example");
  reused.send(hello);
  EXPECT_EQ(text(reused.readJson(), "type"), "error");
}

TEST_F(Connection, helloIsRejectedForAnUnknownKeyOrAPublicKeyThatIsNotRsa) {
  cloud.admin("POST", "/pairing-keys", {{"shop", "alpha.example"}, {"pairingKey", "pk-1"}});
  // One thing is wrong in each pair. The first has a good public key with an unknown pairing key;
  // the second has the valid pk-1 with the shop's key, which is not RSA.
  for (const auto& [key, publicKey] : {std::pair<std::string, std::string>{"pk-2", workerPublicKey},
                                       std::pair<std::string, std::string>{"pk-1", shopKey()}}) {
    Client client(cloud.port(), "alpha.example");
    client.send({{"name", "Quillmark Worker"}, {"pairingKey", key}, {"publicKey", publicKey}, {"type", "hello"}});
    EXPECT_EQ(text(client.readJson(), "type"), "error") << key;
  }
}

TEST_F(Connection, workerMessagesAreKeptInOrderAndTheLatestPrintersReportWins) {
  auto client = resumed();
  const object first{{"type", "printers"}, {"printers", boost::json::array{object{{"name", "A"}, {"hidden", false}}}}};
  // A null list and an additional member: the worker's record must hold this whole message, not a
  // merge with the first one.
  const object second{{"type", "printers"}, {"printers", nullptr}, {"localIp4", "10.0.0.2"}};
  client->send(first);
  client->send(second);
  cloud.admin("POST", "/stats", {{"shop", "alpha.example"}, {"workflowCount", 3}, {"printedToday", 12}});
  // The answer doubles as a barrier. Messages on one connection are handled in order, so once the
  // stats arrive both printers reports have been stored and the admin side can be read without
  // polling.
  client->send({{"type", "requestStats"}});
  EXPECT_EQ(client->readJson(), (object{{"type", "stats"}, {"workflowCount", 3}, {"printedToday", 12}}));

  auto worker = cloud.admin("GET", "/workers/7");
  EXPECT_EQ(worker.at("printers"), second);
  EXPECT_TRUE(worker.at("connected").as_bool());
  std::vector<std::string> types;
  for (const auto& message : worker.at("messages").as_array()) {
    types.push_back(text(message, "type"));
    EXPECT_FALSE(text(message, "at").empty());
  }
  // The resume itself is kept as the first message, so index 1 below is the first printers report.
  EXPECT_EQ(types, (std::vector<std::string>{"resume", "printers", "printers", "requestStats"}));
  EXPECT_EQ(text(worker.at("messages").at(1), "text"), boost::json::serialize(first));
}

TEST_F(Connection, scrubDeletesTheWorkerSoLaterResumesAreRejected) {
  auto client = resumed();
  client->send({{"type", "scrub"}});
  // A scrub has no reply, so the deletion is awaited through the admin side.
  waitForAdmin(cloud, "/workers", [](const boost::json::value& v) { return v.at("workers").as_array().empty(); });
  // The last argument is the HTTP status expected instead of success.
  cloud.admin("GET", "/workers/7", {}, 404);

  Client later(cloud.port(), "alpha.example");
  later.send(resumeMessage(7, "tok-7"));
  EXPECT_EQ(text(later.readJson(), "type"), "error");
}

TEST_F(Connection, aJobOpensWithTheWorkersKeyAndItsResultIsRecorded) {
  auto client = resumed();
  const std::string document = "%PDF-1.7 job body";
  auto sent = cloud.admin("POST", "/jobs",
                          {{"workerId", 7},
                           {"document", qm::devcloud::base64Encode(document)},
                           {"printerName", "Label printer"},
                           {"savePath", "Invoices"},
                           {"saveName", "order-1001"}});
  const std::string jobId = text(sent, "jobId");
  auto job = client->readJson();
  EXPECT_EQ(text(job, "type"), "job");
  EXPECT_EQ(text(job, "jobId"), jobId);
  EXPECT_EQ(text(job, "printerName"), "Label printer");
  EXPECT_EQ(text(job, "savePath"), "Invoices");
  EXPECT_EQ(text(job, "saveName"), "order-1001");
  // The private half of the key pair whose public half the fixture registered for worker 7;
  // another key could not open the job.
  qm::devcloud::Pkey workerKey(rsaPrivateKey(text(vectors, "workerPrivateKey")));
  // Opening takes both keys: the worker's private key for the content and the shop's public key
  // for the signature.
  auto opened = openJob(text(job, "encryptedKey"), text(job, "iv"), text(job, "ciphertext"), text(job, "signature"),
                        workerKey.get(), shopKey());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, document);

  client->send({{"error", "printer offline"}, {"jobId", jobId}, {"success", false}, {"type", "jobResult"}});
  // The result is null until the server has processed the worker's message.
  auto result = waitForAdmin(cloud, "/jobs/" + jobId, [](const boost::json::value& v) {
    return !v.at("result").is_null();
  });
  EXPECT_EQ(result.at("result").at("success"), false);
  EXPECT_EQ(text(result.at("result"), "error"), "printer offline");
}

TEST_F(Connection, jobsNeedAConnectedWorkerWithAKey) {
  // Worker 7 has a key but no connection yet, hence the conflict.
  cloud.admin("POST", "/jobs", {{"workerId", 7}, {"document", ""}}, 409);
  // The opposite case: worker 9 connects but was added without a public key, so nothing could be
  // encrypted for it.
  cloud.admin("POST", "/workers", {{"shop", "alpha.example"}, {"workerId", 9}, {"connectionToken", "tok-9"}});
  Client keyless(cloud.port(), "alpha.example");
  keyless.send(resumeMessage(9, "tok-9"));
  // Waits for the reply, so the refusal below cannot be due to a connection not yet resumed.
  keyless.readJson();
  cloud.admin("POST", "/jobs", {{"workerId", 9}, {"document", ""}}, 409);
}

TEST_F(Connection, adminPushReachesTheWorkerVerbatim) {
  auto client = resumed();
  // The capitalised names are not the ones the server uses itself, so receiving them unchanged
  // shows that the text is not parsed and rebuilt.
  cloud.admin("POST", "/push", {{"workerId", 7}, {"text", R"({"Type":"stats","WorkflowCount":4})"}});
  EXPECT_EQ(client->read().value_or(""), R"({"Type":"stats","WorkflowCount":4})");
  cloud.admin("POST", "/push", {{"workerId", 8}, {"text", "{}"}}, 409);
}

TEST_F(Connection, oversizeMessagesHaveTheAskedSizeAndTheWorkersCloseCodeIsKept) {
  constexpr std::int64_t kSize = 70000;
  // The client's limit equals the message size: 70000 bytes still pass, and with 69999 below the
  // same message is refused.
  Client roomy(cloud.port(), "alpha.example", kSize);
  roomy.send(resumeMessage(7, "tok-7"));
  roomy.readJson();
  cloud.admin("POST", "/oversize", {{"workerId", 7}, {"bytes", kSize}});
  auto message = roomy.read();
  ASSERT_TRUE(message);
  EXPECT_EQ(static_cast<std::int64_t>(message->size()), kSize);
  EXPECT_EQ(text(boost::json::parse(*message), "type"), "padding");

  Client tight(cloud.port(), "alpha.example", kSize - 1);
  tight.send(resumeMessage(7, "tok-7"));
  tight.readJson();
  // Both clients resumed as worker 7, so the push has to name the second connection by its id.
  auto sent = cloud.admin("POST", "/oversize", {{"connectionId", 2}, {"bytes", kSize}});
  EXPECT_EQ(sent.at("connections"), (boost::json::array{2}));
  EXPECT_EQ(tight.read().error(), boost::beast::websocket::error::message_too_big);
  auto record = connectionRecord(2);
  // 1009 is the WebSocket close code for a message that is too big. The client sends it, and the
  // server must keep it.
  EXPECT_EQ(record.at("closeCode"), 1009);
}

TEST_F(Connection, malformedMessagesCannotBeDecodedAsAServerMessage) {
  auto client = resumed();
  for (const char* kind : {"notJson", "notObject", "quotedWorkerId", "fraction"}) {
    cloud.admin("POST", "/malformed", {{"workerId", 7}, {"kind", kind}});
    auto message = client->read();
    ASSERT_TRUE(message) << kind;
    boost::system::error_code ec;
    auto value = boost::json::parse(*message, ec);
    // Spells out what a receiver needs: valid JSON, an object, and whole numbers in the two number
    // fields. A quoted or fractional number fails is_int64(), so each kind breaks at least one of
    // these conditions.
    const bool decodable = !ec && value.is_object() &&
                           (!value.as_object().contains("workerId") || value.at("workerId").is_int64()) &&
                           (!value.as_object().contains("workflowCount") || value.at("workflowCount").is_int64());
    EXPECT_FALSE(decodable) << kind << ": " << *message;
  }
  // An unknown kind is refused, so a misspelt one in a test cannot pass unnoticed.
  cloud.admin("POST", "/malformed", {{"workerId", 7}, {"kind", "other"}}, 400);
}

TEST_F(Connection, dropEndsTheConnectionWithoutACloseFrame) {
  auto client = resumed();
  cloud.admin("POST", "/drop", {{"shop", "alpha.example"}});
  auto failed = client->read();
  ASSERT_FALSE(failed);
  // Beast reports closed only after a close frame. Any other error means that the connection
  // simply ended.
  EXPECT_NE(failed.error(), boost::beast::websocket::error::closed) << failed.error().message();
  EXPECT_FALSE(cloud.admin("GET", "/workers/7").at("connected").as_bool());
}

TEST_F(Connection, silentShopsNeverAnswerTheHandshake) {
  cloud.admin("POST", "/switches", {{"shop", "alpha.example"}, {"silent", true}});
  Client client(cloud.port(), "alpha.example");
  client.send(resumeMessage(7, "tok-7"));
  // The read has to run out of time: neither a refusal nor a reply may come within the half
  // second.
  EXPECT_FALSE(client.read(std::chrono::milliseconds(500)));
  auto connections = cloud.admin("GET", "/connections").at("connections").as_array();
  EXPECT_EQ(text(connections.back(), "state"), "silent");
}

TEST_F(Connection, rejectNextResumeRejectsExactlyOnce) {
  // Names no shop and applies to the next resume that arrives; the two after it succeed with the
  // same worker and token.
  cloud.admin("POST", "/switches", {{"rejectNextResume", true}});
  for (const char* expected : {"error", "resumed", "resumed"}) {
    Client client(cloud.port(), "alpha.example");
    client.send(resumeMessage(7, "tok-7"));
    EXPECT_EQ(text(client.readJson(), "type"), expected);
  }
}

TEST_F(Connection, nextHandshakeReplyIsSentVerbatimOnce) {
  // Wrong in two ways for a resume, with another type and a quoted id, so the server must be
  // passing the text on without looking at it.
  const std::string raw = R"({"type":"paired","workerId":"7","connectionToken":"x"})";
  cloud.admin("POST", "/switches", {{"shop", "alpha.example"}, {"nextHandshakeReply", raw}});
  Client first(cloud.port(), "alpha.example");
  first.send(resumeMessage(7, "tok-7"));
  EXPECT_EQ(first.read().value_or(""), raw);
  Client second(cloud.port(), "alpha.example");
  second.send(resumeMessage(7, "tok-7"));
  EXPECT_EQ(text(second.readJson(), "type"), "resumed");
}

TEST_F(Connection, shopKeySwitchChangesTheKeyInFirstReplies) {
  const struct {
    std::string kind;
    int keyType;  // 0: no key at all
    int bits;
  } cases[] = {{"p384", EVP_PKEY_EC, 384}, {"rsa", EVP_PKEY_RSA, 2048}, {"missing", 0, 0}, {"p256", EVP_PKEY_EC, 256}};
  // The switch is set anew for each case on the same shop, so the last one also shows that a key
  // comes back after "missing".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    cloud.admin("POST", "/switches", {{"shop", "alpha.example"}, {"shopKey", c.kind}});
    Client client(cloud.port(), "alpha.example");
    client.send(resumeMessage(7, "tok-7"));
    auto reply = client.readJson();
    ASSERT_EQ(text(reply, "type"), "resumed");
    if (c.keyType == 0) {
      EXPECT_FALSE(reply.contains("shopPublicKey"));
      continue;
    }
    auto der = decodeBase64(text(reply, "shopPublicKey"));
    ASSERT_TRUE(der);
    // d2i_PUBKEY moves the pointer it is given, so it gets a separate one and der stays usable.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
    qm::devcloud::Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.keyType);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
  }
}

TEST_F(Connection, workerPingsAreCounted) {
  Client client(cloud.port(), "alpha.example");
  client.send(resumeMessage(7, "tok-7"));
  client.readJson();
  client.ping();
  // The admin side is polled because the test gets no message for a ping; back() is the newest
  // connection.
  auto connections = waitForAdmin(cloud, "/connections", [](const boost::json::value& v) {
    return v.at("connections").as_array().back().at("pings").as_int64() == 1;
  });
  EXPECT_EQ(connections.at("connections").as_array().back().at("pings"), 1);
}

// As behind a peer gone silent: nothing is read, so pings go unanswered and
// uncounted, nothing is written, and the socket stays open until dropped.
TEST_F(Connection, stallLeavesTheSocketOpenAndSilent) {
  auto client = resumed();
  cloud.admin("POST", "/stall", {{"shop", "alpha.example"}});
  client->ping();
  // The push is accepted although the connection is stalled, but nothing of it may reach the
  // client.
  cloud.admin("POST", "/push", {{"text", R"({"type":"stats"})"}, {"shop", "alpha.example"}});
  EXPECT_FALSE(client->read(std::chrono::milliseconds(500)));
  auto record = cloud.admin("GET", "/connections").at("connections").at(0);
  EXPECT_EQ(record.at("open"), true);
  EXPECT_EQ(record.at("stalled"), true);
  // The ping was sent before this reading, yet stays uncounted because the server no longer reads.
  EXPECT_EQ(record.at("pings"), 0);
  cloud.admin("POST", "/drop", {{"shop", "alpha.example"}});
  // Id 1 is the only connection of this test. The reason shows that the drop also reaches a
  // stalled socket.
  EXPECT_EQ(text(connectionRecord(1), "closeReason"), "dropped while stalled");
}

TEST_F(Connection, rawShopNameGoesIntoFirstRepliesAsItStands) {
  // In a raw string the escape stays six plain characters. It names half of a surrogate pair,
  // which strict JSON parsers refuse, so the reply below is read as text and not parsed.
  cloud.admin("POST", "/switches", {{"shop", "alpha.example"}, {"rawShopName", R"(Caf\ud83d)"}});
  Client client(cloud.port(), "alpha.example");
  client.send(resumeMessage(7, "tok-7"));
  const auto reply = client.read().value_or("");
  EXPECT_TRUE(reply.starts_with(R"({"type":"resumed",)")) << reply;
  // The shop name has to be the last member, with the escape exactly as it was set.
  EXPECT_TRUE(reply.ends_with(R"(,"shopName":"Caf\ud83d"})")) << reply;
}

}  // namespace
