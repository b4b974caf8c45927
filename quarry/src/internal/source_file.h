// The file of a File source, opened again by its path for one read (a scan, a table build).
// The data set was read from the file that the path named at the open; a read of whatever the
// path names now would mix bytes of two files, so the reopened file must be that file,
// unchanged, and must still be so when the read is done.
#pragma once

#include <utility>

#include "quarry/dataset.h"
#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry::internal {

class SourceFile {
 public:
  /// Opens the source's path. Errors: those of ReadFile::open; Io with the system's text when
  /// the file's stamp cannot be read; Io "the file changed while it was being read" when the
  /// path names another file than the one the data set was opened from, or that file changed
  /// otherwise than by getting shorter. A file that is only shorter is read: the read fails at
  /// the first page it no longer holds, with that page's error, after the pages before it
  /// (or at its end, when it needs none of the lost pages).
  [[nodiscard]] static Result<SourceFile> open(const DataSource::File& source) {
    QUARRY_ASSIGN_OR_RETURN(ReadFile file, ReadFile::open(source.path));
    auto now = file.stamp();
    if (!now) {
      const auto* io = now.error().get_if<IoError>();
      return fail(Error::io(io != nullptr ? io->message : now.error().to_string(), source.path));
    }
    if (source.stamp) {
      if (auto same = check_stamp(*now, *source.stamp); !same && !shrank(same.error())) {
        return fail(std::move(same).error());
      }
    }
    return SourceFile(std::move(file), source.stamp.value_or(*now));
  }

  [[nodiscard]] const ReadFile& file() const noexcept { return file_; }

  /// The end of the read: check_unchanged's errors when the file changed since it was opened.
  [[nodiscard]] Status check_unchanged() const { return quarry::check_unchanged(file_.fd(), stamp_); }

  /// The error a read that failed with `failure` reports: the change, when the file changed
  /// in a way that its size does not show (its bytes may be another file's, or zeros of a cut
  /// filled again, and the failure only what they made), else `failure` itself (a file that
  /// is now shorter fails at the page it no longer holds, with that page's own error).
  [[nodiscard]] Error failure(Error failure) const {
    auto checked = check_unchanged();
    if (checked || shrank(checked.error())) return failure;
    return std::move(checked).error();
  }

 private:
  [[nodiscard]] static bool shrank(const Error& error) noexcept {
    const auto* io = error.get_if<IoError>();
    return io != nullptr && io->message == kFileShrankText;
  }

  SourceFile(ReadFile file, const FileStamp& stamp) noexcept : file_(std::move(file)), stamp_(stamp) {}

  ReadFile file_;
  FileStamp stamp_;
};

}  // namespace quarry::internal
