// A list whose elements are shared between its copies.
//
// Copying a SharedList copies one pointer per element, not the elements: the
// store's versions hold their nodes this way, so an edit that changes one
// node of 10,000 copies that node and the pointers, nothing else. An element
// is copied the first time it is reached for change while another list still
// holds it (copy on write); so every way of changing an element (operator[],
// mutable iteration, front, back) leaves the other lists as they were, and
// callers that only read should use the const forms, which never copy.
//
// A reference got for change is the list's own element only until the list
// is next copied: change through it before copying the list, not after (the
// copy would see the change). Reading and copying lists on many threads is
// safe; one list is not to be changed by two threads at once, as a vector.
#pragma once
#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/parallel_runs.hpp"

namespace brevanto {

template <class T>
class SharedList {
  using Slot = std::shared_ptr<T>;
  using Slots = std::vector<Slot>;

  // An element made apart from its count: one of about a power of two in
  // size would otherwise take the allocator's next block with its count
  // beside it (a stored node: 1,280 bytes where 1,024 hold it).
  template <class... Args>
  static Slot made_slot(Args&&... args) {
    return Slot(new T(std::forward<Args>(args)...));
  }

  // Whether this list alone holds the element of `slot`. Another list that
  // held it may have let it go on another thread just now: the fence orders
  // that list's last reads of the element before a change made here.
  static bool held_alone(const Slot& slot) {
    if (slot.use_count() > 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  // The element of `slot`, made this list's own first when it is shared.
  static T& own(Slot& slot) {
    if (!held_alone(slot)) slot = made_slot(std::as_const(*slot));
    return *slot;
  }

  template <bool Const>
  class Iterator {
    using Base = std::conditional_t<Const, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    Iterator() = default;
    explicit Iterator(Base base) : base_(base) {}
    // A mutable iterator converts to a const one.
    template <bool Other>
    requires(Const && !Other) Iterator(const Iterator<Other>& other) : base_(other.base_) {}

    reference operator*() const {
      if constexpr (Const)
        return **base_;
      else
        return own(*base_);
    }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }

    Iterator& operator++() {
      ++base_;
      return *this;
    }
    Iterator operator++(int) {
      auto old = *this;
      ++base_;
      return old;
    }
    Iterator& operator--() {
      --base_;
      return *this;
    }
    Iterator operator--(int) {
      auto old = *this;
      --base_;
      return old;
    }
    Iterator& operator+=(difference_type n) {
      base_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      base_ -= n;
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.base_ - b.base_; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.base_ == b.base_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.base_ <=> b.base_; }

   private:
    friend class SharedList;
    template <bool>
    friend class Iterator;
    Base base_{};
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  explicit SharedList(std::vector<T>&& items) { assign(std::move(items)); }
  SharedList& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }
  SharedList& operator=(std::vector<T>&& items) {
    assign(std::move(items));
    return *this;
  }
  template <std::input_iterator It>
  SharedList(It first, It last) {
    assign(first, last);
  }

  size_type size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void reserve(size_type n) { slots_.reserve(n); }
  size_type capacity() const { return slots_.capacity(); }
  void clear() { slots_.clear(); }

  const T& operator[](size_type i) const { return *slots_[i]; }
  T& operator[](size_type i) { return own(slots_[i]); }
  const T& at(size_type i) const { return *slots_.at(i); }
  T& at(size_type i) { return own(slots_.at(i)); }
  const T& front() const { return *slots_.front(); }
  T& front() { return own(slots_.front()); }
  const T& back() const { return *slots_.back(); }
  T& back() { return own(slots_.back()); }

  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }

  void push_back(const T& item) { slots_.push_back(made_slot(item)); }
  void push_back(T&& item) { slots_.push_back(made_slot(std::move(item))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return *slots_.emplace_back(made_slot(std::forward<Args>(args)...));
  }
  void pop_back() { slots_.pop_back(); }
  void resize(size_type n) {
    if (n <= slots_.size()) {
      slots_.resize(n);
      return;
    }
    slots_.reserve(n);
    while (slots_.size() < n) slots_.push_back(made_slot());
  }

  iterator insert(const_iterator at, const T& item) { return iterator(slots_.insert(at.base_, made_slot(item))); }
  iterator insert(const_iterator at, T&& item) { return iterator(slots_.insert(at.base_, made_slot(std::move(item)))); }
  template <std::input_iterator It>
  iterator insert(const_iterator at, It first, It last) {
    Slots made;
    for (; first != last; ++first) made.push_back(made_slot(*first));
    return iterator(
        slots_.insert(at.base_, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end())));
  }
  iterator erase(const_iterator at) { return iterator(slots_.erase(at.base_)); }
  iterator erase(const_iterator first, const_iterator last) { return iterator(slots_.erase(first.base_, last.base_)); }

  template <std::input_iterator It>
  void assign(It first, It last) {
    slots_.clear();
    if constexpr (std::forward_iterator<It>) slots_.reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) slots_.push_back(made_slot(*first));
  }
  // Appends `count` elements, element k made by make(k), in `runs` runs side
  // by side: a large batch of large elements is allocated and filled on
  // several threads, in order.
  template <class Make>
  void append_made(size_type count, size_type runs, Make make) {
    const size_type first = slots_.size();
    slots_.resize(first + count);
    for_each_run(count, runs, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) slots_[first + k] = made_slot(make(k));
    });
  }
  void assign(std::vector<T>&& items) {
    slots_.clear();
    slots_.reserve(items.size());
    for (auto& item : items) slots_.push_back(made_slot(std::move(item)));
  }

  // Removes the elements `pred` holds for, reading them only; answers how
  // many went.
  template <class Pred>
  size_type erase_if(Pred pred) {
    return std::erase_if(slots_, [&](const Slot& slot) { return pred(std::as_const(*slot)); });
  }

  // Orders the elements by moving their pointers: no element is copied.
  template <class Less>
  void stable_sort(Less less) {
    std::stable_sort(slots_.begin(), slots_.end(),
                     [&](const Slot& a, const Slot& b) { return less(std::as_const(*a), std::as_const(*b)); });
  }

  // Element `i` moved out (leaving it moved-from) when this list alone holds
  // it, else a copy of it.
  T take(size_type i) {
    Slot& slot = slots_[i];
    if (!held_alone(slot)) return std::as_const(*slot);
    return std::move(*slot);
  }

  // The elements as a vector of their own.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(slots_.size());
    for (const auto& slot : slots_) out.push_back(*slot);
    return out;
  }

  // Element `i` itself, for a holder that outlives the list. While it holds
  // the element, any change through a list copies it first, so the element
  // stays as it is now: it can stand for the value it has. (A reference got
  // for change before this call must not change it after.)
  std::shared_ptr<const T> shared(size_type i) const { return slots_[i]; }

  // Whether element `i` is the same object in both lists (shared, not copied).
  bool shares_element(size_type i, const SharedList& other, size_type j) const { return slots_[i] == other.slots_[j]; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return std::equal(a.slots_.begin(), a.slots_.end(), b.slots_.begin(), b.slots_.end(),
                      [](const Slot& x, const Slot& y) { return x == y || *x == *y; });
  }

 private:
  Slots slots_;
};

template <class T, class Pred>
typename SharedList<T>::size_type erase_if(SharedList<T>& list, Pred pred) {
  return list.erase_if(pred);
}

}  // namespace brevanto
