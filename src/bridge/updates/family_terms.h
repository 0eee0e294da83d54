// family_terms.h: the children of an exact update that carry their kinds
// (Poisson, exponential, lognormal, Student t, negative binomial), read
// from the update's description.
#ifndef TESSEL_BRIDGE_UPDATES_FAMILY_TERMS_H
#define TESSEL_BRIDGE_UPDATES_FAMILY_TERMS_H

#include <memory>

#include "bridge/update_item.h"
#include "engine/updates/update.h"

/// Whether the description lists its children with their kinds.
inline bool hasFamilyTerms(const UpdateItem& item) {
  return item.fields.has("child_kinds");
}

/// The exact update of a gamma, normal or beta node (family) over children
/// of those kinds.
std::unique_ptr<tessel::Update> buildFamilyUpdate(const UpdateItem& item,
                                                  const UpdateContext& context,
                                                  const char* family);

#endif
