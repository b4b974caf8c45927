// The file of a File source for one read (a scan, a table build): the file the data set was
// opened from, kept open with it. The data set was read from the file that the path named at
// the open; that file must be unchanged when the read starts and when it is done, and the path
// must not name another file then (a read of one while the path names another would hand on
// rows of a file the user no longer has there). A path that names nothing any more (the file
// renamed away or removed) changes no byte: the read goes on from the file kept open.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "quarry/dataset.h"
#include "quarry/error.h"
#include "quarry/file.h"

namespace quarry::internal {

class SourceFile {
 public:
  /// The source's file, or its path opened again for a source that keeps no file. Errors:
  /// those of ReadFile::open (a source that keeps no file); Io with the system's text when the
  /// file's stamp cannot be read; Io "the file changed while it was being read" when the path
  /// names another file than the one the data set was opened from, or that file changed
  /// otherwise than by getting shorter. A file that is only shorter is read: the read fails at
  /// the first page it no longer holds, with the shrinking (see failure()), after the pages
  /// before it (or at its end, when it needs none of the lost pages).
  [[nodiscard]] static Result<SourceFile> open(const DataSource::File& source) {
    std::shared_ptr<const ReadFile> file = source.file;
    if (!file) {
      QUARRY_ASSIGN_OR_RETURN(ReadFile opened, ReadFile::open(source.path));
      try {
        file = std::make_shared<const ReadFile>(std::move(opened));
      } catch (const std::bad_alloc&) {
        return fail(Error::io("Cannot allocate memory (os error 12)", source.path));
      }
    }
    auto now = file->stamp();
    if (!now) {
      const auto* io = now.error().get_if<IoError>();
      return fail(Error::io(io != nullptr ? io->message : now.error().to_string(), source.path));
    }
    if (source.stamp) {
      if (auto same = check_stamp(*now, *source.stamp); !same && !shrank(same.error())) {
        return fail(std::move(same).error());
      }
    }
    const FileStamp stamp = source.stamp.value_or(*now);
    QUARRY_TRY(check_path_names(source.path, stamp));
    return SourceFile(std::move(file), source.path, stamp);
  }

  [[nodiscard]] const ReadFile& file() const noexcept { return *file_; }

  /// The end of the read: check_unchanged's errors when the file changed since it was opened,
  /// then check_path_names's when the path names another file now.
  [[nodiscard]] Status check_unchanged() const {
    QUARRY_TRY(quarry::check_unchanged(file_->fd(), stamp_));
    return check_path_names(*path_, stamp_);
  }

  /// The error a read that failed with `failure` reports: the change, when the file changed
  /// since the data set was opened (its bytes may be another file's, zeros of a cut filled
  /// again, or missing from a cut, and the failure only what they made), else `failure`
  /// itself (a file that was short from the start fails with the error of the page it lacks).
  [[nodiscard]] Error failure(Error failure) const {
    auto checked = check_unchanged();
    if (checked) return failure;
    return std::move(checked).error();
  }

 private:
  [[nodiscard]] static bool shrank(const Error& error) noexcept {
    const auto* io = error.get_if<IoError>();
    return io != nullptr && io->message == kFileShrankText;
  }

  SourceFile(std::shared_ptr<const ReadFile> file, const std::filesystem::path& path, const FileStamp& stamp) noexcept
      : file_(std::move(file)), path_(&path), stamp_(stamp) {}

  std::shared_ptr<const ReadFile> file_;
  const std::filesystem::path* path_;  // the source's, which outlives the read
  FileStamp stamp_;
};

}  // namespace quarry::internal
