// expression.h: deterministic nodes computed by a small expression program,
// evaluated natively over the memory of the nodes and data it reads.
#ifndef TESSEL_DETERMINISTIC_EXPRESSION_H
#define TESSEL_DETERMINISTIC_EXPRESSION_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/expression_kernels.h"
#include "deterministic/expression_ops.h"
#include "engine/armadillo.h"
#include "engine/node.h"

namespace tessel {
namespace expr {

using arma::uword;

/// Rows and columns of a value; `matrix` marks a value with dimensions
/// (R's dim attribute), which changes how some operations treat it.
struct Shape {
  uword rows = 1;
  uword cols = 1;
  bool matrix = false;
  uword n() const { return rows * cols; }
};

/// An operand held in memory the program does not own: real values, or
/// 1-based integer codes (for indexing), fixed or held by a node as whole
/// real values (read again at every run, and checked for range then).
struct Input {
  const double* real = nullptr;
  const int* codes = nullptr;
  const double* node_codes = nullptr;
  Shape shape;

  static Input values(const double* p, uword rows, uword cols, bool matrix) {
    Input in;
    in.real = p;
    in.shape.rows = rows;
    in.shape.cols = cols;
    in.shape.matrix = matrix;
    return in;
  }
  static Input integer_codes(const int* p, uword n) {
    Input in;
    in.codes = p;
    in.shape.rows = n;
    return in;
  }
  static Input moving_codes(const double* p, uword n) {
    Input in;
    in.node_codes = p;
    in.shape.rows = n;
    return in;
  }
};

/// An index whose codes a node holds: the positions are read at every run.
/// Per index of the step (one, or rows and columns): the node's codes, or
/// fixed 0-based positions; a code outside 1..extent gives NaN and marks
/// the run out of range.
struct MovingIndex {
  const double* codes[2] = {nullptr, nullptr};
  const uword* fixed[2] = {nullptr, nullptr};
  uword count[2] = {1, 1};
  uword extent[2] = {1, 1};
  uword rows = 1;  // rows of the target
  const double* base = nullptr;
  const uword* base_idx = nullptr;  // the target is a pending gather
  bool* out_of_range = nullptr;
};

inline bool moving_position(const MovingIndex& m, int k, uword i, uword* at) {
  const uword pick = m.count[k] == 1 ? 0 : i;
  if (m.codes[k] == nullptr) {
    *at = m.fixed[k][pick];
    return true;
  }
  const double c = m.codes[k][pick];
  // NaN fails both tests.
  if (!(c >= 1.0 && c <= static_cast<double>(m.extent[k])) ||
      c != std::floor(c))
    return false;
  *at = static_cast<uword>(c) - 1;
  return true;
}

inline void moving_index_kernel(const Exec& e) {
  const MovingIndex& m = *e.moving;
  for (uword i = 0; i < e.n; ++i) {
    uword r = 0, c = 0;
    if (!moving_position(m, 0, i, &r) ||
        (e.rows == 2 && !moving_position(m, 1, i, &c))) {
      e.out[i] = std::numeric_limits<double>::quiet_NaN();
      *m.out_of_range = true;
      continue;
    }
    const uword at = r + c * m.rows;
    e.out[i] = m.base_idx != nullptr ? m.base[m.base_idx[at]] : m.base[at];
  }
}

/// One operation of the program. Arguments name slots: the inputs first
/// (0 .. inputs - 1), then the results of earlier steps; -1 is an absent
/// index (all rows or columns). `text` names the term in messages.
struct Step {
  int op;
  std::vector<int> args;
  std::string text;
};

/// A checked, prepared expression: every buffer is allocated when it is
/// built, and run() evaluates it into the destination with no allocation.
class Program {
 public:
  /// Builds the program over inputs and writes its result to out, which
  /// holds out_n elements and may be the memory of an input.
  /// @throws std::logic_error naming the term, for operands of mismatched
  /// sizes, codes out of range and results of another size than out_n.
  Program(const std::vector<Input>& inputs, const std::vector<Step>& steps,
          double* out, uword out_n);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void run() const {
    out_of_range_ = false;
    for (const Exec& e : execs_) e.fn(e);
  }
  /// Whether the last run met an index node's code outside its target (the
  /// value then holds NaN where it read one).
  bool out_of_range() const { return out_of_range_; }
  /// The shape of the result, as the program infers it.
  const Shape& shape() const { return shape_; }
  /// Prepared operations (fused ones count once).
  std::size_t operations() const { return execs_.size(); }

 private:
  struct Slot {
    Shape shape;
    const double* data = nullptr;             // values, once known
    const int* codes = nullptr;               // integer codes (inputs only)
    const double* node_codes = nullptr;       // a node's codes (inputs only)
    const std::vector<uword>* idx = nullptr;  // a pending gather of base
    const double* base = nullptr;
    int uses = 0;
    bool gather_only = true;  // every use can read it through idx
  };

  [[noreturn]] static void fail(const Step& step, const std::string& what) {
    throw std::logic_error("ERROR: in expression term '" + step.text + "', " +
                           what);
  }
  static std::string dims(const Shape& s) {
    return s.matrix
               ? std::to_string(s.rows) + " x " + std::to_string(s.cols)
               : std::to_string(s.n()) + " element" + (s.n() == 1 ? "" : "s");
  }

  const Slot& value_arg(const Step& step, std::size_t k) const;
  static void need_operands(const Step& step, std::size_t k);
  std::vector<uword>* codes_of(const Step& step, int slot, uword extent,
                               std::size_t position);

  // Building: the inputs, each step's shape, then the kernels.
  void bind(const std::vector<Input>& inputs);
  void infer_steps();
  bool reads_output(const double* out, uword out_n) const;
  void fuse_products();
  void prepare(double* out, uword out_n, bool aliased);
  void compose_gather(std::size_t index);

  // A step's shape, by the class of its operation.
  Shape infer(const Step& step, std::size_t index);
  Shape infer_unary(const Step& step) const;
  Shape infer_binary(const Step& step, bool first_dims) const;
  Shape infer_index(const Step& step, std::size_t index);
  Shape infer_moving_index(const Step& step, std::size_t index,
                           const Slot& target);
  Shape infer_product(const Step& step) const;
  Shape infer_reduction(const Step& step) const;
  Shape infer_combine(const Step& step) const;

  // A step's kernel, by the class of its operation.
  void emit(std::size_t index, double* out);
  void emit_elementwise(const Step& step, Exec& e);
  void emit_arithmetic(std::size_t index, Exec& e);
  void emit_index(std::size_t index, Exec& e) const;
  void emit_moving_index(std::size_t index, Exec& e);
  bool moving(std::size_t index) const;
  void emit_product(std::size_t index, Exec& e);
  void emit_reduction(const Step& step, Exec& e);
  void emit_combine(std::size_t index, Exec& e);
  Operand operand(int slot, uword n, Mode* mode);
  const double* dense(int slot);

  std::vector<Slot> slots_;
  std::vector<Step> steps_;
  std::size_t n_inputs_;
  std::vector<std::unique_ptr<std::vector<uword>>> indices_;
  std::vector<std::unique_ptr<std::vector<double>>> buffers_;
  std::vector<std::unique_ptr<std::vector<Part>>> parts_;
  std::vector<Exec> execs_;
  std::vector<int> fused_;  // per step: the step it is fused into, or -1
  std::vector<std::unique_ptr<MovingIndex>> moving_;
  Shape shape_;
  mutable bool out_of_range_ = false;
};

// Classes that read their operands as runs of memory, and the class that
// reads integer codes after its target.
inline bool is_index(int op) {
  const OpRow* row = op_row(op);
  return row != nullptr && row->cls == OpClass::index;
}
inline bool needs_dense(int op) {
  const OpRow* row = op_row(op);
  return row != nullptr &&
         (row->cls == OpClass::product || row->cls == OpClass::combine);
}

inline const Program::Slot& Program::value_arg(const Step& step,
                                               std::size_t k) const {
  const int s = step.args[k];
  if (s < 0 || static_cast<std::size_t>(s) >= slots_.size() ||
      slots_[s].codes != nullptr || slots_[s].node_codes != nullptr)
    fail(step, "an operand is missing or holds integer codes.");
  return slots_[s];
}

inline void Program::need_operands(const Step& step, std::size_t k) {
  if (step.args.size() != k)
    fail(step, "the operation has the wrong number of operands.");
}

inline std::vector<uword>* Program::codes_of(const Step& step, int slot,
                                             uword extent,
                                             std::size_t position) {
  std::unique_ptr<std::vector<uword>> idx(new std::vector<uword>());
  if (slot < 0) {
    idx->resize(extent);
    for (uword i = 0; i < extent; ++i) (*idx)[i] = i;
  } else {
    const Slot& s = slots_[slot];
    if (s.codes == nullptr) fail(step, "an index must be integer codes.");
    idx->resize(s.shape.n());
    for (uword i = 0; i < s.shape.n(); ++i) {
      const int code = s.codes[i];
      // R's integer NA is the smallest int, so it fails here too.
      if (code < 1 || static_cast<uword>(code) > extent)
        fail(step, "index " + std::to_string(position) + " holds " +
                       (code == std::numeric_limits<int>::min()
                            ? std::string("NA")
                            : std::to_string(code)) +
                       ", outside 1.." + std::to_string(extent) + ".");
      (*idx)[i] = static_cast<uword>(code - 1);
    }
  }
  indices_.push_back(std::move(idx));
  return indices_.back().get();
}

inline Shape Program::infer(const Step& step, std::size_t index) {
  const OpRow* row = op_row(step.op);
  if (row == nullptr) fail(step, "unknown operation.");
  switch (row->cls) {
    case OpClass::unary:
      return infer_unary(step);
    case OpClass::arithmetic:
      return infer_binary(step, false);
    case OpClass::pairwise:
      return infer_binary(step, true);
    case OpClass::index:
      return infer_index(step, index);
    case OpClass::product:
      return infer_product(step);
    case OpClass::reduction:
      return infer_reduction(step);
    case OpClass::combine:
      return infer_combine(step);
  }
  fail(step, "unknown operation.");
}

inline Shape Program::infer_unary(const Step& step) const {
  need_operands(step, 1);
  return value_arg(step, 0).shape;
}

// pmin and pmax (first_dims) keep the first operand's dimensions only.
inline Shape Program::infer_binary(const Step& step, bool first_dims) const {
  need_operands(step, 2);
  const Shape& a = value_arg(step, 0).shape;
  const Shape& b = value_arg(step, 1).shape;
  Shape out;
  if (a.n() == b.n()) {
    if (a.matrix && b.matrix && (a.rows != b.rows || a.cols != b.cols))
      fail(step, "matrices of " + dims(a) + " and " + dims(b) +
                     " are not conformable.");
    out = a.matrix || !b.matrix || first_dims ? a : b;
  } else if (a.n() == 1) {
    out = b;
    if (first_dims) {
      out.matrix = false;
      out.rows = b.n();
      out.cols = 1;
    }
  } else if (b.n() == 1) {
    out = a;
  } else {
    fail(step, "operands of " + dims(a) + " and " + dims(b) +
                   ": only a single value is recycled.");
  }
  return out;
}

// Sets the step's gather over its target: its positions, as linear ones.
inline Shape Program::infer_index(const Step& step, std::size_t index) {
  const bool two = step.op == kIndex2;
  need_operands(step, two ? 3 : 2);
  const Slot& target = value_arg(step, 0);
  Slot& self = slots_[n_inputs_ + index];
  Shape out;
  if (!two && step.args[1] < 0) fail(step, "an index must be integer codes.");
  if (moving(index)) return infer_moving_index(step, index, target);
  if (!two) {
    const int code_slot = step.args[1];
    self.idx = codes_of(step, code_slot, target.shape.n(), 1);
    out.rows = self.idx->size();
    return out;
  }
  if (!target.shape.matrix)
    fail(step, "rows and columns index a value that is not a matrix.");
  const std::vector<uword>* i =
      codes_of(step, step.args[1], target.shape.rows, 1);
  const std::vector<uword>* j =
      codes_of(step, step.args[2], target.shape.cols, 2);
  if (i->size() > 1 && j->size() > 1)
    fail(step,
         "only one of the two indices may pick several rows or "
         "columns.");
  const uword n = std::max(i->size(), j->size());
  std::unique_ptr<std::vector<uword>> linear(new std::vector<uword>(n));
  for (uword k = 0; k < n; ++k)
    (*linear)[k] = (*i)[i->size() == 1 ? 0 : k] +
                   (*j)[j->size() == 1 ? 0 : k] * target.shape.rows;
  indices_.push_back(std::move(linear));
  self.idx = indices_.back().get();
  out.rows = n;
  return out;
}

// Whether step `index` indexes by codes a node holds.
inline bool Program::moving(std::size_t index) const {
  const Step& step = steps_[index];
  if (!is_index(step.op)) return false;
  for (std::size_t k = 1; k < step.args.size(); ++k) {
    const int a = step.args[k];
    if (a >= 0 && static_cast<std::size_t>(a) < slots_.size() &&
        slots_[a].node_codes != nullptr)
      return true;
  }
  return false;
}

// The positions are left to the kernel; fixed indices are read now.
inline Shape Program::infer_moving_index(const Step& step, std::size_t index,
                                         const Slot& target) {
  const bool two = step.op == kIndex2;
  if (two && !target.shape.matrix)
    fail(step, "rows and columns index a value that is not a matrix.");
  std::unique_ptr<MovingIndex> m(new MovingIndex());
  m->rows = two ? target.shape.rows : target.shape.n();
  for (int k = 0; k < (two ? 2 : 1); ++k) {
    const int slot = step.args[k + 1];
    const uword extent = two ? (k == 0 ? target.shape.rows : target.shape.cols)
                             : target.shape.n();
    m->extent[k] = extent;
    if (slot >= 0 && slots_[slot].node_codes != nullptr) {
      m->codes[k] = slots_[slot].node_codes;
      m->count[k] = slots_[slot].shape.n();
    } else {
      const std::vector<uword>* fixed = codes_of(step, slot, extent, k + 1);
      m->fixed[k] = fixed->data();
      m->count[k] = fixed->size();
    }
  }
  if (m->count[0] > 1 && m->count[1] > 1)
    fail(step,
         "only one of the two indices may pick several rows or "
         "columns.");
  m->out_of_range = &out_of_range_;
  moving_.push_back(std::move(m));
  (void)index;
  Shape out;
  out.rows = std::max(moving_.back()->count[0], moving_.back()->count[1]);
  return out;
}

inline Shape Program::infer_product(const Step& step) const {
  need_operands(step, 2);
  const Shape& a = value_arg(step, 0).shape;
  const Shape& b = value_arg(step, 1).shape;
  const uword b_rows = b.matrix ? b.rows : b.n();
  if (!a.matrix || a.cols != b_rows)
    fail(step, "a product of " +
                   (a.matrix ? dims(a) : "a vector of " + dims(a)) + " and " +
                   dims(b) +
                   " (the left must be a matrix with as many columns as "
                   "the right has rows).");
  Shape out;
  out.rows = a.rows;
  out.cols = b.matrix ? b.cols : 1;
  out.matrix = true;
  return out;
}

inline Shape Program::infer_reduction(const Step& step) const {
  need_operands(step, 1);
  value_arg(step, 0);
  return Shape();
}

// c() lays its operands end to end; cbind() makes them columns, a single
// value filling its column.
inline Shape Program::infer_combine(const Step& step) const {
  const std::size_t arity = step.args.size();
  if (arity == 0) fail(step, "nothing to combine.");
  Shape out;
  if (step.op == kConcat) {
    uword n = 0;
    for (std::size_t k = 0; k < arity; ++k) n += value_arg(step, k).shape.n();
    out.rows = n;
    return out;
  }
  uword rows = 0;
  bool any = false;
  for (std::size_t k = 0; k < arity; ++k) {
    const Shape& s = value_arg(step, k).shape;
    if (s.n() == 1 && !s.matrix) continue;
    const uword r = s.matrix ? s.rows : s.n();
    if (any && r != rows)
      fail(step, "columns of " + std::to_string(rows) + " and " +
                     std::to_string(r) + " rows.");
    rows = r;
    any = true;
  }
  if (!any) rows = 1;
  uword cols = 0;
  for (std::size_t k = 0; k < arity; ++k) {
    const Shape& s = slots_[step.args[k]].shape;
    cols += s.matrix ? s.cols : 1;
  }
  out.rows = rows;
  out.cols = cols;
  out.matrix = true;
  return out;
}

// A slot read as a run of memory: a gather feeding such a read has been
// materialised (see needs_dense).
inline const double* Program::dense(int slot) { return slots_[slot].data; }

inline Operand Program::operand(int slot, uword n, Mode* mode) {
  const Slot& s = slots_[slot];
  Operand o;
  if (s.data == nullptr) {  // a pending gather
    if (s.shape.n() == 1 && n > 1) {
      *mode = kScalar;
      o.p = s.base + (*s.idx)[0];
    } else {
      *mode = kGather;
      o.p = s.base;
      o.idx = s.idx->data();
    }
    return o;
  }
  o.p = s.data;
  *mode = s.shape.n() == 1 && n > 1 ? kScalar : kDense;
  return o;
}

inline Program::Program(const std::vector<Input>& inputs,
                        const std::vector<Step>& steps, double* out,
                        uword out_n)
    : steps_(steps), n_inputs_(inputs.size()), fused_(steps.size(), -1) {
  bind(inputs);
  infer_steps();
  shape_ = slots_.back().shape;
  if (shape_.n() != out_n)
    throw std::logic_error("ERROR: the expression gives " + dims(shape_) +
                           " but its node holds " + std::to_string(out_n) +
                           " element" + (out_n == 1 ? "" : "s") + ".");
  fuse_products();
  prepare(out, out_n, reads_output(out, out_n));
}

inline void Program::bind(const std::vector<Input>& inputs) {
  for (const Input& in : inputs) {
    Slot s;
    s.shape = in.shape;
    s.data = in.real;
    s.codes = in.codes;
    s.node_codes = in.node_codes;
    if (s.shape.n() == 0)
      throw std::logic_error("ERROR: an operand of the expression is empty.");
    slots_.push_back(s);
  }
  if (steps_.empty()) throw std::logic_error("ERROR: empty expression.");
  // Steps keep references to slots while they are inferred.
  slots_.reserve(n_inputs_ + steps_.size());
}

// Each step's shape, and how its operands are read.
inline void Program::infer_steps() {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    for (int a : step.args)
      if (a >= static_cast<int>(n_inputs_ + i))
        fail(step, "an operand refers to a later term.");
    slots_.push_back(Slot());
    const Shape shape = infer(step, i);
    slots_[n_inputs_ + i].shape = shape;
    for (std::size_t k = 0; k < step.args.size(); ++k) {
      const int a = step.args[k];
      if (a < 0) continue;
      // Codes feed indices only; values feed everything.
      if (is_index(step.op) && k > 0) continue;
      Slot& used = slots_[a];
      ++used.uses;
      if (needs_dense(step.op)) used.gather_only = false;
    }
  }
}

// The node may read itself; then the result goes through a buffer.
inline bool Program::reads_output(const double* out, uword out_n) const {
  for (std::size_t k = 0; k < n_inputs_; ++k) {
    const Slot& s = slots_[k];
    if (s.data != nullptr && s.data < out + out_n && out < s.data + s.shape.n())
      return true;
  }
  return false;
}

// Products feed later sums directly when nothing else reads them.
inline void Program::fuse_products() {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    if (step.op != kAdd && step.op != kSub) continue;
    for (int side = step.op == kAdd ? 0 : 1; side < 2; ++side) {
      const int a = step.args[side];
      if (a < static_cast<int>(n_inputs_)) continue;
      const std::size_t j = a - n_inputs_;
      if (steps_[j].op == kMul && slots_[a].uses == 1 && fused_[j] < 0) {
        fused_[j] = static_cast<int>(i);
        break;
      }
    }
  }
}

// Kernels in step order; gathers read only through their indices are left
// pending, and the last step writes the node unless the node is read.
inline void Program::prepare(double* out, uword out_n, bool aliased) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const bool last = i + 1 == steps_.size();
    Slot& self = slots_[n_inputs_ + i];
    if (fused_[i] >= 0) continue;
    if (is_index(steps_[i].op) && !moving(i)) {
      compose_gather(i);
      if (!last && self.gather_only) continue;  // read through idx
    }
    double* dst;
    if (last && !aliased) {
      dst = out;
    } else {
      buffers_.emplace_back(new std::vector<double>(self.shape.n()));
      dst = buffers_.back()->data();
    }
    emit(i, dst);
    self.data = dst;
    if (last && aliased) {
      Exec copy;
      Mode m = kDense;
      copy.arg[0].p = dst;
      copy.fn = pick<FCopy, 1>(&m);
      copy.out = out;
      copy.n = out_n;
      execs_.push_back(copy);
    }
  }
}

// An index of a pending gather composes with it, so no gather reads a
// gather.
inline void Program::compose_gather(std::size_t index) {
  Slot& self = slots_[n_inputs_ + index];
  const Slot& target = slots_[steps_[index].args[0]];
  if (target.data == nullptr) {
    std::unique_ptr<std::vector<uword>> composed(
        new std::vector<uword>(self.idx->size()));
    for (uword k = 0; k < composed->size(); ++k)
      (*composed)[k] = (*target.idx)[(*self.idx)[k]];
    indices_.push_back(std::move(composed));
    self.idx = indices_.back().get();
    self.base = target.base;
  } else {
    self.base = target.data;
  }
}

inline void Program::emit(std::size_t index, double* dst) {
  const Step& step = steps_[index];
  Exec e;
  e.out = dst;
  e.n = slots_[n_inputs_ + index].shape.n();
  switch (op_row(step.op)->cls) {
    case OpClass::unary:
    case OpClass::pairwise:
      emit_elementwise(step, e);
      break;
    case OpClass::arithmetic:
      emit_arithmetic(index, e);
      break;
    case OpClass::index:
      if (moving(index))
        emit_moving_index(index, e);
      else
        emit_index(index, e);
      break;
    case OpClass::product:
      emit_product(index, e);
      break;
    case OpClass::reduction:
      emit_reduction(step, e);
      break;
    case OpClass::combine:
      emit_combine(index, e);
      break;
  }
  execs_.push_back(e);
}

inline void Program::emit_elementwise(const Step& step, Exec& e) {
  Mode modes[3] = {kDense, kDense, kDense};
  for (std::size_t k = 0; k < step.args.size(); ++k)
    e.arg[k] = operand(step.args[k], e.n, &modes[k]);
  e.fn = element_kernel(step.op, modes);
}

// A sum or difference with a product fused into it runs in one pass.
inline void Program::emit_arithmetic(std::size_t index, Exec& e) {
  const Step& step = steps_[index];
  const int op = step.op;
  if (op == kAdd || op == kSub) {
    for (int side = 0; side < 2; ++side) {
      const int a = step.args[side];
      if (a < static_cast<int>(n_inputs_)) continue;
      const std::size_t j = a - n_inputs_;
      if (fused_[j] != static_cast<int>(index)) continue;
      const Step& mul = steps_[j];
      Mode modes[3] = {kDense, kDense, kDense};
      e.arg[0] = operand(step.args[1 - side], e.n, &modes[0]);
      e.arg[1] = operand(mul.args[0], e.n, &modes[1]);
      e.arg[2] = operand(mul.args[1], e.n, &modes[2]);
      e.fn = op == kAdd ? pick<FMulAdd, 3>(modes) : pick<FMulSub, 3>(modes);
      return;
    }
  }
  emit_elementwise(step, e);
}

// Materialised: a copy through the gather.
inline void Program::emit_index(std::size_t index, Exec& e) const {
  const Slot& self = slots_[n_inputs_ + index];
  Mode modes[3] = {kGather, kDense, kDense};
  e.arg[0].p = self.base;
  e.arg[0].idx = self.idx->data();
  e.fn = pick<FCopy, 1>(modes);
}

// The target is read as it is (a run of memory or a pending gather).
inline void Program::emit_moving_index(std::size_t index, Exec& e) {
  const Step& step = steps_[index];
  MovingIndex* m = nullptr;
  std::size_t k = 0;
  for (std::size_t i = 0; i < index; ++i)
    if (moving(i)) ++k;
  m = moving_[k].get();
  const Slot& target = slots_[step.args[0]];
  if (target.data != nullptr) {
    m->base = target.data;
  } else {
    m->base = target.base;
    m->base_idx = target.idx->data();
  }
  e.moving = m;
  e.rows = step.op == kIndex2 ? 2 : 1;
  e.fn = &moving_index_kernel;
}

inline void Program::emit_product(std::size_t index, Exec& e) {
  const Step& step = steps_[index];
  const Slot& a = slots_[step.args[0]];
  e.arg[0].p = dense(step.args[0]);
  e.arg[1].p = dense(step.args[1]);
  e.rows = a.shape.rows;
  e.inner = a.shape.cols;
  e.cols = slots_[n_inputs_ + index].shape.cols;
  e.fn = &matmul_kernel;
}

inline void Program::emit_reduction(const Step& step, Exec& e) {
  const bool sum = step.op == kSum;
  Mode mode = kDense;
  e.inner = slots_[step.args[0]].shape.n();
  e.arg[0] = operand(step.args[0], e.inner, &mode);
  if (mode == kGather)
    e.fn = sum ? &sum_kernel<GatherMode> : &mean_kernel<GatherMode>;
  else
    e.fn = sum ? &sum_kernel<DenseMode> : &mean_kernel<DenseMode>;
}

inline void Program::emit_combine(std::size_t index, Exec& e) {
  const Step& step = steps_[index];
  const Shape& shape = slots_[n_inputs_ + index].shape;
  std::unique_ptr<std::vector<Part>> parts(new std::vector<Part>());
  for (int a : step.args) {
    const Slot& s = slots_[a];
    const bool fill = step.op == kCbind && s.shape.n() == 1 && !s.shape.matrix;
    parts->push_back(Part{dense(a), fill ? shape.rows : s.shape.n(), fill});
  }
  e.parts = parts.get();
  parts_.push_back(std::move(parts));
  e.fn = &concat_kernel;
}

}  // namespace expr

inline double* expression_data(double& x) { return &x; }
inline double* expression_data(arma::Mat<double>& x) { return x.memptr(); }
inline arma::uword expression_count(const double&) { return 1; }
inline arma::uword expression_count(const arma::Mat<double>& x) {
  return x.n_elem;
}

/// A node whose value is an expression of other nodes and data, computed
/// natively at every update. T is double, arma::Col<double> or
/// arma::Mat<double>.
template <typename T>
class ExpressionDeterministic : public Dynamic<T> {
 public:
  /// @throws std::logic_error as expr::Program does.
  ExpressionDeterministic(T& value, const std::vector<expr::Input>& inputs,
                          const std::vector<expr::Step>& steps)
      : Dynamic<T>(value),
        program(inputs, steps, expression_data(value), expression_count(value)),
        inputs_(inputs) {}
  ~ExpressionDeterministic() override {}

  /// The random source is not used. With `checked`, a value that is not
  /// finite stops the run, as an R function's result does, instead of
  /// being recorded.
  /// @throws std::logic_error naming the node, the element and the inputs.
  void jump(RngBase&) override {
    program.run();
    if (program.out_of_range()) {
      // No value: every density that reads it rejects the state.
      double* v = expression_data(this->value);
      const arma::uword n = expression_count(this->value);
      for (arma::uword i = 0; i < n; ++i)
        v[i] = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    if (!checked) return;
    const double* v = expression_data(this->value);
    const arma::uword n = expression_count(this->value);
    for (arma::uword i = 0; i < n; ++i)
      if (!std::isfinite(v[i])) refuse(i);
  }
  void accept() override {}
  void reject() override {}
  void tune() override {}
  bool isDeterministc() const override { return true; }
  bool isStochastic() const override { return false; }
  bool isObserved() const override { return false; }
  void setScale(double) override {}
  double getScale() const override { return 0.0; }

  expr::Program program;
  /// Whether values are checked, and what messages call the node, its
  /// formula and its inputs (one label per input, empty for those not
  /// shown).
  bool checked = false;
  std::string name;
  std::string formula;
  std::vector<std::string> labels;

 private:
  [[noreturn]] void refuse(arma::uword i) const {
    const double* v = expression_data(this->value);
    const arma::uword n = expression_count(this->value);
    std::string where = "element " + std::to_string(i + 1);
    const arma::uword rows = expr_rows(this->value);
    if (rows != n)
      where = "row " + std::to_string(i % rows + 1) + ", column " +
              std::to_string(i / rows + 1);
    std::string inputs;
    for (std::size_t k = 0; k < inputs_.size() && k < labels.size(); ++k) {
      if (labels[k].empty()) continue;
      inputs +=
          (inputs.empty() ? "" : ", ") + labels[k] + " = " + values(inputs_[k]);
    }
    throw std::logic_error(
        "run_model: deterministic node '" + name + "' (" + formula +
        ") computed " + number(v[i]) + " at " + where + " of " +
        std::to_string(n) + (inputs.empty() ? "" : " with " + inputs) +
        "; it must compute finite values for every value its inputs can "
        "take: restrict the inputs' priors, or guard the expression.");
  }
  static arma::uword expr_rows(const double&) { return 1; }
  static arma::uword expr_rows(const arma::Mat<double>& x) {
    return x.n_cols > 1 ? x.n_rows : x.n_elem;
  }
  static std::string number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", x);
    return text;
  }
  // A few values of an input, for messages.
  static std::string values(const expr::Input& in) {
    const arma::uword n = in.shape.n();
    std::string text;
    for (arma::uword i = 0; i < n && i < 4; ++i)
      text += (i > 0 ? " " : "") + (in.real != nullptr ? number(in.real[i])
                                    : in.node_codes != nullptr
                                        ? number(in.node_codes[i])
                                        : std::to_string(in.codes[i]));
    if (n > 4) text += " ... (" + std::to_string(n) + " values)";
    return n == 0 ? std::string("nothing") : text;
  }

  std::vector<expr::Input> inputs_;
};

}  // namespace tessel

#endif
