// binding_record.h: what the factories force and view while a model is
// built, so that the graph of the model is the one the library runs.
#ifndef TESSEL_BRIDGE_BINDING_RECORD_H
#define TESSEL_BRIDGE_BINDING_RECORD_H

#include <vector>

#include "bridge/r_headers.h"

/// While alive, the active record: every attribute expression a factory
/// forces (with the key of its value) and every value it views is noted.
/// Records nest; the innermost one is noted into.
class BindingRecord {
 public:
  struct Forced {
    SEXP expression;  // the attribute value forced (kept alive by the node)
    void* key;        // rawAddress of the value it gave
  };

  BindingRecord();
  ~BindingRecord();
  BindingRecord(const BindingRecord&) = delete;
  BindingRecord& operator=(const BindingRecord&) = delete;

  /// Forgets what was noted, to start the next node.
  void clear() {
    forced.clear();
    viewed.clear();
  }

  static void noteForced(SEXP expression, SEXP value);
  static void noteViewed(SEXP value);

  std::vector<Forced> forced;
  std::vector<void*> viewed;

 private:
  BindingRecord* outer_;
};

#endif
