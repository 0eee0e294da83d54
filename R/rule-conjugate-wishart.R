# A Wishart node that is the precision of multivariate normal children,
# read directly by each: exact draws from its Wishart conditional (the
# prior's alone when it has no children).
rule_conjugate_wishart <- list(
  name = "conjugate_wishart",
  description = "exact draws from a Wishart conditional",
  applies = function(ctx) {
    if (ctx$kind != "wishart") return("it is not a Wishart node")
    view <- child_view(ctx)
    direct <- all(vapply(view$links, function(l) all(l$index == ctx$j),
                         logical(1)))
    if (length(view$children) > 0 &&
        (!all(view$kinds == "mvnormal") || !view$through("tau") || !direct)) {
      return("its children are not all multivariate normal nodes with it as their precision")
    }
    exact_item(list(kind = "conjugate_wishart", children = view$children),
               ctx)
  })
