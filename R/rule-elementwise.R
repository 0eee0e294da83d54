# Vector nodes whose elements are conditionally independent (random
# effects, group rows): one element at a time, each scoring only the
# elements of the log-densities that read it.
rule_elementwise <- list(
  name = "elementwise",
  description = "random walks or slice steps on conditionally independent elements",
  applies = function(ctx) {
    why <- continuous_refusal(ctx)
    if (!is.null(why)) return(why)
    if (ctx$scalar) return("it is a single value")
    kinds <- vapply(ctx$nodes[ctx$reach$blanket], node_kind, character(1))
    split <- vapply(kinds, function(k) isTRUE(kind_info(k)$element_form),
                    logical(1))
    if (!all(split)) {
      return(sprintf(
        "a log-density it enters (of '%s', a %s node) has no element form",
        ctx$names[ctx$reach$blanket[!split][1]],
        kinds[!split][1]))
    }
    structure <- ctx$structure()
    if (is.null(structure)) {
      return("its elements are not conditionally independent (they share a child, or a path through a node that is not a linear predictor or an expression that indexes them)")
    }
    rule_item("elementwise", ctx, structure)
  })
