# A gamma node read as a precision or a rate by children conjugate to it:
# exact draws.
rule_conjugate_gamma <- list(
  name = "conjugate_gamma",
  description = "exact draws from a gamma conditional",
  applies = function(ctx) {
    if (ctx$kind != "gamma") return("it is not a gamma node")
    view <- child_view(ctx)
    if (length(view$children) == 0) return("it has no children")
    if (all(view$kinds == "normal") && view$through("tau") && view$direct()) {
      return(exact_item(list(kind = "conjugate_gamma",
                             children = view$children), ctx))
    }
    exact <- family_update(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    if (is.null(exact)) {
      return("its children do not all read it plainly as a normal, lognormal or Student t precision, a Poisson mean or an exponential rate")
    }
    exact_item(exact, ctx)
  })
