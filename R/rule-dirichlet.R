# A Dirichlet node that weighs categorical nodes (z ~ categorical(w)):
# drawn exactly from Dirichlet(alpha + the counts of each category).
rule_dirichlet_counts <- list(
  name = "dirichlet_counts",
  description = "exact draws of Dirichlet weights from the counts of their categorical children",
  applies = function(ctx) {
    if (ctx$kind != "dirichlet") return("it is not a Dirichlet node")
    if (length(dim(unclass_node(ctx$node))) == 2) {
      return("it holds a matrix of weights, not one vector")
    }
    view <- child_view(ctx)
    if (length(view$children) > 0 &&
        (!all(view$kinds == "categorical") || !view$through("p") ||
           length(ctx$reach$descendants) > 0 ||
           !all(vapply(view$links, function(l) all(l$index == ctx$j),
                       logical(1))))) {
      return("its children are not all categorical nodes weighed by it plainly")
    }
    exact_item(list(kind = "dirichlet_counts",
                    children = as.integer(view$children)), ctx)
  })
