// binding_record.cpp: the active record of what factories bind.
#include "bridge/binding_record.h"

#include "bridge/arma_context.h"

namespace {
BindingRecord* active = nullptr;
}  // namespace

// Remembers the record it displaces, and the destructor reinstates that one, so records must end
// in the reverse order of their construction, as nested scopes do.
BindingRecord::BindingRecord() : outer_(active) { active = this; }

BindingRecord::~BindingRecord() { active = outer_; }

void BindingRecord::noteForced(SEXP expression, SEXP value) {
  if (active != nullptr)
    active->forced.push_back({expression, rawAddress(value)});
}

void BindingRecord::noteViewed(SEXP value) {
  if (active != nullptr) active->viewed.push_back(rawAddress(value));
}
