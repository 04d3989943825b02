#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

#include "trayui/page.h"

namespace qm::trayui {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SettingsPageText, IsTheHtmlFileByteForByte) {
  const std::string file = readFile(QM_SETTINGS_PAGE_FILE);
  ASSERT_FALSE(file.empty()) << QM_SETTINGS_PAGE_FILE;
  const std::string_view page = settingsPageHtml();
  EXPECT_EQ(page, file);
  EXPECT_EQ(page.data()[page.size()], '\0') << "a NUL follows the text for C interfaces";
}

TEST(SettingsPageText, RequestsNothingFromOutside) {
  std::string page(settingsPageHtml());
  std::ranges::transform(page, page.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* request : {"http:", "https:", "src=", "url(", "@import"}) {
    EXPECT_EQ(page.find(request), std::string::npos) << request;
  }
}

}  // namespace
}  // namespace qm::trayui
