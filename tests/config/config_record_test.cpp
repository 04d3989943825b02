#include <gtest/gtest.h>

#include "build_config.h"
#include "config/config.h"

namespace qm::config {
namespace {

TEST(ConfigRecord, pairedNeedsAllThreeIdentityFields) {
  Config cfg;
  EXPECT_FALSE(cfg.IsPaired());
  cfg.SetPaired("s", 1, "");
  EXPECT_FALSE(cfg.IsPaired());
  cfg.SetPaired("", 1, "t");
  EXPECT_FALSE(cfg.IsPaired());
  cfg.SetPaired("s", 0, "t");
  EXPECT_FALSE(cfg.IsPaired());
  cfg.SetPaired("s", 1, "t");
  EXPECT_TRUE(cfg.IsPaired());
}

TEST(ConfigRecord, credentialSettersConsumeThePairingKey) {
  Config cfg(ConfigData{.ShopDomain = "shop", .PairingKey = "pk"});
  cfg.SetWorkerCredentials(4, "tok");
  auto id = cfg.GetIdentity();
  EXPECT_EQ(id.shopDomain, "shop");
  EXPECT_EQ(id.workerId, 4);
  EXPECT_EQ(id.pairingKey, "");

  Config other(ConfigData{.PairingKey = "pk"});
  other.SetPaired("s2", 5, "t2");
  EXPECT_EQ(other.GetIdentity().pairingKey, "");

  Config rejected(ConfigData{.ShopDomain = "s", .PairingKey = "pk", .WorkerID = 1, .ConnectionToken = "t",
                             .CloudURL = "ws://x", .HiddenPrinters = {"P"}, .AutoUpdate = true});
  rejected.ClearIdentity();
  auto snap = rejected.Snapshot();
  EXPECT_EQ(snap.ShopDomain, "");
  EXPECT_EQ(snap.PairingKey, "");
  EXPECT_EQ(snap.WorkerID, 0);
  EXPECT_EQ(snap.ConnectionToken, "");
  EXPECT_EQ(snap.CloudURL, "ws://x");
  EXPECT_EQ(snap.HiddenPrinters, std::vector<std::string>{"P"});
  EXPECT_TRUE(snap.AutoUpdate);
}

TEST(ConfigRecord, resolveDownloadPathMatchesNamesExactlyFirstWinsAndNeverPassesTextThrough) {
  Config cfg;
  cfg.SetDownloadPaths({{"invoices", "/a"}, {"Labels", "/b"}, {"Labels", "/c"}});
  EXPECT_EQ(cfg.ResolveDownloadPath("invoices"), "/a");
  EXPECT_EQ(cfg.ResolveDownloadPath("Labels"), "/b");
  for (const char* unknown : {"Invoices", "/tmp/direct", "/a", "", "../invoices"}) {
    EXPECT_EQ(cfg.ResolveDownloadPath(unknown), std::nullopt) << unknown;
  }
}

TEST(ConfigRecord, printerProfilesBehaveLikeAMap) {
  Config cfg;
  cfg.DeletePrinterProfile("none");
  EXPECT_FALSE(cfg.HasPrinterProfile("P"));
  EXPECT_EQ(cfg.GetPrinterProfile("P"), std::nullopt);
  cfg.SetPrinterProfile("P", "AQ==");
  cfg.SetPrinterProfile("P", "Ag==");
  EXPECT_EQ(cfg.GetPrinterProfile("P"), "Ag==");
  EXPECT_FALSE(cfg.HasPrinterProfile("p"));
  cfg.DeletePrinterProfile("P");
  EXPECT_FALSE(cfg.HasPrinterProfile("P"));
}

TEST(ConfigRecord, effectiveEndpointsFallBackToBuildDefaults) {
  Config plain;
  EXPECT_EQ(plain.EffectiveCloudURL(), build::kCloudWsUrl);
  EXPECT_EQ(plain.EffectiveCloudHTTPURL(), build::kCloudHttpUrl);
  Config overridden(ConfigData{.CloudURL = "ws://127.0.0.1:9/worker/connect", .CloudHTTPURL = "http://127.0.0.1:9"});
  EXPECT_EQ(overridden.EffectiveCloudURL(), "ws://127.0.0.1:9/worker/connect");
  EXPECT_EQ(overridden.EffectiveCloudHTTPURL(), "http://127.0.0.1:9");
}

TEST(ConfigRecord, listsAreCopiesNotShared) {
  Config cfg;
  std::vector<std::string> mine{"A"};
  cfg.SetHiddenPrinters(mine);
  mine.push_back("B");
  auto out = cfg.GetHiddenPrinters();
  out.push_back("C");
  EXPECT_EQ(cfg.GetHiddenPrinters(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace qm::config
