# Multivariate normal rows with a Gaussian conditional: exact draws, row by
# row where the rows are conditionally independent, each through one
# Cholesky factor of its precision. A multivariate normal node (a vector,
# or one row per group) read by one normal child through
# linear_grouped_node(X, b, group) over data, or a multivariate normal or
# normal node that is the mean of multivariate normal children.
rule_conjugate_mvnormal <- list(
  name = "conjugate_mvnormal",
  description = "exact draws of multivariate normal rows, one Cholesky factor per row",
  applies = function(ctx) {
    if (!(ctx$kind %in% c("mvnormal", "normal"))) {
      return("it is not a normal or multivariate normal node")
    }
    exact <- mvnormal_mean_update(ctx)
    if (is.null(exact) && ctx$kind == "mvnormal") {
      exact <- mvnormal_grouped_update(ctx)
    }
    if (!is.null(exact)) return(exact_item(exact, ctx))
    if (ctx$kind == "normal") {
      return("its children are not multivariate normal nodes with it as their mean")
    }
    "its children do not read its rows linearly over data (one normal child through linear_grouped_node over data, or multivariate normal children with it as their mean)"
  })

# The prior of the rows: a multivariate normal node's precision matrix, or
# a normal node's independent elements.
rows_prior <- function(ctx) {
  if (ctx$kind == "mvnormal") "correlated" else "independent"
}

# Multivariate normal children reading node j itself as their mean: j a
# vector of K (or one row) whose K every row of each child reads, or rows
# of the children's own shape. NULL otherwise.
mvnormal_mean_update <- function(ctx) {
  j <- ctx$j
  node <- ctx$node
  view <- child_view(ctx)
  children <- view$children
  if (length(children) == 0 || !all(view$kinds == "mvnormal") ||
      !view$through("mu") ||
      !all(vapply(view$links, function(l) all(l$index == j), logical(1)))) {
    return(NULL)
  }
  one_row <- is.null(dim(node)) || nrow(node) == 1
  k <- row_length(node)
  fits <- vapply(ctx$nodes[children], function(c) {
    if (one_row) row_length(c) == k else identical(dim(c), dim(node))
  }, logical(1))
  if (k < 2 || !all(fits)) return(NULL)
  list(kind = "conjugate_mvnormal", form = "mean", prior = rows_prior(ctx),
       children = children)
}

# A multivariate normal matrix node read only as the b of one
# linear_grouped_node over data, whose one child is normal: one Gaussian
# system per row. NULL otherwise.
mvnormal_grouped_update <- function(ctx) {
  node <- ctx$node
  view <- child_view(ctx)
  children <- view$children
  if (!is.matrix(node) || length(children) != 1 ||
      view$kinds != "normal" || !view$through("mu") || view$direct()) {
    return(NULL)
  }
  d <- view$links[[1]]$index[1]
  X <- plain_predictor(d, ctx$j, ctx$nodes, ctx$graph,
                       "linear.grouped.deterministic")
  if (is.null(X) || ncol(node) != ncol(X) ||
      length(ctx$nodes[[children]]) != nrow(X)) {
    return(NULL)
  }
  list(kind = "conjugate_mvnormal", form = "grouped", prior = "correlated",
       children = children, predictor = d)
}
