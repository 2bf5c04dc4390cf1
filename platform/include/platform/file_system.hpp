#pragma once
// The file-system seam: the few file operations the program makes, so tests can make them fail. Not built yet: the issue that needs it
// fills in the operations, the simulated form and the Linux form.

namespace platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
};

}  // namespace platform
