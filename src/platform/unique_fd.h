// UniqueFd owns one file descriptor and closes it on every way out.
#pragma once

#include <unistd.h>

#include <utility>

namespace lanternwick::platform {

// Owns one file descriptor, with -1 meaning none. A move hands the descriptor over and leaves the
// source at -1, and move assignment first closes the target's own descriptor. Release gives the
// descriptor up without closing it, while Reset closes any held descriptor before adopting
// another.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }
  int Release() { return std::exchange(fd, -1); }
  void Reset(int newFd = -1) {
    if (fd >= 0) ::close(fd);
    fd = newFd;
  }

 private:
  int fd = -1;
};

}  // namespace lanternwick::platform
