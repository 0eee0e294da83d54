// update_table.cpp: the update table's lookup and dispatch, and the entry
// point that lists its names.
#include "bridge/update_table.h"

#include <stdexcept>

namespace {

// Turns a description's kind string into a built update through one table, whose rows expand from
// the same macro list as the UpdateKind enum. Because both follow one order, an enum value serves
// directly as a row index. Names are matched by a linear search, and the full list reaches R as a
// character vector.
struct UpdateRow {
  const char* name;
  UpdateKind kind;
  UpdateBuilder builder;
};

const UpdateRow kRows[] = {
#define TESSEL_UPDATE_ROW(name, kind, builder) \
  {name, UpdateKind::kind, &builder},
    TESSEL_UPDATE_KINDS(TESSEL_UPDATE_ROW)
#undef TESSEL_UPDATE_ROW
};

}  // namespace

// Leaves *kind untouched when no row matches, so a caller must test the result before reading it.
bool updateKindNamed(const std::string& name, UpdateKind* kind) {
  for (const UpdateRow& row : kRows) {
    if (name == row.name) {
      *kind = row.kind;
      return true;
    }
  }
  return false;
}

const char* updateKindName(UpdateKind kind) {
  return kRows[static_cast<int>(kind)].name;
}

std::vector<std::string> updateKindNames() {
  std::vector<std::string> out;
  for (const UpdateRow& row : kRows) out.push_back(row.name);
  return out;
}

std::unique_ptr<tessel::Update> buildUpdate(SEXP description,
                                            const UpdateContext& context) {
  const UpdateItem item = readUpdateItem(description);
  UpdateKind kind;
  if (!updateKindNamed(item.kind, &kind))
    throw std::logic_error("ERROR: unknown update '" + item.kind +
                           "' for node '" + item.name + "'.");
  return kRows[static_cast<int>(kind)].builder(item, context);
}

extern "C" SEXP updateNames() {
  const std::vector<std::string> names = updateKindNames();
  // Protected because Rf_mkChar allocates inside the loop and could trigger a collection of out.
  SEXP out = PROTECT(Rf_allocVector(STRSXP, names.size()));
  for (size_t i = 0; i < names.size(); ++i)
    SET_STRING_ELT(out, i, Rf_mkChar(names[i].c_str()));
  UNPROTECT(1);
  return out;
}
