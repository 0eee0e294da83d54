// sweep_options.cpp: reading runSweep's options into updates.
#include "bridge/sweep_options.h"

#include <stdexcept>

#include "bridge/update_table.h"
#include "engine/updates/impute.h"

SweepModel buildSweepModel(SEXP options, const std::vector<SEXP>& args,
                           CallState& state) {
  SweepModel model;
  for (tessel::MCMCObject* node : state.node_list) {
    if (!node->isObserved()) model.recorded.push_back(node);
    // Observed nodes are not skipped here: their log-densities belong to the terms even though
    // their values are not recorded.
    tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(node);
    if (s != nullptr && s->likelihood_functor != nullptr)
      model.terms.push_back(s->likelihood_functor);
  }
  SEXP updates = ItemReader(options, "").get("updates");
  if (updates == R_NilValue) return model;
  if (TYPEOF(updates) != VECSXP)
    throw std::logic_error("ERROR: sweep option 'updates' must be a list.");
  const UpdateContext context(args, state);
  // Updates are appended in list order, so update i always belongs to item i. The tuning code
  // relies on this when it looks up names and kinds by position.
  for (R_xlen_t i = 0; i < XLENGTH(updates); ++i) {
    SEXP item = VECTOR_ELT(updates, i);
    model.updates.push_back(buildUpdate(item, context));
    for (long d : ItemReader(item, "").indices("deferred", true)) {
      tessel::MCMCObject* node = context.node(d).node;
      if (!node->isDeterministc())
        throw std::logic_error("ERROR: a deferred node must be deterministic.");
      model.deferred.push_back(node);
    }
    const tessel::ImputeMissing* impute =
        dynamic_cast<const tessel::ImputeMissing*>(model.updates.back().get());
    if (impute != nullptr) {
      // Node indices from R start at 1, so node 3 is stored as position 2. The shared pointer kept
      // in imputed also keeps the raw pointer added to recorded valid after the update is gone.
      const long node = readUpdateItem(item).node;
      model.imputed.emplace_back(static_cast<std::size_t>(node - 1),
                                 impute->values());
      model.recorded.push_back(impute->values().get());
    }
  }
  return model;
}
