#pragma once

// Releases a COM interface pointer when it goes out of scope.
namespace qm::win {

template <typename T>
struct Released {
  T* p = nullptr;
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (p) p->Release();
  }
};

}  // namespace qm::win
