// affine_map.cpp: the affine map an update item carries from R.
#include "bridge/updates/affine_map.h"

#include <stdexcept>
#include <string>
#include <vector>

// Reads the parallel output and element lists with their coefficients, and shifts both positions
// from R's 1-based counting to 0-based while checking them against the map's size.
tessel::AffineMap readAffineMap(const UpdateItem& item, arma::uword rows,
                                arma::uword elements) {
  const std::vector<long> output = item.fields.indices("output");
  const std::vector<long> element = item.fields.indices("element");
  tessel::AffineMap map;
  map.coef = item.fields.reals("coef");
  map.rows = rows;
  map.elements = elements;
  if (output.size() != element.size())
    throw std::logic_error("ERROR: the affine map of '" + item.name +
                           "' has lists of different lengths.");
  for (std::size_t t = 0; t < output.size(); ++t) {
    // The lower bound matters before the subtraction: 0 would pass the upper test and then wrap to
    // a huge unsigned position. With 3 rows, output 3 becomes 2 and 4 throws.
    if (output[t] < 1 || static_cast<arma::uword>(output[t]) > rows ||
        element[t] < 1 || static_cast<arma::uword>(element[t]) > elements)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside its rows or elements.");
    map.output.push_back(static_cast<arma::uword>(output[t] - 1));
    map.element.push_back(static_cast<arma::uword>(element[t] - 1));
  }
  return map;
}
