/*
 * Makes a uniquely named folder through mkdtemp and deletes the tree on destruction, passing error
 * codes so that filesystem failures don't throw.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("KORVAXIS_TEST_TMP");
  const std::string parent = base != nullptr && *base != '\0' ? base : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // mkdtemp overwrites the six X's in place, so tmpl holds the real path afterwards.
  std::string tmpl = parent + "/" + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace testsupport
