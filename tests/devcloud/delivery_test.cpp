// Jobs broken on purpose on their way out: split into fragments, cut short
// on the wire, or followed by a drop.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "local_cloud.h"
#include "opener.h"
#include "ws_client.h"

namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// A missing key and a value that isn't a string both come back empty, so a failed lookup shows up
// as a failed comparison. The value itself must be an object, since as_object throws otherwise.
std::string text(const boost::json::value& value, const char* key) {
  const auto* found = value.as_object().if_contains(key);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

struct Delivery : ::testing::Test {
  LocalCloud cloud;

  Delivery() {
    const auto vectors = envelopeVectors();
    cloud.addAlphaShop(text(vectors, "workerPublicKey"));
  }

  // Takes the fields by value so the worker and document can be added without touching the
  // caller's object.
  boost::json::value sendJob(boost::json::object fields, long expectedStatus = 200) {
    fields["workerId"] = 7;
    fields["document"] = "JVBERi0xLjcgam9i";  // "%PDF-1.7 job"
    return cloud.admin("POST", "/jobs", fields, expectedStatus);
  }
};

// Up to n bytes straight off the socket; fewer when the peer ends the connection.
std::string readRaw(tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  // With an error code passed in, a closed connection yields a short count instead of an
  // exception, and the resize trims the string to what arrived.
  out.resize(boost::asio::read(socket, boost::asio::buffer(out), ec));
  return out;
}

TEST_F(Delivery, aCutJobPutsOnlyTheFirstBytesOfItsFrameOnTheWireThenDrops) {
  // Offsets 1 and 3 end inside the 4-byte header, 200 ends in the payload, and 2^40 lies far past
  // the frame's end to exercise the clamp.
  const struct {
    std::int64_t at;
    bool wholeHeader;  // the cut comes after the 4 header bytes
  } cases[] = {{1, false}, {3, false}, {200, true}, {std::int64_t{1} << 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    boost::asio::io_context io;
    // The WebSocket stream does the handshake and sends the resume message; replies are then read
    // from the socket beneath it, because an incomplete frame would never surface as a message.
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), cloud.port()));
    ws.handshake("127.0.0.1", "/worker/connect?shop=alpha.example");
    ws.text(true);
    ws.write(boost::asio::buffer(boost::json::serialize(resumeMessage(7, "tok-7"))));
    auto& socket = beast::get_lowest_layer(ws).socket();
    // Past the first reply, a text frame with a 16-bit length.
    const std::string reply = readRaw(socket, 4);
    ASSERT_EQ(reply.substr(0, 2), "\x81\x7e");
    // The length is big-endian, so bytes 01 2C mean 1 * 256 + 44 = 300. The casts keep bytes above
    // 0x7F from turning negative. Draining this payload leaves the socket at the start of the job
    // frame.
    readRaw(socket, static_cast<unsigned char>(reply[2]) * 256u + static_cast<unsigned char>(reply[3]));

    auto sent = sendJob({{"deliver", "cut"}, {"at", c.at}, {"holdMs", 50}});
    const auto frameBytes = static_cast<std::size_t>(sent.at("frameBytes").as_int64());
    const auto at = static_cast<std::size_t>(sent.at("at").as_int64());
    // A place past the end is pulled back to frameBytes - 1, so at least one byte is always held
    // back.
    EXPECT_EQ(at, std::min(static_cast<std::size_t>(c.at), frameBytes - 1));
    // Asks for more than will come, so the read ends when the server closes; the size check then
    // proves both the cut and the drop.
    const std::string wire = readRaw(socket, frameBytes);
    ASSERT_EQ(wire.size(), at) << "the connection was not dropped after the cut";
    EXPECT_EQ(wire[0], '\x81');
    if (c.wholeHeader) {
      EXPECT_EQ(wire[1], '\x7e');
      // The header still announces the full payload, though fewer bytes follow it.
      EXPECT_EQ(static_cast<unsigned char>(wire[2]) * 256u + static_cast<unsigned char>(wire[3]), frameBytes - 4);
      EXPECT_TRUE(wire.substr(4).starts_with(R"({"type":"job")")) << wire.substr(4, 40);
    }
    EXPECT_TRUE(cloud.admin("GET", "/jobs/" + text(sent, "jobId")).at("result").is_null());
  }
}

TEST_F(Delivery, splitAndDropAfterJobsArriveWhole) {
  const struct {
    const char* deliver;
    // Left out of the request when empty, because a whole delivery that names a place is refused.
    std::optional<std::int64_t> at;
    bool pingBetween;  // a ping during the pause, answered between the fragments
    bool dropped;
  } cases[] = {
      {"whole", std::nullopt, false, false},
      {"split", 10, true, false},
      {"split", std::int64_t{1} << 40, false, false},
      {"dropAfter", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deliver);
    WsClient<false> client(cloud.port(), "alpha.example");
    client.send(resumeMessage(7, "tok-7"));
    ASSERT_EQ(text(client.readJson(), "type"), "resumed");
    boost::json::object fields{{"deliver", c.deliver}, {"holdMs", 300}};
    if (c.at) fields["at"] = *c.at;
    auto sent = sendJob(fields);
    if (c.pingBetween) client.ping();
    auto job = client.read();
    ASSERT_TRUE(job) << job.error().message();
    // The 4 added bytes are the header of a single frame, even when the job came in fragments: a
    // 300-byte payload gives 304.
    EXPECT_EQ(static_cast<std::int64_t>(job->size()) + 4, sent.at("frameBytes").as_int64());
    EXPECT_EQ(text(boost::json::parse(*job), "jobId"), text(sent, "jobId"));
    // Waits longer than the 300 ms hold, so a drop after the pause falls inside the window. Both
    // outcomes are errors: a timeout means the connection stayed open, another error that it
    // ended.
    auto after = client.read(std::chrono::milliseconds(500));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error() != beast::error::timeout, c.dropped) << after.error().message();
  }
}

TEST_F(Delivery, cutsAndSplitsNeedAPlaceAndPausesAreBounded) {
  const boost::json::object refused[] = {
      {{"deliver", "cut"}},
      {{"deliver", "split"}, {"at", 0}},
      {{"deliver", "whole"}, {"at", 5}},
      {{"deliver", "dropAfter"}, {"holdMs", -1}},
      {{"deliver", "dropAfter"}, {"holdMs", 600001}},
      {{"deliver", "sideways"}},
  };
  WsClient<false> client(cloud.port(), "alpha.example");
  client.send(resumeMessage(7, "tok-7"));
  // Waiting for the reply makes sure the worker has resumed, so a missing connection can't explain
  // the refusals.
  client.readJson();
  for (const auto& fields : refused) sendJob(fields, 400);
}

}  // namespace
