// ArrayPtr<T>: the engine's owner of one array allocated with the array form of operator new.
#pragma once

#include <cstddef>
#include <utility>

// Owns one new[] array (null when empty) and delete[]s it. Movable, not copyable.
template <class T>
class ArrayPtr {
 public:
  ArrayPtr() = default;
  explicit ArrayPtr(T* array) : array_(array) {}
  ~ArrayPtr() { delete[] array_; }

  ArrayPtr(const ArrayPtr&) = delete;
  ArrayPtr& operator=(const ArrayPtr&) = delete;
  ArrayPtr(ArrayPtr&& other) noexcept : array_(other.Detach()) {}
  ArrayPtr& operator=(ArrayPtr&& other) noexcept {
    Reset(other.Detach());
    return *this;
  }

  // Takes ownership of `array`: frees the held array when `array` differs
  // from it and keeps `array`; resetting to the pointer already held frees nothing.
  void Reset(T* array = nullptr) {
    if (array == array_) return;
    delete[] array_;
    array_ = array;
  }
  // Gives up ownership without freeing; the caller delete[]s the result.
  T* Detach() { return std::exchange(array_, nullptr); }

  T* Get() const { return array_; }
  T& operator[](size_t i) const { return array_[i]; }

 private:
  T* array_ = nullptr;
};
