// element_terms.h: the log-density terms an element-wise update reads.
#ifndef TESSEL_BRIDGE_UPDATES_ELEMENT_TERMS_H
#define TESSEL_BRIDGE_UPDATES_ELEMENT_TERMS_H

#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/elementwise_walk.h"

/// The item's "terms": each log-density that reads the node, by element,
/// with the unit each of its elements reads.
/// @throws std::logic_error naming the node when a term has no element form.
std::vector<tessel::ElementTerm> readElementTerms(const UpdateItem& item,
                                                  const UpdateContext& context);

#endif
