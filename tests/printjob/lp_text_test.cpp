#include "printjob/lp_text.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <string>

namespace qm::printjob {
namespace {

TEST(LpText, everyValueReachesLpAsOneOptionUnchanged) {
  for (const std::string value : {"two-sided-long-edge", "iso_a4_210x297mm", "a b", "x y=z", "'quoted'", "\"q\"",
                                  "{braced}", "back\\slash", "tab\there", "ends with \\"}) {
    SCOPED_TRACE(value);
    const std::string argument = optionArgument("page-label", value);
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(argument.c_str(), 0, &options);
    ASSERT_EQ(count, 1) << argument;
    EXPECT_STREQ(options[0].name, "page-label");
    EXPECT_EQ(std::string(options[0].value), value);
    cupsFreeOptions(count, options);
  }
}

TEST(LpText, readsTheJobNumberFromLpsAnswer) {
  const struct {
    std::string output;
    std::string printer;
    int number;
  } cases[] = {
      {"request id is Office-12 (1 file(s))\n", "Office", 12},
      {"Anfrage-ID ist Label-Desk-3 (1 Datei(en))\n", "Label-Desk", 3},
      {"request id is Office-2-7 (1 file(s))\n", "Office-2", 7},
      {"request id is Office-2-7 (1 file(s))\n", "Office", 0},
      {"request id is BackOffice-4 (1 file(s))\n", "Office", 0},
      {"request id is Office- (1 file(s))\n", "Office", 0},
      {"", "Office", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(spoolerJobNumber(c.output, c.printer), c.number) << c.output;
}

}  // namespace
}  // namespace qm::printjob
