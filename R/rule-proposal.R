# Categories, simplices and precision matrices: the kind's own proposal
# keeps the value where it lives.
rule_proposal <- list(
  name = "proposal",
  description = "the node's own proposal, judged on its blanket",
  applies = function(ctx) {
    if (ctx$moves != "proposal") return("its kind has no proposal of its own")
    rule_item("proposal", ctx)
  })
