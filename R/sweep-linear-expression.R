# An expression node that is exactly X %*% b, X data and b a node: the
# sweep reads it as a linear predictor, with the linear predictor's exact
# updates (cross-products kept over the run), and never asks the
# expression for its affine map (N p entries, slow to build for large X).

# For expression node d: list(X, b) when its formula is X %*% b with X a
# real data matrix without NA and b the one node it reads, plainly, as a
# vector of ncol(X) elements; else NULL.
expression_design <- function(d, nodes, graph) {
  dnode <- nodes[[d]]
  if (!is_expression_node(dnode)) return(NULL)
  formula <- attr(dnode, "formula", exact = TRUE)
  expr <- formula[[2]]
  while (is.call(expr) && identical(expr[[1]], as.name("("))) expr <- expr[[2]]
  if (!is.call(expr) || !identical(expr[[1]], as.name("%*%")) ||
      length(expr) != 3 || !is.symbol(expr[[3]])) {
    return(NULL)
  }
  from <- graph$parents[[d]]
  b <- unique(from$index)
  if (length(b) != 1 || !all(from$plain) ||
      !identical(unique(from$role), as.character(expr[[3]]))) {
    return(NULL)
  }
  env <- environment(formula)
  if (length(named_nodes(expr[[2]], env)) > 0) return(NULL)
  X <- tryCatch(eval(expr[[2]], env), error = function(e) NULL)
  coefs <- nodes[[b]]
  if (!is.matrix(X) || !is.double(X) || anyNA(X) || is_node(X) ||
      !is.null(dim(coefs)) || length(coefs) != ncol(X) ||
      length(dnode) != nrow(X)) {
    return(NULL)
  }
  list(X = X, b = b)
}

# Normal node j read only through one expression X %*% j by its one child,
# normal: the linear form of the exact Gaussian draw; else NULL.
linear_expression_update <- function(ctx) {
  if (ctx$kind != "normal" || length(ctx$reach$descendants) != 1) return(NULL)
  d <- ctx$reach$descendants
  found <- expression_design(d, ctx$nodes, ctx$graph)
  if (is.null(found) || found$b != ctx$j) return(NULL)
  view <- child_view(ctx)
  if (length(view$children) != 1 || view$kinds != "normal" ||
      !view$through("mu") || view$direct()) {
    return(NULL)
  }
  if (!identical(as.integer(view$links[[1]]$index[1]), as.integer(d))) {
    return(NULL)
  }
  list(kind = "conjugate_normal", form = "linear", children = view$children,
       predictor = d, design = found$X)
}
