# Draws of the missing values of observed data from their own distribution
# given its parameters. The sweep adds this update for every observed node
# with missing values (see impute_items()); it moves no free node.
rule_impute <- list(
  name = "impute",
  description = "missing values of observed data, drawn from their distribution given its parameters",
  applies = function(ctx) {
    "it draws only the missing values of observed data, and this is a free node"
  })
