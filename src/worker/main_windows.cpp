#include <cstdlib>
#include <string>
#include <vector>

#include "base/wide_windows.h"
#include "worker/startup.h"

// Windows hands the command line over as UTF-16; the worker's texts are UTF-8.
int wmain(int argc, wchar_t** argv) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  for (int i = 0; i < argc; ++i) args.push_back(qm::win::toUtf8(argv[i]));
  for (auto& arg : args) pointers.push_back(arg.data());
  // Other tasks are never joined: the process ends as soon as the entry
  // returns, without running destructors under their feet.
  std::_Exit(qm::worker::runWorker({pointers.data(), pointers.size()}));
}
