/*
 * Opens fixture bytes as a data set through a shared in-memory copy, a map of a temporary file
 * holding them, or a buffered read of that file; a failure to open the file becomes the result's
 * error.
 */
#include "support/sources/sources.h"

namespace quarry::testing {
namespace {

Result<Dataset> open_kind(const Bytes& bytes, SourceKind kind, const std::filesystem::path& path) {
  switch (kind) {
    case SourceKind::Bytes:
      return open_in_memory(std::make_shared<const std::vector<std::uint8_t>>(bytes));
    case SourceKind::Mapped: {
      auto map = MappedFile::open(path);
      if (!map) return fail(std::move(map).error());
      return open_in_memory(*map);
    }
    case SourceKind::File: {
      auto file = ReadFile::open(path);
      if (!file) return fail(std::move(file).error());
      return open_buffered(path, std::move(*file));
    }
  }
  return fail(Error::unsupported("unknown source kind"));
}

}  // namespace

// file_ is declared before dataset_, so the temporary file exists before open_kind reads its path.
OpenedFixture::OpenedFixture(const Bytes& bytes, SourceKind kind)
    : file_(std::make_unique<TempFile>(bytes)), dataset_(open_kind(bytes, kind, file_->path())) {}

}  // namespace quarry::testing
