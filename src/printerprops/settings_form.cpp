#include "printerprops/settings_form.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qm::printerprops {
namespace {

struct Known {
  std::string_view value;
  std::string_view label;
};

struct OptionSpec {
  std::string_view option;
  std::string_view title;
  std::vector<Known> labels;
};

const std::vector<OptionSpec>& optionSpecs() {
  static const std::vector<OptionSpec> specs = {
      {"media",
       "Paper size",
       {{"iso_a4_210x297mm", "A4"},
        {"iso_a5_148x210mm", "A5"},
        {"iso_a3_297x420mm", "A3"},
        {"na_letter_8.5x11in", "Letter"},
        {"na_legal_8.5x14in", "Legal"},
        {"na_index-4x6_4x6in", "4 x 6 in"},
        {"oe_photo-l_3.5x5in", "3.5 x 5 in"},
        {"na_number-10_4.125x9.5in", "Envelope #10"},
        {"iso_dl_110x220mm", "Envelope DL"}}},
      {"media-source", "Paper source", {{"auto", "Automatic"}, {"main", "Main tray"}, {"manual", "Manual feed"}}},
      {"sides",
       "Two-sided",
       {{"one-sided", "Off"}, {"two-sided-long-edge", "Long edge"}, {"two-sided-short-edge", "Short edge"}}},
      {"print-color-mode", "Colour", {{"auto", "Automatic"}, {"color", "Colour"}, {"monochrome", "Black and white"}}},
      {"print-quality", "Quality", {{"3", "Draft"}, {"4", "Normal"}, {"5", "High"}}},
      {"orientation-requested",
       "Orientation",
       {{"3", "Portrait"}, {"4", "Landscape"}, {"5", "Reverse landscape"}, {"6", "Reverse portrait"}}},
  };
  return specs;
}

std::string labelFor(const OptionSpec& spec, const std::string& value) {
  for (const auto& known : spec.labels) {
    if (known.value == value) return std::string(known.label);
  }
  return value;
}

std::size_t indexOf(const std::vector<Choice>& choices, const std::string& value) {
  auto it = std::ranges::find(choices, value, &Choice::value);
  return it == choices.end() ? choices.size() : static_cast<std::size_t>(it - choices.begin());
}

}  // namespace

std::vector<Field> settingsForm(const Capabilities& capabilities, const Options& current) {
  std::vector<Field> fields;
  for (const auto& spec : optionSpecs()) {
    auto supported = capabilities.supported.find(std::string(spec.option));
    if (supported == capabilities.supported.end() || supported->second.empty()) continue;
    Field field{.option = std::string(spec.option), .title = std::string(spec.title), .choices = {}, .selected = 0};
    for (const auto& value : supported->second) field.choices.push_back({value, labelFor(spec, value)});
    field.selected = field.choices.size();
    if (auto set = current.find(field.option); set != current.end()) {
      field.selected = indexOf(field.choices, set->second);
    }
    if (field.selected == field.choices.size()) {
      if (auto def = capabilities.defaults.find(field.option); def != capabilities.defaults.end()) {
        field.selected = indexOf(field.choices, def->second);
      }
    }
    if (field.selected == field.choices.size()) field.selected = 0;
    fields.push_back(std::move(field));
  }
  return fields;
}

Options acceptForm(Options current, const std::vector<Field>& fields, const std::vector<std::size_t>& picked) {
  for (std::size_t i = 0; i < fields.size() && i < picked.size(); ++i) {
    if (picked[i] < fields[i].choices.size()) current[fields[i].option] = fields[i].choices[picked[i]].value;
  }
  return current;
}

}  // namespace qm::printerprops
