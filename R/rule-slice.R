# Slice steps on the node's free scale, element by element: the default
# for single values, and for vectors that ordered data read.
rule_slice <- list(
  name = "slice",
  description = "slice sampling, element by element",
  applies = function(ctx) {
    why <- continuous_refusal(ctx)
    if (!is.null(why)) return(why)
    if (!ctx$scalar && !ctx$asked && !read_by_ordered(ctx)) {
      return("a vector is moved as a block unless \"slice\" is asked for")
    }
    rule_item("slice", ctx)
  })
