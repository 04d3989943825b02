// Printer names come from the print system as it lists them, any bytes at
// all; the printers message must stay one valid JSON object that carries
// every name in its place.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_home.h"
#include "wsclient/wsclient.h"

namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<qm::wsclient::PrinterReport> printers;
  for (auto& name : lines(qm::fuzz::text(data, size))) {
    const bool hidden = !name.empty() && (static_cast<unsigned char>(name.back()) & 1) != 0;
    printers.push_back({.Name = std::move(name), .Hidden = hidden});
  }
  const std::string text = qm::wsclient::encodePrinters(printers, {"Invoices"}, "127.0.0.1", "", "", "");
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) qm::fuzz::broken("not one JSON object");
  const auto* list = parsed.as_object().if_contains("printers");
  if (list == nullptr || !list->is_array() || list->as_array().size() != printers.size()) {
    qm::fuzz::broken("printer count changed");
  }
  for (std::size_t i = 0; i < printers.size(); ++i) {
    const auto& entry = list->as_array()[i].as_object();
    if (entry.at("hidden").as_bool() != printers[i].Hidden) qm::fuzz::broken("hidden flag changed");
    // Names that are not UTF-8 are repaired in writing; the others go through unchanged.
    if (qm::text::isUtf8(printers[i].Name) && entry.at("name").as_string() != printers[i].Name) {
      qm::fuzz::broken("name changed");
    }
  }
  return 0;
}
