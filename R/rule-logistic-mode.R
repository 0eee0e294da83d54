# Logistic regression coefficients with a normal prior behind
# logistic_node(X, b) (no offset, or a fixed one) or plogis() of an
# expression affine in them alone over data: independence proposals from a
# multivariate t at the conditional mode, as count_regression makes them,
# with the exact Polya-Gamma update beside them. The Polya-Gamma update
# moves the node in any sweep where the fit has no mode or does not suit,
# and for the rest of the run once the proposals' acceptance over
# adaptation is below 0.65 (LogisticMode::kMinAcceptance, measured in
# bench/logit.R handover). A prior that reads other nodes (a hierarchical
# precision) keeps Polya-Gamma.
rule_logistic_mode <- list(
  name = "logistic_mode",
  description = "independence proposals from a t fitted at the conditional mode, or Polya-Gamma draws where it does not suit",
  applies = function(ctx) {
    item <- rule_polya_gamma$applies(ctx)
    if (is.character(item)) return(item)
    if (identical(item$form, "member") ||
        (identical(item$form, "affine") && length(item$members) != 1)) {
      return("its logit reads other nodes that move")
    }
    if (!is.null(item$offset) && !identical(item$offset, "fixed")) {
      return("its offset moves")
    }
    if (!ctx$scalar && reads_one_per_row(item, ctx)) {
      return("its elements are conditionally independent (each row reads one)")
    }
    # A prior that reads other nodes moves every sweep, and each move costs
    # a new fit: measured (N = 1,000, P = 5, a gamma precision over b),
    # Polya-Gamma's min ESS/s was 1.3x to 1.6x for b and 3.3x to 4x for
    # the precision.
    if (length(ctx$graph$parents[[ctx$j]]$index) > 0) {
      return("its prior reads other nodes, so the fit would be made anew every sweep")
    }
    item$kind <- "logistic_mode"
    item
  })

# Whether each row of the logit reads at most one element of the node, from
# the map the Polya-Gamma rule found (a scan of the design, far cheaper than
# the node's structure at 10^4 rows).
reads_one_per_row <- function(item, ctx) {
  if (identical(item$form, "affine")) return(!anyDuplicated(item$output))
  X <- design_of(ctx$nodes[[item$predictor]])
  all(rowSums(X != 0) <= 1)
}
