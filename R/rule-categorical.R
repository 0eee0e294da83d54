# Free categorical nodes: each element drawn exactly from its K-point
# conditional. Where the elements are conditionally independent, every
# category is scored for all the elements in one pass over the data;
# otherwise each element scores the whole blanket at each category.
rule_categorical <- list(
  name = "categorical",
  description = "exact K-point draws of categorical elements",
  applies = function(ctx) {
    if (ctx$kind != "categorical") return("it is not a categorical node")
    k <- category_count(ctx$node)
    if (is.null(k)) {
      return("its number of categories cannot be read from its weights")
    }
    item <- rule_item("categorical", ctx, categories = k)
    if (ctx$scalar) return(item)
    kinds <- vapply(ctx$nodes[ctx$reach$blanket], node_kind, character(1))
    split <- vapply(kinds, function(k) isTRUE(kind_info(k)$element_form),
                    logical(1))
    structure <- if (all(split)) ctx$structure()
    if (!is.null(structure)) {
      item <- c(item, structure[c("units", "terms")])
    }
    item
  })

# K of a categorical node: the length of its weights, or their columns when
# each element has a row of its own; NULL when they cannot be read.
category_count <- function(node) {
  p <- tryCatch(eval(attr(node, "p", exact = TRUE),
                     attr(node, "env", exact = TRUE)),
                error = function(e) NULL)
  p <- unclass_node(p)
  if (!is.numeric(p) || length(p) == 0) return(NULL)
  k <- if (is.matrix(p) && length(node) > 1 && nrow(p) == length(node)) {
    ncol(p)
  } else {
    length(p)
  }
  as.integer(k)
}
