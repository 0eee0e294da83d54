// history.h: a node's tallied values, kept as R lays out a draws x elements
// matrix so a run can write them straight into the trace it returns.
#ifndef TESSEL_ENGINE_HISTORY_H
#define TESSEL_ENGINE_HISTORY_H

#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/armadillo.h"

namespace tessel {

/// Storage of tallied values, independent of their type. Element i of draw
/// j sits at [j + capacity * i] of the block holding draw j, so a block is
/// a column-major capacity x elements matrix. Blocks are either one block
/// the caller attached (the memory of the trace a run returns, of a known
/// number of draws) or blocks owned here, added as the history grows.
/// Appending never moves earlier draws.
class HistoryStore {
 public:
  HistoryStore()
      : rows_(0),
        cols_(0),
        shaped_(false),
        count_(0),
        attached_(false),
        owner_(nullptr) {}
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  /// Records into memory of capacity draws of rows x cols elements each
  /// (column-major capacity x (rows * cols)); owner is the caller's handle
  /// of that memory, handed back by owner(). Only while empty.
  void attach(double* memory, std::size_t capacity, std::size_t rows,
              std::size_t cols, const void* owner) {
    if (count_ != 0)
      throw std::logic_error("ERROR: a history is attached after recording.");
    blocks_.clear();
    owned_.clear();
    set_shape(rows, cols);
    blocks_.push_back(Block{memory, capacity, 0});
    attached_ = true;
    owner_ = owner;
  }

  /// Appends one draw of elements() values, read from src with stride 1.
  void push(const double* src, std::size_t rows, std::size_t cols) {
    if (!shaped_) set_shape(rows, cols);
    if (rows * cols != rows_ * cols_)
      throw std::logic_error("ERROR: a node's value changed its size.");
    if (blocks_.empty() || blocks_.back().used == blocks_.back().capacity)
      grow();
    Block& b = blocks_.back();
    double* dst = b.data + b.used;
    const std::size_t n = rows_ * cols_;
    for (std::size_t i = 0; i < n; ++i) dst[b.capacity * i] = src[i];
    ++b.used;
    ++count_;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t elements() const { return rows_ * cols_; }
  /// True when recording goes to attached memory.
  bool attached() const { return attached_; }
  /// The handle given to attach(), or null.
  const void* owner() const { return owner_; }
  /// Draws the attached memory holds at most.
  std::size_t capacity() const {
    return attached_ ? blocks_.front().capacity : 0;
  }

  /// Element i of draw j.
  double at(std::size_t j, std::size_t i) const {
    for (const Block& b : blocks_) {
      if (j < b.used) return b.data[j + b.capacity * i];
      j -= b.used;
    }
    throw std::out_of_range("history index out of range");
  }

  /// Copies every draw into out, a column-major out_rows x elements()
  /// matrix (out_rows >= size()), draw j in row j.
  void copy_to(double* out, std::size_t out_rows) const {
    std::size_t first = 0;
    const std::size_t n = elements();
    for (const Block& b : blocks_) {
      for (std::size_t i = 0; i < n; ++i) {
        const double* src = b.data + b.capacity * i;
        double* dst = out + first + out_rows * i;
        for (std::size_t j = 0; j < b.used; ++j) dst[j] = src[j];
      }
      first += b.used;
    }
  }

 private:
  struct Block {
    double* data;
    std::size_t capacity;
    std::size_t used;
  };

  void set_shape(std::size_t rows, std::size_t cols) {
    rows_ = rows;
    cols_ = cols;
    shaped_ = true;
  }

  void grow() {
    if (attached_)
      throw std::logic_error(
          "ERROR: a node recorded more draws than its trace holds.");
    // Doubling keeps the number of blocks logarithmic in the run's length.
    const std::size_t capacity = count_ < 64 ? 64 : count_;
    const std::size_t n = elements() == 0 ? 1 : elements();
    owned_.emplace_back(new double[capacity * n]);
    blocks_.push_back(Block{owned_.back().get(), capacity, 0});
  }

  std::size_t rows_, cols_;
  bool shaped_;
  std::size_t count_;
  bool attached_;
  const void* owner_;
  std::vector<Block> blocks_;
  std::vector<std::unique_ptr<double[]> > owned_;
};

namespace history_detail {
inline void shape_of(double, std::size_t& rows, std::size_t& cols) {
  rows = 1;
  cols = 1;
}
template <typename eT>
void shape_of(const arma::Mat<eT>& v, std::size_t& rows, std::size_t& cols) {
  rows = v.n_rows;
  cols = v.n_cols;
}
inline const double* data_of(const double& v) { return &v; }
inline const double* data_of(const arma::Mat<double>& v) { return v.memptr(); }

template <typename T>
struct Make;
template <>
struct Make<double> {
  static double draw(const HistoryStore& s, std::size_t j) {
    return s.at(j, 0);
  }
};
template <>
struct Make<arma::Col<double> > {
  static arma::Col<double> draw(const HistoryStore& s, std::size_t j) {
    arma::Col<double> v(s.elements());
    for (std::size_t i = 0; i < v.n_elem; ++i) v[i] = s.at(j, i);
    return v;
  }
};
template <>
struct Make<arma::Mat<double> > {
  static arma::Mat<double> draw(const HistoryStore& s, std::size_t j) {
    arma::Mat<double> v(s.rows(), s.cols());
    for (std::size_t i = 0; i < v.n_elem; ++i) v[i] = s.at(j, i);
    return v;
  }
};
}  // namespace history_detail

/// The tallied values of a node of value type T, oldest first. Reading a
/// draw builds a copy of it.
template <typename T>
class History {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;
    const_iterator(const HistoryStore* s, std::size_t j) : s_(s), j_(j) {}
    T operator*() const { return history_detail::Make<T>::draw(*s_, j_); }
    const_iterator& operator++() {
      ++j_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++j_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return j_ == o.j_; }
    bool operator!=(const const_iterator& o) const { return j_ != o.j_; }

   private:
    const HistoryStore* s_;
    std::size_t j_;
  };

  /// One copy of v's elements.
  void push_back(const T& v) {
    std::size_t rows, cols;
    history_detail::shape_of(v, rows, cols);
    store.push(history_detail::data_of(v), rows, cols);
  }
  std::size_t size() const { return store.size(); }
  bool empty() const { return store.empty(); }
  T operator[](std::size_t j) const {
    return history_detail::Make<T>::draw(store, j);
  }
  T front() const { return (*this)[0]; }
  T back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(&store, 0); }
  const_iterator end() const { return const_iterator(&store, size()); }

  HistoryStore store;
};

}  // namespace tessel

#endif
