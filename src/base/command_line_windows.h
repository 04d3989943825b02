#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::process {

// One argument as it must stand in a Windows command line so that the C
// runtime and CommandLineToArgvW give it back unchanged.
std::string quoteArgument(std::string_view arg);

// The command line for argv, each argument quoted as above.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace qm::process
