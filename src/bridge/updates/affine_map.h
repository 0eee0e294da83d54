// affine_map.h: the affine map an update item carries from R.
#ifndef TESSEL_BRIDGE_UPDATES_AFFINE_MAP_H
#define TESSEL_BRIDGE_UPDATES_AFFINE_MAP_H

#include "bridge/update_table.h"
#include "engine/updates/affine_terms.h"

/// The item's 1-based (output, element, coef) triples over `rows` rows and
/// `elements` elements, 0-based.
/// @throws std::logic_error naming the node for lists of different lengths
/// or an index outside the rows or elements.
tessel::AffineMap readAffineMap(const UpdateItem& item, arma::uword rows,
                                arma::uword elements);

#endif
