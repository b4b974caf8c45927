// A file cut short at a chosen moment of a read, through the library's test seams: when the
// reader takes a stamp of it, or just after a positioned read at a given offset. Each moment is
// one the reader passes itself, so the cut lands at the same place on every run.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "quarry/file.h"

namespace quarry::testing {

/// When a CutFile cuts its file; at most one of the two is set.
struct CutMoment {
  /// When the n-th stamp is taken (1: the first) while the CutFile lives, before any read
  /// that the stamp vouches for.
  std::optional<unsigned> at_stamp;
  /// Just after the first positioned read that starts at this offset.
  std::optional<std::uint64_t> after_read_at;
};

/// Cuts the file at `path` to `length` bytes at `moment`, once. The seams are the library's
/// and are process-wide: one CutFile at a time, on the thread that reads.
class CutFile {
 public:
  CutFile(std::filesystem::path path, std::uint64_t length, CutMoment moment) {
    state() = State{std::move(path), length, moment};
    detail::stamp_observer = [](const FileStamp&) {
      State& s = state();
      if (s.moment.at_stamp && ++s.stamps == *s.moment.at_stamp) s.cut();
    };
    detail::read_observer = [](std::uint64_t offset, std::size_t) {
      State& s = state();
      if (s.moment.after_read_at == offset) s.cut();
    };
  }
  ~CutFile() {
    detail::stamp_observer = nullptr;
    detail::read_observer = nullptr;
  }
  CutFile(const CutFile&) = delete;
  CutFile& operator=(const CutFile&) = delete;

  /// Whether the cut was made: a test whose moment never came shows nothing.
  [[nodiscard]] bool done() const { return state().done; }

 private:
  struct State {
    std::filesystem::path path;
    std::uint64_t length = 0;
    CutMoment moment;
    unsigned stamps = 0;
    bool done = false;

    void cut() {
      if (!done) done = ::truncate(path.c_str(), static_cast<off_t>(length)) == 0;
    }
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace quarry::testing
