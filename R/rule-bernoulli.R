# Free Bernoulli nodes: each element drawn from its two-point conditional.
rule_bernoulli <- list(
  name = "bernoulli",
  description = "exact two-point draws",
  applies = function(ctx) {
    if (ctx$moves != "two_point") return("it is not a Bernoulli node")
    rule_item("bernoulli", ctx)
  })
