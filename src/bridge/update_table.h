// update_table.h: the updates the sweep can build, one row each.
#ifndef TESSEL_BRIDGE_UPDATE_TABLE_H
#define TESSEL_BRIDGE_UPDATE_TABLE_H

#include <memory>
#include <string>
#include <vector>

#include "bridge/update_item.h"
#include "engine/updates/update.h"

/// The updates, one row each: the name R's rules give it, its enum value
/// and its builder (defined in bridge/updates/). The enum, the name lookup
/// and the dispatch are generated from this list, so a new update is one
/// row here plus its builder's file.
#define TESSEL_UPDATE_KINDS(UPDATE)                                        \
  UPDATE("bernoulli", kBernoulli, buildBernoulli)                          \
  UPDATE("lattice", kLattice, buildLattice)                                \
  UPDATE("categorical", kCategorical, buildCategorical)                    \
  UPDATE("dirichlet_counts", kDirichletCounts, buildDirichlet)             \
  UPDATE("conjugate_wishart", kConjugateWishart, buildConjugateWishart)    \
  UPDATE("proposal", kProposal, buildProposal)                             \
  UPDATE("conjugate_normal", kConjugateNormal, buildConjugateNormal)       \
  UPDATE("conjugate_mvnormal", kConjugateMvnormal, buildConjugateMvnormal) \
  UPDATE("conjugate_gamma", kConjugateGamma, buildConjugateGamma)          \
  UPDATE("component", kComponent, buildComponent)                          \
  UPDATE("conjugate_beta", kConjugateBeta, buildConjugateBeta)             \
  UPDATE("logistic_block", kLogisticBlock, buildCountRegression)           \
  UPDATE("logistic_mode", kLogisticMode, buildLogisticMode)                \
  UPDATE("polya_gamma", kPolyaGamma, buildPolyaGamma)                      \
  UPDATE("probit", kProbit, buildProbit)                                   \
  UPDATE("ordered_probit", kOrderedProbit, buildOrderedProbit)             \
  UPDATE("count_regression", kCountRegression, buildCountRegression)       \
  UPDATE("elementwise", kElementwise, buildElementwise)                    \
  UPDATE("block_independence", kBlockIndependence, buildBlockIndependence) \
  UPDATE("slice", kSlice, buildSlice)                                      \
  UPDATE("block", kBlock, buildBlock)                                      \
  UPDATE("impute", kImpute, buildImpute)

enum class UpdateKind {
#define TESSEL_UPDATE_ENUM(name, kind, builder) kind,
  TESSEL_UPDATE_KINDS(TESSEL_UPDATE_ENUM)
#undef TESSEL_UPDATE_ENUM
};

/// A builder turns one parsed description into its update.
using UpdateBuilder = std::unique_ptr<tessel::Update> (*)(
    const UpdateItem& item, const UpdateContext& context);

#define TESSEL_UPDATE_BUILDER(name, kind, builder)                \
  std::unique_ptr<tessel::Update> builder(const UpdateItem& item, \
                                          const UpdateContext& context);
TESSEL_UPDATE_KINDS(TESSEL_UPDATE_BUILDER)
#undef TESSEL_UPDATE_BUILDER

/// The update named name; false when there is none.
bool updateKindNamed(const std::string& name, UpdateKind* kind);
const char* updateKindName(UpdateKind kind);
/// Every update's name, in the table's order.
std::vector<std::string> updateKindNames();

/// The update a description (an R list) asks for.
/// @throws std::logic_error for an unknown update or a field that is
/// missing or ill-typed.
std::unique_ptr<tessel::Update> buildUpdate(SEXP description,
                                            const UpdateContext& context);

#endif
