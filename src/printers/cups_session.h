#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

// What the CUPS backends of the printer components share: a connection to
// the configured server that gives up as a whole after a bound, and the
// destination list read over it.
namespace qm::printers::cups {

class Connection {
 public:
  // The server libcups is configured for (CUPS_SERVER, client.conf or the
  // local scheduler). Every request on the connection fails once `bound`
  // has passed since this call, however the time was spent.
  static Result<Connection> open(std::chrono::milliseconds bound);

  [[nodiscard]] http_t* http() const;
  // Why the last request failed: a time-out when the bound has passed, else
  // the text libcups left behind.
  [[nodiscard]] Error lastError() const;

 private:
  struct State;
  struct Close {
    void operator()(State* state) const;
  };
  explicit Connection(std::unique_ptr<State, Close> state) : state_(std::move(state)) {}

  std::unique_ptr<State, Close> state_;
};

// The destinations in the order libcups returns them: the server's queues
// and the user's instances of them, with the user's options merged in.
class Destinations {
 public:
  // A server without queues gives an empty list, not an error.
  static Result<Destinations> get(const Connection& connection);

  Destinations(Destinations&& other) noexcept;
  Destinations& operator=(Destinations&&) = delete;
  Destinations(const Destinations&) = delete;
  Destinations& operator=(const Destinations&) = delete;
  ~Destinations();

  [[nodiscard]] std::span<cups_dest_t> all() const;
  // The queue itself (not an instance), by its exact name; null when absent.
  [[nodiscard]] cups_dest_t* find(const std::string& name) const;
  // Writes the list back as the user's own defaults (lpoptions); libcups
  // leaves out what equals the server's values.
  Status save(const Connection& connection) const;

 private:
  Destinations(int count, cups_dest_t* dests) : count_(count), dests_(dests) {}

  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// A state-reasons attribute's keywords apart from "none", joined by ", ".
std::string reasonKeywords(ipp_attribute_t* attr);

}  // namespace qm::printers::cups
