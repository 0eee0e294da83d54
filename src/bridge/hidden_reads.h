// hidden_reads.h: refusing a run in which an R function reads a node the
// library does not know it reads.
#ifndef TESSEL_BRIDGE_HIDDEN_READS_H
#define TESSEL_BRIDGE_HIDDEN_READS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bridge/r_headers.h"
#include "engine/node.h"

/// The sweep recomputes an R-function node only after updates of the nodes
/// it is known to read. A function that reaches a node some other way (by
/// get(), eval(), a computed name) would keep a stale value and the run
/// would target the wrong posterior. After an update that moved its node,
/// this recomputes every R-function node that the update did not
/// recompute: a value that changed betrays such a read, and the run stops
/// naming both nodes, with the value put back as it was. Each update is
/// checked on its first few moves only, so the cost is bounded by updates
/// times R-function nodes, whatever the length of the run.
class HiddenReadCheck {
 public:
  /// options$updates: the sweep's updates, in order, each with its node's
  /// name and the 1-based positions (in args) of the nodes it recomputes.
  HiddenReadCheck(SEXP options, const std::vector<SEXP>& args,
                  const std::vector<std::string>& names,
                  const std::vector<tessel::MCMCObject*>& nodes);

  /// Nothing to check: no R-function node, or every update recomputes all.
  bool empty() const { return empty_; }

  /// After update k. @throws std::logic_error when a value changed.
  void operator()(std::size_t k, tessel::RngBase& rng);

 private:
  struct Watched {
    tessel::MCMCObject* node;
    double* value;  // the node's storage in R's memory
    R_xlen_t n;
    std::string name;
  };
  std::vector<Watched> watched_;
  std::vector<double> saved_;
  struct Moved {
    std::string name;
    std::vector<std::size_t> stale;  // watched nodes the update leaves alone
    std::vector<std::pair<double*, R_xlen_t> > values;  // its nodes' storage
    std::vector<double> last;  // their values when last looked at
    int moves = 0;             // moves checked so far
  };
  bool movedSinceLast(Moved& u);

  std::vector<Moved> updates_;
  bool empty_ = true;
};

#endif
