/*
 * Implements the fixture helpers declared in the header: a temporary folder made with mkdtemp and
 * removed recursively, byte-exact whole-file reads and writes, and a built data set written to
 * disk. write_dataset goes through write_whole, so a fixture path whose parent folders do not
 * exist yet works the same way for raw bytes and for data sets. two_column_spec builds a fresh
 * spec on each call, so a test can change its copy freely.
 */
#include "export_fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quarry::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarry-export-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, and std::string::data() is writable here. path_
  // is set only on success, so a failed constructor throws with no folder left to remove.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get the added owner bits. Links are skipped because permissions
    // follows a link and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The error_code overloads keep the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes unchanged. A stream that failed to open starts at end, which gives
  // the empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier content instead of leaving old bytes after a shorter write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_dataset(const std::filesystem::path& path, const DatasetSpec& spec) {
  const Bytes bytes = build(spec);
  write_whole(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

DatasetSpec two_column_spec() {
  DatasetSpec spec;
  spec.columns = {numeric_column("a"), character_column("b", 8)};
  spec.rows = {{1.0, std::string("x")}, {2.5, std::string("y,z")}};
  return spec;
}

}  // namespace quarry::testing
