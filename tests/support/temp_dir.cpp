/*
 * Makes a uniquely named folder, writes and reads whole files in it, and deletes it with its
 * object.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brevanto::testing {

TempDir::TempDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "brevanto-test-XXXXXX").string();
  // mkdtemp creates the folder and replaces the X's in place, so `pattern` holds the real name
  // only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are dropped, since an exception leaving a destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view bytes) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string TempDir::read(std::string_view relative) const { return read_file(path_ / relative); }

// A file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool temporary_file_beside(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string other = entry.path().filename().string();
    // For "store.json", "store.json.x.tmp" counts but "store.json" does not; a folder that cannot
    // be listed gives false.
    if (other != name && other.starts_with(name) && other.ends_with(".tmp")) return true;
  }
  return false;
}

}  // namespace brevanto::testing
