// The web engine tears down its JavaScript machines with its own code: a
// page's scripts come and go for as long as the window lives.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

namespace qm::trayui::test {
namespace {

TEST(WebEngine, releasesItsJavaScriptMachinesWithItsOwnCode) {
  // Our side holds shared pointers too, so the program has its own copy of
  // their release code for the engine to be bound to by mistake.
  const auto ours = std::make_shared<int>(7);
  for (int round = 0; round < 3; ++round) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map(x => x * 2).join()", -1);
    char* text = jsc_value_to_string(value);
    EXPECT_STREQ(text, "2,4,6");
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);
  }
  EXPECT_EQ(*ours, 7);
}

}  // namespace
}  // namespace qm::trayui::test
