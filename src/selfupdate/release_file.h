#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

// The file calls of the download, kept apart for each platform.
namespace qm::selfupdate {

// The file a download is written to, in order.
class ReleaseFile {
 public:
  // Creates path anew for reading and writing, for the owner alone, never
  // through a link; whatever was at path is removed first.
  static Result<std::unique_ptr<ReleaseFile>> create(const std::string& path);

  ReleaseFile() = default;
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;
  virtual ~ReleaseFile() = default;

  virtual Status write(std::string_view bytes) = 0;
  // A close error is of no interest: the digest decides.
  virtual void close() = 0;
};

// Lets the verified download be started as a program.
Status makeExecutable(const std::string& path);

}  // namespace qm::selfupdate
