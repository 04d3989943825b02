#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.h"
#include "printerprops/capabilities.h"
#include "printerprops/options_block.h"
#include "printerprops/printerprops.h"
#include "printers/cups_session.h"

namespace qm::printerprops {
namespace {

// A print waits on these calls; a scheduler that stopped answering must not
// hold it for ever.
constexpr std::chrono::seconds kBound{30};

// Options cupsGetDests2 fills from the printer's description rather than
// from job defaults: they say what the printer is, not how to print on it.
bool describesPrinter(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "auth-info-required",     "device-uri",
      "printer-commands",       "printer-info",
      "printer-is-accepting-jobs", "printer-is-shared",
      "printer-is-temporary",   "printer-location",
      "printer-make-and-model", "printer-mandatory-job-attributes",
      "printer-state",          "printer-state-change-time",
      "printer-state-reasons",  "printer-type",
      "printer-uri-supported",
  };
  return name.starts_with("marker-") || std::ranges::find(kNames, name) != std::end(kNames);
}

struct OpenPrinter {
  printers::cups::Connection connection;
  printers::cups::Destinations dests;
  cups_dest_t* dest;
};

Status checkName(const std::string& printer) {
  if (printer.find('\0') == std::string::npos) return {};
  return fail("invalid argument", std::make_error_code(std::errc::invalid_argument));
}

Result<OpenPrinter> openPrinter(const std::string& printer) {
  const std::string step = fmt::format("open printer {}", quote::quote(printer));
  auto connection = printers::cups::Connection::open(kBound);
  if (!connection) return failWrap(step, connection.error());
  auto dests = printers::cups::Destinations::get(*connection);
  if (!dests) return failWrap(step, dests.error());
  cups_dest_t* dest = dests->find(printer);
  if (dest == nullptr) return fail(fmt::format("{}: no such printer", step));
  return OpenPrinter{std::move(*connection), std::move(*dests), dest};
}

// The values of one attribute as option text: keywords as they are, enums
// and integers as decimal numbers, which is how `lp -o` takes them.
std::vector<std::string> attributeValues(ipp_attribute_t* attr) {
  std::vector<std::string> values;
  if (attr == nullptr) return values;
  const int count = ippGetCount(attr);
  for (int i = 0; i < count; ++i) {
    switch (ippGetValueTag(attr)) {
      case IPP_TAG_ENUM:
      case IPP_TAG_INTEGER:
        values.push_back(std::to_string(ippGetInteger(attr, i)));
        break;
      default:
        if (const char* text = ippGetString(attr, i, nullptr)) values.emplace_back(text);
    }
  }
  return values;
}

}  // namespace

Result<Capabilities> readCapabilities(const std::string& printer) {
  if (auto name = checkName(printer); !name) return std::unexpected(name.error());
  auto open = openPrinter(printer);
  if (!open) return std::unexpected(open.error());
  http_t* http = open->connection.http();
  cups_dinfo_t* info = cupsCopyDestInfo(http, open->dest);
  if (info == nullptr) {
    return failWrap(fmt::format("open printer {}", quote::quote(printer)), open->connection.lastError());
  }
  Capabilities caps;
  for (const char* option :
       {"media", "media-source", "sides", "print-color-mode", "print-quality", "orientation-requested"}) {
    auto supported = attributeValues(cupsFindDestSupported(http, open->dest, info, option));
    if (supported.empty()) continue;
    caps.supported.emplace(option, std::move(supported));
    if (auto defaults = attributeValues(cupsFindDestDefault(http, open->dest, info, option)); !defaults.empty()) {
      caps.defaults.emplace(option, defaults.front());
    }
  }
  cupsFreeDestInfo(info);
  return caps;
}

Result<std::string> CurrentDefault(const std::string& printer) {
  if (auto name = checkName(printer); !name) return std::unexpected(name.error());
  auto open = openPrinter(printer);
  if (!open) return std::unexpected(open.error());
  Options options;
  for (const auto& option : std::span(open->dest->options, static_cast<std::size_t>(open->dest->num_options))) {
    if (!describesPrinter(option.name)) options.emplace(option.name, option.value);
  }
  return encodeOptions(options);
}

Status ApplyAsDefault(const std::string& printer, std::string_view block) {
  if (auto name = checkName(printer); !name) return name;
  auto options = decodeOptions(block);
  if (!options) return std::unexpected(options.error());
  auto open = openPrinter(printer);
  if (!open) return std::unexpected(open.error());
  cups_dest_t& dest = *open->dest;
  cupsFreeOptions(dest.num_options, dest.options);
  dest.num_options = 0;
  dest.options = nullptr;
  for (const auto& [optionName, value] : *options) {
    dest.num_options = cupsAddOption(optionName.c_str(), value.c_str(), dest.num_options, &dest.options);
  }
  if (auto saved = open->dests.save(open->connection); !saved) {
    return failWrap(fmt::format("save defaults of {}", quote::quote(printer)), saved.error());
  }
  return {};
}

}  // namespace qm::printerprops
