# Free counts: slice steps on the whole numbers.
rule_lattice <- list(
  name = "lattice",
  description = "slice sampling on the whole numbers, element by element",
  applies = function(ctx) {
    if (ctx$moves != "lattice") return("it is not a count node")
    rule_item("lattice", ctx)
  })
