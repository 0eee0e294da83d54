# Predictor nodes the sweep need not recompute at every sweep: X %*% b
# whose only reader is fixed normal data, when the coefficients' update and
# every other update that scores the data keep the regression's statistics
# and never read the predictor. The coefficients' update then leaves it
# alone (an O(N p) product and a copy of N values saved a sweep) and the
# library recomputes it before a recorded sweep, if it records, and when
# the run ends or stops, so R never sees it stale.

# The plan with each such predictor moved from its coefficients' item's
# descendants to its "deferred" field.
defer_predictors <- function(plan, nodes, graph) {
  # a function of R's could read a predictor by other means than the graph
  if (any(vapply(nodes, function(node) {
    identical(kind_info(node_kind(node))$reads, "call")
  }, logical(1)))) {
    return(plan)
  }
  for (k in seq_along(plan)) {
    item <- plan[[k]]
    if (!identical(item$kind, "conjugate_normal") ||
        !identical(item$form, "linear") || length(item$descendants) != 1 ||
        !identical(as.integer(item$descendants), as.integer(item$predictor))) {
      next
    }
    d <- item$predictor
    child <- item$children
    readers <- which(vapply(graph$parents, function(from) {
      d %in% from$index
    }, logical(1)))
    # imputed data move, and their update reads the predictor
    if (!identical(as.integer(readers), as.integer(child)) ||
        !is_observed(nodes[[child]]) ||
        length(missing_positions(nodes[[child]])) > 0) {
      next
    }
    others <- plan[-k]
    keeps <- vapply(others, function(o) {
      !(d %in% o$descendants) &&
        (!(child %in% o$blanket) ||
           (identical(o$kind, "conjugate_gamma") &&
              identical(o$form, "linear") && isTRUE(o$predictor == d)))
    }, logical(1))
    if (!all(keeps)) next
    item$descendants <- integer()
    item$deferred <- d
    plan[[k]] <- item
  }
  plan
}
