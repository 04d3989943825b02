#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "devicepair/devicepair.h"
#include "trayui/bridge.h"

namespace qm::worker {

// The pairing code on screen, read by the store link while the pairing loop
// may be replacing it. Never cleared.
class DeviceCodeSlot {
 public:
  void set(const std::string& code);
  [[nodiscard]] std::string get() const;

 private:
  mutable std::mutex mu_;
  std::string code_;
};

// The product's waits and machine access; tests shorten and fake them.
struct PairingSettings {
  std::chrono::milliseconds startRetryWait{5000};
  std::chrono::milliseconds pollInterval{devicepair::kPollInterval};
  std::function<Result<std::string>()> hostName{};  // unset: this machine's
  // Ends the loop. The product never ends it; tests stop loops that cannot succeed.
  Context stop{};
};

// Binds a fresh worker to a shop by device code.
class Pairing {
 public:
  Pairing(trayui::Bridge& bridge, DeviceCodeSlot& currentCode, PairingSettings settings = {});

  // Keeps fetching codes and waiting for a claim until one succeeds; fails
  // only when the claimed identity cannot be saved (or the stop context ends).
  Status pairViaDeviceCode(config::Config& config, const std::string& configPath, const std::string& publicKey);

 private:
  std::string pcName() const;

  trayui::Bridge& bridge_;
  DeviceCodeSlot& currentCode_;
  const PairingSettings settings_;
};

// The process's slot, shown by the pairing loop and read by connectStoreFlow.
DeviceCodeSlot& currentDeviceCode();
void setCurrentDeviceCode(const std::string& code);

// The agent's pairViaDeviceCode hook: the process's bridge and code slot.
Status pairViaDeviceCode(config::Config& config, const std::string& configPath, const std::string& publicKey);

// The waiting screen's "Connect Shopify Store" action: opens the app's page in
// the shop admin with the current code in the link. Nothing happens before a
// code exists; failures are logged.
void connectStoreFlow();
void connectStoreFlow(const DeviceCodeSlot& currentCode, const std::function<Status(const std::string&)>& open);

// https://ADMINHOST/apps/HANDLE?claim=CODE. The handle follows the built-in
// cloud address, never a configured one, so a test setting cannot send a
// merchant to the development app.
std::string storeLink(std::string_view code, std::string_view defaultCloudHttpUrl, std::string_view adminHost);

// Hands the address to the desktop's opener and does not wait for it.
Status openBrowser(const std::string& url);

}  // namespace qm::worker
