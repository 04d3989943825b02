/*
 * Runs admin commands through the base class and hands their output back as parsed JSON.
 */
#include "dev_cloud.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qm::e2e {

// Both checks are non-fatal, so the caller carries on: output that doesn't parse, even empty
// output, yields a JSON null.
boost::json::value DevCloud::admin(const std::vector<std::string>& args, int expectedStatus) {
  const Ran ran = runAdmin(args);
  std::string shown;
  for (const auto& a : args) shown += " " + a;
  EXPECT_EQ(ran.status, expectedStatus) << "admin" << shown << ": " << ran.output;
  boost::system::error_code ec;
  auto value = boost::json::parse(ran.output, ec);
  EXPECT_FALSE(ec) << "admin" << shown << " printed " << ran.output;
  return ec ? boost::json::value{} : value;
}

}  // namespace qm::e2e
