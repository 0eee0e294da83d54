# An adaptive random walk on the whole node, its proposal covariance
# learned: the default for vectors, multivariate kinds included.
rule_block <- list(
  name = "block",
  description = "adaptive block random walk",
  applies = function(ctx) {
    why <- continuous_refusal(ctx)
    if (!is.null(why)) return(why)
    if (ctx$scalar && !ctx$asked) {
      return("a single value gets slice steps unless \"block\" is asked for")
    }
    rule_item("block", ctx)
  })
