// Permissions do not stop the superuser: a test that needs an unreadable folder runs the code
// under test with the effective user id of an unprivileged user while this is alive.
#pragma once

#include <unistd.h>

namespace quarry::testing {

class Unprivileged {
 public:
  Unprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_ && ::seteuid(65534) != 0) was_root_ = false;
  }
  ~Unprivileged() {
    if (was_root_) (void)::seteuid(0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;
  /// False when the test still runs with full privileges (and should be skipped).
  [[nodiscard]] bool effective() const { return ::geteuid() != 0; }

 private:
  bool was_root_;
};

}  // namespace quarry::testing
