# A beta node read as the probability of binomial, Bernoulli or negative
# binomial children, or with no children at all (its prior alone): exact
# draws. A slice on the logit scale cannot reach the mass that tiny shapes
# put within 1e-16 of 0 and 1; an exact draw can.
rule_conjugate_beta <- list(
  name = "conjugate_beta",
  description = "exact draws from a beta conditional",
  applies = function(ctx) {
    if (ctx$kind != "beta") return("it is not a beta node")
    view <- child_view(ctx)
    kinds <- view$kinds
    if (length(view$children) == 0 ||
        (all(kinds %in% c("binomial", "bernoulli")) && view$through("p") &&
           view$direct())) {
      return(exact_item(list(kind = "conjugate_beta",
                             binomial = view$children[kinds == "binomial"],
                             bernoulli = view$children[kinds == "bernoulli"]),
                        ctx))
    }
    exact <- family_update(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    if (is.null(exact)) {
      return("its children do not all read it plainly as a binomial, Bernoulli or negative binomial probability")
    }
    exact_item(exact, ctx)
  })
