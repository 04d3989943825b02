#include "printerprops/settings_form.h"

#include <gtest/gtest.h>

namespace qm::printerprops {
namespace {

Capabilities officePrinter() {
  return {.supported = {{"media", {"na_letter_8.5x11in", "iso_a4_210x297mm", "roll_x_2x3in"}},
                        {"sides", {"one-sided", "two-sided-long-edge"}},
                        {"print-quality", {"3", "4", "5"}},
                        {"finishings", {"3"}},
                        {"print-color-mode", {}}},
          .defaults = {{"media", "na_letter_8.5x11in"}, {"sides", "one-sided"}, {"print-quality", "4"}}};
}

TEST(SettingsForm, offersOnlySupportedOptionsInOrderWithReadableLabels) {
  const auto fields = settingsForm(officePrinter(), {});
  ASSERT_EQ(fields.size(), 3U);
  EXPECT_EQ(fields[0].option, "media");
  EXPECT_EQ(fields[1].option, "sides");
  EXPECT_EQ(fields[2].option, "print-quality");
  EXPECT_EQ(fields[0].choices[1].label, "A4");
  EXPECT_EQ(fields[0].choices[2].label, "roll_x_2x3in") << "an unknown value shows as itself";
  EXPECT_EQ(fields[2].choices[0].label, "Draft");
}

TEST(SettingsForm, startsOnTheBlockThenThePrinterDefaultThenTheFirst) {
  Capabilities caps = officePrinter();
  caps.defaults.erase("sides");
  const auto fields = settingsForm(caps, {{"media", "iso_a4_210x297mm"}, {"print-quality", "9"}});
  EXPECT_EQ(fields[0].selected, 1U) << "the block's value";
  EXPECT_EQ(fields[1].selected, 0U) << "no block value, no default: the first";
  EXPECT_EQ(fields[2].selected, 1U) << "a block value the printer does not offer falls back to its default";
}

TEST(SettingsForm, acceptingSetsTheChosenValuesAndKeepsTheRest) {
  const Options start = {{"media", "na_letter_8.5x11in"}, {"number-up", "2"}};
  const auto fields = settingsForm(officePrinter(), start);
  const Options accepted = acceptForm(start, fields, {1, 1, SIZE_MAX});
  EXPECT_EQ(accepted, (Options{{"media", "iso_a4_210x297mm"},
                               {"number-up", "2"},
                               {"sides", "two-sided-long-edge"}}));
}

}  // namespace
}  // namespace qm::printerprops
