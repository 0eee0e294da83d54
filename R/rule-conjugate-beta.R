# A beta node read as the probability of binomial, Bernoulli or negative
# binomial children: exact draws.
rule_conjugate_beta <- list(
  name = "conjugate_beta",
  description = "exact draws from a beta conditional",
  applies = function(ctx) {
    if (ctx$kind != "beta") return("it is not a beta node")
    view <- child_view(ctx)
    if (length(view$children) == 0) return("it has no children")
    kinds <- view$kinds
    if (all(kinds %in% c("binomial", "bernoulli")) && view$through("p") &&
        view$direct()) {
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
