// Owner of one array allocated with array new.
#pragma once

template <typename T>
class ScopedArray {
 public:
  explicit ScopedArray(T* array = nullptr) : array_(array) {}
  ~ScopedArray() { delete[] array_; }
  ScopedArray(const ScopedArray&) = delete;
  ScopedArray& operator=(const ScopedArray&) = delete;

  T* Get() const { return array_; }
  // Releases the old array when the new one differs, then keeps the new one.
  void Reset(T* array = nullptr) {
    if (array != array_) delete[] array_;
    array_ = array;
  }

 private:
  T* array_;
};
