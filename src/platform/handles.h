// FreeWith<f> frees a C library's handle with its own function f, so that
// std::unique_ptr<T, FreeWith<f>> owns it: OpenSSL, libssh and the like.
#pragma once

namespace lanternwick::platform {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept { Free(p); }
};

}  // namespace lanternwick::platform
