#include <gtest/gtest.h>

#include <string>

#include "wsclient/wsclient.h"

namespace qm::wsclient {
namespace {

struct EncodeCase {
  const char* name;
  std::string got;
  std::string want;
};

TEST(Encode, writesEachMessageCompactWithItsKeysInOrder) {
  const std::vector<PrinterReport> two = {{"A&B <HP>", false}, {"C", true}};
  const EncodeCase cases[] = {
      {"hello map, keys sorted, < > & escaped",
       encodeMessage(Message{{"type", "hello"},
                             {"pairingKey", "k<&>"},
                             {"publicKey", "-----BEGIN PUBLIC KEY-----\nAB\n"},
                             {"name", "Quillmark Worker"}}),
       R"({"name":"Quillmark Worker","pairingKey":"k\u003c\u0026\u003e","publicKey":"-----BEGIN PUBLIC KEY-----\nAB\n","type":"hello"})"},
      {"resume map with an integer",
       encodeMessage(Message{{"workerId", std::int64_t{-9223372036854775807 - 1}},
                             {"type", "resume"},
                             {"connectionToken", "t"}}),
       R"({"connectionToken":"t","type":"resume","workerId":-9223372036854775808})"},
      {"map keys in byte order, booleans", encodeMessage(Message{{"b", true}, {"B", false}, {"a", 42}}),
       R"({"B":false,"a":42,"b":true})"},
      {"requestStats", encodeMessage(Message{{"type", "requestStats"}}), R"({"type":"requestStats"})"},
      {"job succeeded: no error even when a text is given", encodeJobResult("j-1", true, "ignored"),
       R"({"jobId":"j-1","success":true,"type":"jobResult"})"},
      {"job failed without a reason", encodeJobResult("j-1", false, ""),
       R"({"jobId":"j-1","success":false,"type":"jobResult"})"},
      {"job failed with a reason", encodeJobResult("j<1>", false, "printer \"X\" & co"),
       R"({"error":"printer \"X\" \u0026 co","jobId":"j\u003c1\u003e","success":false,"type":"jobResult"})"},
      {"printers, nothing else known", encodePrinters(std::vector<PrinterReport>{}, {}, "", "", "", ""),
       R"({"type":"printers","printers":[]})"},
      {"printers when listing failed", encodePrinters(std::nullopt, {}, "", "", "", ""),
       R"({"type":"printers","printers":null})"},
      {"printers with everything",
       encodePrinters(two, {"Downloads", "Labels"}, "192.168.1.20", "fe80::1", "203.0.113.7", "2001:db8::7"),
       R"({"type":"printers","printers":[{"name":"A\u0026B \u003cHP\u003e","hidden":false},{"name":"C","hidden":true}],)"
       R"("downloadPaths":["Downloads","Labels"],"localIp4":"192.168.1.20","localIp6":"fe80::1",)"
       R"("publicIp4":"203.0.113.7","publicIp6":"2001:db8::7"})"},
      {"printers with one address only", encodePrinters(std::nullopt, {}, "", "", "203.0.113.7", ""),
       R"({"type":"printers","printers":null,"publicIp4":"203.0.113.7"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace qm::wsclient
