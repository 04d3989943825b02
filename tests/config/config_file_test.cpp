#include <gtest/gtest.h>

#include "config/config.h"

namespace qm::config {
namespace {

TEST(ConfigEncode, emptyRecordIsTwoBraces) { EXPECT_EQ(Encode({}), "{}"); }

TEST(ConfigEncode, writesKeysInOrderPrettyWithoutTrailingNewline) {
  ConfigData d;
  d.ShopDomain = "a<b>&c.myshopify.com";
  d.PairingKey = "pk";
  d.WorkerID = -42;
  d.ConnectionToken = "never-written";
  d.ConnectionTokenEncrypted = "c2VhbGVk";
  d.LegacyConnectionToken = "legacy";
  d.CloudURL = "ws://127.0.0.1:1/worker/connect";
  d.CloudHTTPURL = "http://127.0.0.1:1";
  d.HiddenPrinters = {"Zebra \"ZD\"", "Back\\Office"};
  d.DownloadPaths = {{"Invoices", "/home/m/Inv"}, {"", ""}};
  d.AutoUpdate = true;
  d.PrinterPrintProfiles = {{"b", "Ag=="}, {"B", "AQ=="}, {"a\n", ""}};
  EXPECT_EQ(Encode(d), R"({
  "shopDomain": "a\u003cb\u003e\u0026c.myshopify.com",
  "pairingKey": "pk",
  "workerId": -42,
  "connectionTokenEncrypted": "c2VhbGVk",
  "connectionToken": "legacy",
  "cloudUrl": "ws://127.0.0.1:1/worker/connect",
  "cloudHttpUrl": "http://127.0.0.1:1",
  "hiddenPrinters": [
    "Zebra \"ZD\"",
    "Back\\Office"
  ],
  "downloadPaths": [
    {
      "name": "Invoices",
      "path": "/home/m/Inv"
    },
    {
      "name": "",
      "path": ""
    }
  ],
  "autoUpdate": true,
  "printerPrintProfiles": {
    "B": "AQ==",
    "a\n": "",
    "b": "Ag=="
  }
})");
}

TEST(ConfigEncode, leavesOutEveryEmptyField) {
  ConfigData d;
  d.WorkerID = 5;
  d.AutoUpdate = false;
  d.PrinterPrintProfiles = {};
  EXPECT_EQ(Encode(d), "{\n  \"workerId\": 5\n}");
}

TEST(ConfigDecode, matchesKeysWithoutLetterCaseAndIgnoresUnknownOnes) {
  auto d = Decode(R"({"SHOPDOMAIN":"x.myshopify.com","workerID":9,"Unknown":{"deep":[1,2]},
    "hiddenprinters":["P1"],"DownloadPaths":[{"NAME":"N","Path":"/p","extra":1}],
    "autoupdate":true,"printerPrintProfiles":{"P1":"AA=="}})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ShopDomain, "x.myshopify.com");
  EXPECT_EQ(d->WorkerID, 9);
  EXPECT_EQ(d->HiddenPrinters, std::vector<std::string>{"P1"});
  ASSERT_EQ(d->DownloadPaths.size(), 1u);
  EXPECT_EQ(d->DownloadPaths[0], (DownloadPath{"N", "/p"}));
  EXPECT_TRUE(d->AutoUpdate);
  EXPECT_EQ(d->PrinterPrintProfiles.at("P1"), "AA==");
}

TEST(ConfigDecode, exactKeyWinsOverOtherCase) {
  auto d = Decode(R"({"ShopDomain":"wrong","shopDomain":"right"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ShopDomain, "right");
}

TEST(ConfigDecode, nullLeavesFieldsEmpty) {
  auto d = Decode(R"({"shopDomain":null,"workerId":null,"hiddenPrinters":null,"autoUpdate":null})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ShopDomain, "");
  EXPECT_EQ(d->WorkerID, 0);
  EXPECT_TRUE(d->HiddenPrinters.empty());
}

TEST(ConfigDecode, rejectsWhatIsNotAConfig) {
  for (const char* text : {"", "   ", "[]", "{\"workerId\":\"7\"}", "{\"workerId\":1.5}", "{\"autoUpdate\":\"yes\"}",
                           "{\"hiddenPrinters\":[1]}", "{\"downloadPaths\":{}}", "{\"printerPrintProfiles\":{\"a\":1}}",
                           "{\"shopDomain\":\"x\"", "{} {}"}) {
    EXPECT_FALSE(Decode(text)) << text;
  }
}

TEST(ConfigDecode, roundTripsWhatItWrites) {
  ConfigData d;
  d.ShopDomain = "s\u2028\xff";  // invalid UTF-8 is written as U+FFFD
  d.DownloadPaths = {{"N", "/p"}};
  d.PrinterPrintProfiles = {{"P", "AQID"}};
  auto back = Decode(Encode(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ShopDomain, "s\u2028\uFFFD");
  EXPECT_EQ(back->DownloadPaths, d.DownloadPaths);
  EXPECT_EQ(back->PrinterPrintProfiles, d.PrinterPrintProfiles);
}

}  // namespace
}  // namespace qm::config
