// update_item.cpp: reading update descriptions and finding their nodes.
#include "bridge/update_item.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/eval.h"

// Turns one R list describing an update into checked C++ values, then finds the nodes those values
// name. ItemReader looks fields up by name; readUpdateItem uses it for the common fields and
// leaves a reader in the item for the builder's own. UpdateContext resolves the item's 1-based
// positions against the call's arguments, its node list and the views shared through CallState.
// Builders thus start from a parsed item, and freeNode checks the node itself before its storage
// is used.
SEXP ItemReader::get(const char* field) const {
  SEXP names = Rf_getAttrib(list_, R_NamesSymbol);
  // An unnamed list has NULL names, so it reads as having no fields instead of reaching STRING_ELT
  // with the wrong type.
  if (TYPEOF(list_) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  // The first match wins when a name is repeated, and a field holding NULL looks the same as an
  // absent one.
  for (R_xlen_t i = 0; i < XLENGTH(list_); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), field) == 0)
      return VECTOR_ELT(list_, i);
  return R_NilValue;
}

void ItemReader::missing(const char* field) const {
  throw std::logic_error("ERROR: the update of '" + name_ + "' has no field '" +
                         field + "'.");
}

std::vector<long> ItemReader::indices(const char* field, bool optional) const {
  SEXP x = get(field);
  std::vector<long> out;
  if (x == R_NilValue) {
    if (optional) return out;
    missing(field);
  }
  if (TYPEOF(x) == INTSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
      // NA_INTEGER is the smallest int, which would otherwise widen to an ordinary long and pass
      // for a position.
      if (INTEGER(x)[i] == NA_INTEGER)
        throw std::logic_error(std::string("ERROR: sweep option '") + field +
                               "' has a missing value.");
      out.push_back(INTEGER(x)[i]);
    }
  } else if (TYPEOF(x) == REALSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
      const double v = REAL(x)[i];
      // NaN fails v == v, which also catches a real NA; a fraction changes on the round trip, as
      // 2.5 becomes 2 and no longer equals v.
      if (!(v == v) || v != static_cast<double>(static_cast<long>(v)))
        throw std::logic_error(std::string("ERROR: sweep option '") + field +
                               "' must hold whole numbers.");
      out.push_back(static_cast<long>(v));
    }
  } else {
    throw std::logic_error(std::string("ERROR: sweep option '") + field +
                           "' must be numeric.");
  }
  return out;
}

long ItemReader::index(const char* field) const {
  const std::vector<long> v = indices(field);
  if (v.size() != 1)
    throw std::logic_error("ERROR: the update of '" + name_ + "' needs one " +
                           field + ".");
  return v[0];
}

// Integer vectors are refused, not converted, and an absent field fails the same test because
// R_NilValue is not a REALSXP. NA elements pass through.
std::vector<double> ItemReader::reals(const char* field) const {
  SEXP x = get(field);
  if (TYPEOF(x) != REALSXP)
    throw std::logic_error(std::string("ERROR: sweep option '") + field +
                           "' must be a real vector.");
  return std::vector<double>(REAL(x), REAL(x) + XLENGTH(x));
}

// Only absence gives the fallback; a wrong type or length throws. Rf_asReal widens an integer and
// turns an integer NA into a real one.
double ItemReader::number(const char* field, double fallback) const {
  SEXP x = get(field);
  if (x == R_NilValue) return fallback;
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || XLENGTH(x) != 1)
    throw std::logic_error(std::string("ERROR: sweep option '") + field +
                           "' must be one number.");
  return Rf_asReal(x);
}

std::string ItemReader::text(const char* field) const {
  SEXP x = get(field);
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    throw std::logic_error(std::string("ERROR: sweep option '") + field +
                           "' must be one string.");
  return CHAR(STRING_ELT(x, 0));
}

std::vector<std::string> ItemReader::texts(const char* field) const {
  SEXP x = get(field);
  if (TYPEOF(x) != STRSXP)
    throw std::logic_error(std::string("ERROR: sweep option '") + field +
                           "' must be strings.");
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    if (STRING_ELT(x, i) == NA_STRING)
      throw std::logic_error(std::string("ERROR: sweep option '") + field +
                             "' has a missing value.");
    out.push_back(CHAR(STRING_ELT(x, i)));
  }
  return out;
}

UpdateItem readUpdateItem(SEXP list) {
  // The node's name is not known until it is read, so a placeholder reader fetches kind and name,
  // and the item then gets a reader that can name the node in its errors.
  const ItemReader unnamed(list, "?");
  const std::string kind = unnamed.text("kind");
  const std::string name = unnamed.text("name");
  UpdateItem item{
      kind, name, 0, {}, {}, tessel::Transform(), ItemReader(list, name)};
  const std::vector<long> at = item.fields.indices("node");
  if (at.size() != 1)
    throw std::logic_error("ERROR: sweep update of '" + name +
                           "' must name one node.");
  item.node = at[0];
  item.descendants = item.fields.indices("descendants");
  item.blanket = item.fields.indices("blanket");
  const double t = item.fields.number("transform", 0.0);
  // The number is compared exactly: 1 gives log, 2 gives logit, and anything else, including the 0
  // of an absent field, gives identity.
  item.transform.kind = t == 1.0   ? tessel::Transform::kLog
                        : t == 2.0 ? tessel::Transform::kLogit
                                   : tessel::Transform::kIdentity;
  item.transform.lower = item.fields.number("lower", 0.0);
  item.transform.upper = item.fields.number("upper", 1.0);
  return item;
}

// Static storage lasts for the whole program, so an operand made from this constant stays valid
// even if it keeps only the address.
const double UpdateContext::one = 1.0;

// One position serves two parallel lists: index 3 takes node_list[2] and args_[2]. The returned
// pointer leads into the argument's view, not to a copy, so it must not outlive that view.
NodeRef UpdateContext::node(long index) const {
  if (index < 1 || index > static_cast<long>(args_.size()))
    throw std::logic_error("ERROR: sweep option names node " +
                           std::to_string(index) + ", which is not passed.");
  NodeRef ref{state_.node_list[index - 1], nullptr, 0};
  ArmaContext* view = state_.views.at(rawAddress(args_[index - 1]));
  switch (view->type) {
    case doubleT:
      ref.data = &view->getDouble();
      ref.n = 1;
      break;
    case vecT:
      ref.data = view->getVec().memptr();
      ref.n = view->getVec().n_elem;
      break;
    case matT:
      ref.data = view->getMat().memptr();
      ref.n = view->getMat().n_elem;
      break;
    // Other storage leaves data null and n zero, which freeNode tests for.
    default:
      break;
  }
  return ref;
}

// Free means stochastic and neither observed nor deterministic. Setting any_storage drops the
// demand for real storage, not the demand that the node be free.
NodeRef UpdateContext::freeNode(const UpdateItem& item,
                                bool any_storage) const {
  const NodeRef ref = node(item.node);
  const bool free = !ref.node->isObserved() && !ref.node->isDeterministc() &&
                    ref.node->isStochastic();
  if (any_storage && !free)
    throw std::logic_error("ERROR: node '" + item.name +
                           "' is not a free node and cannot be updated.");
  if (!any_storage && (!free || ref.data == nullptr))
    throw std::logic_error("ERROR: node '" + item.name +
                           "' is not a free real node and cannot be updated.");
  // The negated comparison makes NaN bounds fail too; equal bounds such as 1 and 1 are also
  // refused.
  if (item.transform.kind == tessel::Transform::kLogit &&
      !(item.transform.lower < item.transform.upper))
    throw std::logic_error("ERROR: node '" + item.name +
                           "' has bounds that are not increasing.");
  return ref;
}

// dynamic_cast gives null for a node that is not Stochastic, so that case and a missing functor
// meet the same error.
const tessel::Likelihiood* UpdateContext::density(long index) const {
  tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(node(index).node);
  if (s == nullptr || s->likelihood_functor == nullptr)
    throw std::logic_error("ERROR: sweep option names node " +
                           std::to_string(index) +
                           " as a log-density, but it has none.");
  return s->likelihood_functor;
}

// Both lists keep the item's order. A descendant must be deterministic, and a blanket position
// must have a log-density or density() throws.
tessel::Blanket UpdateContext::blanket(const UpdateItem& item) const {
  std::vector<tessel::MCMCObject*> descendants;
  for (long d : item.descendants) {
    tessel::MCMCObject* n = node(d).node;
    if (!n->isDeterministc())
      throw std::logic_error("ERROR: sweep descendant " + std::to_string(d) +
                             " is not a deterministic node.");
    descendants.push_back(n);
  }
  std::vector<const tessel::Likelihiood*> terms;
  for (long b : item.blanket) terms.push_back(density(b));
  return tessel::Blanket(node(item.node).node, descendants, terms);
}

SEXP UpdateContext::object(long index) const {
  node(index);  // checks the index
  return args_[index - 1];
}

std::vector<arma::uword> UpdateContext::imputedRows(long index) const {
  SEXP node = object(index);
  std::vector<arma::uword> rows;
  SEXP at = Rf_getAttrib(node, Rf_install("tessel.missing"));
  // Marks are 1-based and shift down by one: with 5 elements, 5 becomes 4, while 0, 6 and NA (a
  // negative int) are skipped without error. An attribute of another type gives no rows.
  if (TYPEOF(at) == INTSXP)
    for (R_xlen_t i = 0; i < XLENGTH(at); ++i)
      if (INTEGER(at)[i] >= 1 && INTEGER(at)[i] <= XLENGTH(node))
        rows.push_back(static_cast<arma::uword>(INTEGER(at)[i] - 1));
  return rows;
}

bool UpdateContext::fixedData(long index) const {
  return node(index).node->isObserved() && imputedRows(index).empty();
}

ArmaContext* UpdateContext::view(long index) const {
  return state_.views.at(rawAddress(object(index)));
}

// Unlike node(), which reports storage that is not real as a null pointer, this throws, using what
// as the subject of the message.
tessel::LiveOperand UpdateContext::operandOf(ArmaContext* view,
                                             const std::string& what) {
  switch (view->type) {
    case doubleT:
      return tessel::LiveOperand::of(view->getDouble());
    case vecT:
      return tessel::LiveOperand::of(view->getVec());
    case matT:
      return tessel::LiveOperand::of(view->getMat());
    default:
      throw std::logic_error("ERROR: " + what +
                             " must be real for an exact update.");
  }
}

ArmaContext* UpdateContext::attributeView(long index,
                                          const char* attribute) const {
  SEXP x = object(index);
  SEXP env = Rf_getAttrib(x, Rf_install("env"));
  SEXP expr = Rf_getAttrib(x, Rf_install(attribute));
  if (expr == R_NilValue)
    throw std::logic_error(std::string("ERROR: a node has no '") + attribute +
                           "' for an exact update.");
  return mapOrFetch(forceEval(expr, env, 10), state_.views);
}

tessel::LiveOperand UpdateContext::attribute(
    long index, const char* name, const std::string& node_name) const {
  return operandOf(
      attributeView(index, name),
      "'" + std::string(name) + "' of a node read by '" + node_name + "'");
}

tessel::LiveOperand UpdateContext::valueOf(long index,
                                           const std::string& node_name) const {
  return operandOf(view(index), "a node read by '" + node_name + "'");
}

const arma::Mat<double>& UpdateContext::design(long predictor,
                                               const std::string& name) const {
  ArmaContext* v = attributeView(predictor, "X");
  if (v->type != matT)
    throw std::logic_error("ERROR: the predictor of '" + name +
                           "' needs a real matrix X for an exact update.");
  return v->getMat();
}

const arma::Mat<double>& UpdateContext::dataMatrix(
    SEXP x, const std::string& name) const {
  // The R object is checked before it is mapped, so an integer matrix or a plain vector is refused
  // without reaching the views.
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x))
    throw std::logic_error("ERROR: the data matrix read by '" + name +
                           "' must be a real matrix.");
  ArmaContext* v = mapOrFetch(x, state_.views);
  if (v->type != matT)
    throw std::logic_error("ERROR: the data matrix read by '" + name +
                           "' must be a real matrix.");
  return v->getMat();
}

tessel::NormalPrior UpdateContext::normalPrior(long index,
                                               const std::string& name) const {
  return tessel::NormalPrior{attribute(index, "mu", name),
                             attribute(index, "tau", name)};
}
