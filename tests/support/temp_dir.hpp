// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file (creating folders on the way) and returns its path.
  std::filesystem::path write(std::string_view relative, std::string_view bytes) const;
  std::string read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// Whether a temporary file of an atomic write of `target` lies beside it.
bool temporary_file_beside(const std::filesystem::path& target);

}  // namespace brevanto::testing
