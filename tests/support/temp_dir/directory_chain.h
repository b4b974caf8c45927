// Directories nested one inside the other below a folder until their path is as long as a
// test needs, also longer than the system takes (PATH_MAX). They are made, filled and removed
// through directory descriptors: no call can name the deepest of them whole, and a removal
// that walks the tree by path stops where the paths grow too long.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::testing {

class DirectoryChain {
 public:
  /// Makes the chain below `root`, names of up to 200 "d"s, until `shown` (the text by which
  /// the program under test names `root`) joined with them by "/" is `length` bytes long.
  /// ok() tells whether every step worked.
  DirectoryChain(const std::filesystem::path& root, std::string shown, std::size_t length) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fds_.push_back(fd);
    std::string path = std::move(shown);
    while (path.size() + 1 < length) {
      const std::string name(std::min<std::size_t>(200, length - path.size() - 1), 'd');
      if (::mkdirat(fd, name.c_str(), 0700) != 0) return;
      fd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return;
      names_.push_back(name);
      fds_.push_back(fd);
      path += "/" + name;
      shown_.push_back(path);
    }
    ok_ = path.size() == length;
  }
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;
  ~DirectoryChain() {
    if (fds_.empty()) return;
    for (const std::string& file : files_) ::unlinkat(fds_.back(), file.c_str(), 0);
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

  [[nodiscard]] bool ok() const noexcept { return ok_; }

  /// How the program names each directory of the chain, outermost first.
  [[nodiscard]] const std::vector<std::string>& shown() const noexcept { return shown_; }

  /// The first directory of the chain whose path the system refuses (PATH_MAX bytes or more,
  /// with no room left for the terminating zero); empty when every one fits.
  [[nodiscard]] std::string first_too_long() const {
    for (const std::string& path : shown_) {
      if (path.size() >= PATH_MAX) return path;
    }
    return {};
  }

  /// Writes a file into the deepest directory; false when that fails.
  bool write(const std::string& name, std::string_view bytes) {
    if (fds_.empty()) return false;
    const int fd = ::openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    files_.push_back(name);
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
  }

 private:
  std::vector<int> fds_;  // the root's, then each directory's of the chain
  std::vector<std::string> names_;
  std::vector<std::string> shown_;
  std::vector<std::string> files_;
  bool ok_ = false;
};

}  // namespace quarry::testing
