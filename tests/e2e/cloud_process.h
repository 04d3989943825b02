#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <vector>

// The local cloud as a process of its own, without any test framework, so
// that the end-to-end tests and the benchmarks start it the same way.
namespace qm::e2e {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string output;  // standard output
};

// Runs a program to its end with extra environment variables.
Ran runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv = {});

// The local cloud on free loopback ports, driven through its admin command
// line as people and scripts drive it. Throws when it does not start.
class CloudProcess {
 public:
  // On a free port, or on the given one (the address a build names).
  explicit CloudProcess(const std::string& port = "0");
  ~CloudProcess();
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  [[nodiscard]] std::string wsUrl() const { return "ws://127.0.0.1:" + port_ + "/worker/connect"; }
  [[nodiscard]] std::string httpUrl() const { return "http://127.0.0.1:" + port_; }
  [[nodiscard]] const std::string& adminUrl() const { return adminUrl_; }
  // The update channel's folder: a "version" file and the executable put
  // there are offered, signed with the development release key.
  [[nodiscard]] const std::string& releaseDir() const { return releaseDir_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // `quillmark-devcloud admin COMMAND ARGS...`, run to its end.
  [[nodiscard]] Ran runAdmin(const std::vector<std::string>& args) const;

 private:
  pid_t pid_ = -1;
  std::string port_;
  std::string adminUrl_;
  std::string releaseDir_;
};

// A member's text, "" when absent or not text.
std::string textOf(const boost::json::value& value, const char* key);

}  // namespace qm::e2e
