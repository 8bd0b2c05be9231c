// SmallVec: a growable array of plain values that lives inside its owner up to N elements and
// moves to the heap only beyond that. The field tree's searches, walks and renumberings keep
// their work lists in one, so that trees of message size never allocate for them.
//
// Thread safety: none; an object belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");
  static_assert(N > 0, "room for at least one element");

 public:
  SmallVec() = default;
  // p_ points into the object itself.
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T& back() { return p_[n_ - 1]; }

  void push_back(const T& v) {
    if (n_ == cap_) Reserve(n_ + 1);
    p_[n_++] = v;
  }
  void pop_back() { --n_; }
  void clear() { n_ = 0; }
  // New elements are value-initialised.
  void resize(std::size_t n) {
    if (n > cap_) Reserve(n);
    for (std::size_t i = n_; i < n; ++i) p_[i] = T();
    n_ = n;
  }

 private:
  void Reserve(std::size_t nMin) {
    std::vector<T> voNew(std::max(nMin, 2 * cap_));
    if (n_ != 0) std::memcpy(voNew.data(), p_, n_ * sizeof(T));
    heap_.swap(voNew);
    p_ = heap_.data();
    cap_ = heap_.size();
  }

  T inline_[N];
  std::vector<T> heap_;
  T* p_ = inline_;
  std::size_t n_ = 0;
  std::size_t cap_ = N;
};
