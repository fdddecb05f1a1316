// The kernel's own arrays: a column-major matrix (a vector is one column) that owns its block
// and frees it in its destructor, so that an error unwinding a calculation leaves nothing
// behind and no record needs an init or free routine. Blocks come from the host allocator
// and grow as the boundary's array records do (from 16 elements by doubling, leading
// elements kept, new ones zero): an array resized within what it holds never allocates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "host/host.h"
#include "quintarel/quintarel.h"

namespace qt {

template <class T>
class Array2 {
 public:
  Array2() = default;
  ~Array2() { release(); }
  Array2(const Array2&) = delete;
  Array2& operator=(const Array2&) = delete;
  Array2(Array2&& other) noexcept { swap(other); }
  Array2& operator=(Array2&& other) noexcept {
    if (this != &other) {
      release();
      swap(other);
    }
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  int32_T rows() const { return rows_; }
  int32_T cols() const { return cols_; }
  int32_T size() const { return rows_ * cols_; }
  int32_T capacity() const { return capacity_; }

  // Element (i, j), 0-based, column-major.
  T& operator()(int32_T i, int32_T j) { return data_[i + rows_ * j]; }
  const T& operator()(int32_T i, int32_T j) const { return data_[i + rows_ * j]; }

  // Sets the extents, keeping the leading elements; the block grows when it is too small.
  void resize(int32_T rows, int32_T cols) {
    reserve(rows, cols);
    rows_ = rows;
    cols_ = cols;
  }
  // Frees the block; the array is 0 x 0.
  void release() {
    if (data_ != nullptr) host::freeMex(data_);
    data_ = nullptr;
    rows_ = cols_ = capacity_ = 0;
  }

 private:
  void swap(Array2& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(rows_, other.rows_);
    std::swap(cols_, other.cols_);
    std::swap(capacity_, other.capacity_);
  }
  // A block for rows x cols elements, the current ones kept; the extents stay as they are
  // (also when the block cannot be had).
  void reserve(int32_T rows, int32_T cols) {
    if (rows <= 0 || cols <= 0) return;  // an empty array needs no elements
    // The element count in 64 bits: extents whose product leaves 32 bits cannot be held.
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    if (count > std::numeric_limits<int32_T>::max()) {
      char detail[160];
      std::snprintf(detail, sizeof detail, "an array of more than %d elements was asked for",
                    std::numeric_limits<int32_T>::max());
      host::outOfMemory(detail);
    }
    if (count <= capacity_) return;
    int32_T newCapacity = capacity_ < 16 ? 16 : capacity_;
    while (newCapacity < count) newCapacity = newCapacity > 1073741823 ? 2147483647 : newCapacity * 2;
    T* block = static_cast<T*>(host::callocMex(static_cast<std::size_t>(newCapacity), sizeof(T)));
    if (data_ != nullptr) {
      const int32_T oldCount = rows_ > 0 && cols_ > 0 ? rows_ * cols_ : 0;
      const int32_T kept = oldCount > capacity_ ? capacity_ : oldCount;
      std::memcpy(block, data_, sizeof(T) * static_cast<std::size_t>(kept));
      host::freeMex(data_);
    }
    data_ = block;
    capacity_ = newCapacity;
  }

  T* data_ = nullptr;
  int32_T rows_ = 0;
  int32_T cols_ = 0;
  int32_T capacity_ = 0;
};

using Matrix = Array2<double>;
using IndexArray = Array2<int32_T>;

// The helpers of the boundary's records (arrays/emx.h), for the kernel's own arrays: the same
// names, so that code reads alike whichever it holds.
template <class T>
int32_T numel(const Array2<T>& a) { return a.size(); }
template <class T>
int32_T rows(const Array2<T>& a) { return a.rows(); }
template <class T>
int32_T cols(const Array2<T>& a) { return a.cols(); }
template <class T>
T& at(Array2<T>& a, int32_T i, int32_T j) { return a(i, j); }
template <class T>
const T& at(const Array2<T>& a, int32_T i, int32_T j) { return a(i, j); }
template <class T>
int32_T numel(const Array2<T>* a) { return a->size(); }
template <class T>
int32_T rows(const Array2<T>* a) { return a->rows(); }
template <class T>
int32_T cols(const Array2<T>* a) { return a->cols(); }
template <class T>
const T& at(const Array2<T>* a, int32_T i, int32_T j) { return (*a)(i, j); }

// A vector of n elements (n x 1).
template <class T>
void resize1(Array2<T>& a, int32_T n) { a.resize(n, 1); }
template <class T>
void resize2(Array2<T>& a, int32_T m, int32_T n) { a.resize(m, n); }
// Resizes and fills every element with value.
template <class T>
void fill2(Array2<T>& a, int32_T m, int32_T n, T value) {
  a.resize(m, n);
  const int32_T count = m * n;
  for (int32_T k = 0; k < count; ++k) a.data()[k] = value;
}

}  // namespace qt
