#pragma once

#include <map>
#include <string>
#include <vector>

#include "printerprops/options_block.h"

// The print settings dialog's content, apart from the toolkit: one field per
// option the printer supports, each a list of values with readable labels.
namespace qm::printerprops {

struct Choice {
  std::string value;
  std::string label;
};

struct Field {
  std::string option;  // the CUPS option name, e.g. "sides"
  std::string title;   // what the dialog shows beside it
  std::vector<Choice> choices;
  std::size_t selected = 0;
};

// What the printer reports: the supported values of each option and the
// printer's own default of each.
struct Capabilities {
  std::map<std::string, std::vector<std::string>> supported;
  std::map<std::string, std::string> defaults;
};

// Fields in a fixed order (paper size, source, sides, colour, quality,
// orientation) for the options with at least one supported value. Each
// starts on the block's value, else the printer's default, else the first.
std::vector<Field> settingsForm(const Capabilities& capabilities, const Options& current);

// The block with each field's chosen value set; other options stay as they were.
Options acceptForm(Options current, const std::vector<Field>& fields, const std::vector<std::size_t>& picked);

}  // namespace qm::printerprops
