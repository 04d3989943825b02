#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "desktop/tray_child.h"
#include "e2e/x_display.h"

namespace qm::test {
namespace {

std::unique_ptr<e2e::XDisplay> display;

// Started for a test run only, not when the tests are merely listed.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override { display = std::make_unique<e2e::XDisplay>(); }
  void TearDown() override { display.reset(); }
};

}  // namespace

const std::string& testDisplay() { return display->name(); }

}  // namespace qm::test

int main(int argc, char** argv) {
  const std::string_view flag = qm::test::kChildFlag;
  if (argc == 2 && std::string_view(argv[1]).starts_with(flag)) {
    return qm::test::runScenario(std::string(std::string_view(argv[1]).substr(flag.size())));
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qm::test::XServer);
  return RUN_ALL_TESTS();
}
