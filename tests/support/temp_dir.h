// A fresh folder for one test's files, under KORVAXIS_TEST_TMP (or /tmp), removed
// with everything in it when the object goes.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  // prefix names the folder (prefix.XXXXXX); path() is empty when none could be made.
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir_; }
  // Writes text to the file name inside the folder, replacing it.
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string dir_;
};

}  // namespace testsupport
