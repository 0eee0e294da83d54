# Multivariate normal rows with a Gaussian conditional: exact draws, row by
# row where the rows are conditionally independent, each through one
# Cholesky factor of its precision. A multivariate normal node (a vector,
# or one row per group) read by one normal child through
# linear_grouped_node(X, b, group) over data or through an expression
# affine in it (~ B[g, 1] + B[g, 2] * x), or a multivariate normal or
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
    if (is.null(exact) && ctx$kind == "mvnormal") {
      exact <- mvnormal_affine_update(ctx)
    }
    if (!is.null(exact)) return(exact_item(exact, ctx))
    if (ctx$kind == "normal") {
      return("its children are not multivariate normal nodes with it as their mean")
    }
    "its children do not read its rows linearly over data (one normal child through linear_grouped_node over data or an expression affine in one row per element, or multivariate normal children with it as their mean)"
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

# A multivariate normal node read by one normal child through one
# expression node affine in it over data coefficients, each element of the
# mean reading one row of the node: the coefficients as 1-based (output,
# element, coef) triples sorted by output, or NULL.
mvnormal_affine_update <- function(ctx) {
  j <- ctx$j
  nodes <- ctx$nodes
  reach <- ctx$reach
  if (length(reach$descendants) != 1) return(NULL)
  d <- reach$descendants
  child <- setdiff(reach$blanket, j)
  if (length(child) != 1 || !is_expression_node(nodes[[d]]) ||
      node_kind(nodes[[child]]) != "normal") {
    return(NULL)
  }
  moving <- c(j, d)
  link <- links_of(child, ctx$graph, moving)
  if (nrow(link) != 1 || link$index != d || link$role != "mu" ||
      !link$plain) {
    return(NULL)
  }
  role <- expression_role(d, j, ctx$graph, moving)
  if (is.null(role)) return(NULL)
  structure <- plan_structure(nodes, d)
  form <- structure$affine[[role]]
  if (is.null(form) || !isTRUE(form$affine) ||
      length(nodes[[child]]) != structure$size || length(form$output) == 0) {
    return(NULL)
  }
  groups <- if (is.matrix(ctx$node)) nrow(ctx$node) else 1
  row <- (form$element - 1) %% groups
  rows_read <- tapply(row, form$output, function(r) length(unique(r)))
  if (any(rows_read != 1)) return(NULL)
  o <- order(form$output, form$element)
  list(kind = "conjugate_mvnormal", form = "affine", prior = "correlated",
       children = child, predictor = d,
       output = as.integer(form$output[o]),
       element = as.integer(form$element[o]), coef = as.double(form$coef[o]))
}
