// update_item.h: one update's description from R, read once into typed
// fields, and what builders need to find the nodes it names.
#ifndef TESSEL_BRIDGE_UPDATE_ITEM_H
#define TESSEL_BRIDGE_UPDATE_ITEM_H

#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/build_options.h"
#include "bridge/guarded.h"
#include "engine/blanket.h"
#include "engine/likelihood.h"
#include "engine/node.h"
#include "engine/transform.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/live_operand.h"

/// The fields of one update's description (a named R list). Every read
/// checks the field's type; a required field that is absent or ill-typed
/// is a std::logic_error naming the field.
class ItemReader {
 public:
  ItemReader(SEXP list, std::string node_name)
      : list_(list), name_(std::move(node_name)) {}

  /// The field, or R_NilValue when absent.
  SEXP get(const char* field) const;
  bool has(const char* field) const { return get(field) != R_NilValue; }
  /// Whole numbers (integer or real); an absent field is an error unless
  /// optional, when it reads as none.
  std::vector<long> indices(const char* field, bool optional = false) const;
  /// Exactly one whole number.
  long index(const char* field) const;
  std::vector<double> reals(const char* field) const;
  double number(const char* field, double fallback) const;
  std::string text(const char* field) const;
  std::vector<std::string> texts(const char* field) const;
  const std::string& name() const { return name_; }

 private:
  [[noreturn]] void missing(const char* field) const;
  SEXP list_;
  std::string name_;
};

/// What every update reads: its kind, its node and the node's name, the
/// deterministic nodes downstream of it and the log-densities it enters
/// (1-based positions in the call), and its free scale.
struct UpdateItem {
  std::string kind;
  std::string name;
  long node = 0;
  std::vector<long> descendants;
  std::vector<long> blanket;
  tessel::Transform transform;
  ItemReader fields;  // the rest, read by the update's own builder
};

/// Reads the common fields of an update's description.
/// @throws std::logic_error for a field that is missing or ill-typed.
UpdateItem readUpdateItem(SEXP list);

/// The node of a call argument and the real storage it moves (none for a
/// kind that is not real).
struct NodeRef {
  tessel::MCMCObject* node;
  double* data;
  arma::uword n;
};

/// The nodes of a call, as builders find them by position.
class UpdateContext {
 public:
  UpdateContext(const std::vector<SEXP>& args, CallState& state)
      : args_(args), state_(state) {}

  NodeRef node(long index) const;
  /// The item's node, checked to be free (and real, unless any_storage).
  NodeRef freeNode(const UpdateItem& item, bool any_storage = false) const;
  const tessel::Likelihiood* density(long index) const;
  tessel::Blanket blanket(const UpdateItem& item) const;

  SEXP object(long index) const;
  /// The 0-based positions of a node's imputed elements (none for a node
  /// without missing values), as R marks them on the run's copy.
  std::vector<arma::uword> imputedRows(long index) const;
  /// Whether a node is data that never moves: observed, nothing imputed.
  bool fixedData(long index) const;
  ArmaContext* view(long index) const;
  /// The view of a node's attribute as its factory forced it: a node it
  /// names is found again, so the operand follows that node's moves.
  ArmaContext* attributeView(long index, const char* attribute) const;
  tessel::LiveOperand attribute(long index, const char* name,
                                const std::string& node_name) const;
  tessel::LiveOperand valueOf(long index, const std::string& node_name) const;
  const arma::Mat<double>& design(long predictor,
                                  const std::string& name) const;
  /// A real data matrix the item carries itself (the X of an expression
  /// X %*% b).
  const arma::Mat<double>& dataMatrix(SEXP x, const std::string& name) const;
  tessel::NormalPrior normalPrior(long index, const std::string& name) const;
  static tessel::LiveOperand operandOf(ArmaContext* view,
                                       const std::string& what);
  static const double one;

 private:
  const std::vector<SEXP>& args_;
  CallState& state_;
};

#endif
