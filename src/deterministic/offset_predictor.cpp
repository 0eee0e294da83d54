// offset_predictor.cpp: factories of the log-linear node and of linear and
// logistic nodes with an offset.
#include "deterministic/offset_predictor.h"

#include <stdexcept>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

namespace {

// The body behind the three factories below: Link sets the inverse link applied to each element,
// and name appears only in error messages. X and b follow the shared product steps, then the
// optional offset is reduced to a pointer and a length.
template <typename Link>
tessel::MCMCObject* createOffsetPredictor(SEXP node, ViewMap& views,
                                          const char* name) {
  const std::string prefix = std::string("ERROR: ") + name;
  const std::string missing = prefix + ", missing or null argument.";
  const std::string value = prefix + ", x must be a real valued matrix.";
  const std::string design = prefix + ", X must be a matrix.";
  const std::string coefs = prefix + ", b must be a real valued vector.";
  // The struct holds bare pointers into the four strings above, so they must be named locals that
  // live until viewProductNode returns.
  const ProductMessages messages = {missing.c_str(), value.c_str(),
                                    design.c_str(), coefs.c_str()};
  const ProductViews v = viewProductNode(node, views, messages);
  // A null pointer with length 0 stands for no offset; jump then adds 0.0 and never reads the
  // pointer.
  const double* offset = nullptr;
  arma::uword offset_size = 0;
  SEXP offset_attr = Rf_getAttrib(node, Rf_install("offset"));
  if (offset_attr != R_NilValue) {
    // Read again because ProductViews does not carry the environment.
    SEXP env = Rf_getAttrib(node, Rf_install("env"));
    ArmaContext* o = mapOrFetch(factory::force(offset_attr, env), views);
    switch (o->type) {
      case doubleT:
        // The address of the viewed number is kept, not its value, so each jump reads what is
        // there at that moment.
        offset = &o->getDouble();
        offset_size = 1;
        break;
      case vecT:
        offset = o->getVec().memptr();
        offset_size = o->getVec().n_elem;
        break;
      // A matrix is read as one run of elements in column order; its length is checked later, its
      // shape is not.
      case matT:
        offset = o->getMat().memptr();
        offset_size = o->getMat().n_elem;
        break;
      // Integer offsets end here too, since the node reads the offset through a pointer to double.
      default:
        throw std::logic_error(prefix + ", the offset must be real valued.");
    }
  }
  // The constructor refuses a length above 1 that differs from the rows of X: with 10 rows, 1 and
  // 10 pass and 5 throws.
  if (v.X->type == matT)
    return new tessel::OffsetPredictor<arma::Mat<double>, Link>(
        *v.value, v.X->getMat(), *v.b, offset, offset_size);
  return new tessel::OffsetPredictor<arma::Mat<int>, Link>(
      *v.value, v.X->getiMat(), *v.b, offset, offset_size);
}

}  // namespace

tessel::MCMCObject* createLogLinearDeterministic(SEXP node, ViewMap& views,
                                                 const BuildOptions&) {
  // The inverse link is exp, so a predictor of 0 gives 1.
  return createOffsetPredictor<tessel::LogLink>(node, views,
                                                "createLogLinearDeterministic");
}

tessel::MCMCObject* createLinearOffsetDeterministic(SEXP node, ViewMap& views,
                                                    const BuildOptions&) {
  return createOffsetPredictor<tessel::IdentityLink>(
      node, views, "createLinearOffsetDeterministic");
}

tessel::MCMCObject* createLogisticOffsetDeterministic(SEXP node, ViewMap& views,
                                                      const BuildOptions&) {
  // The build options are ignored here, so logit_link has no effect and the node keeps no separate
  // predictor.
  return createOffsetPredictor<tessel::LogisticLink>(
      node, views, "createLogisticOffsetDeterministic");
}
