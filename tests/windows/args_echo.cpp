// Prints the arguments it was given, as UTF-8 in a JSON array, so a test can
// compare them with what it asked the process runner to pass.
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>

#include "base/wide_windows.h"

int wmain(int argc, wchar_t** argv) {
  boost::json::array args;
  for (int i = 1; i < argc; ++i) args.emplace_back(qm::win::toUtf8(argv[i]));
  std::fputs(boost::json::serialize(args).c_str(), stdout);
  return 0;
}
