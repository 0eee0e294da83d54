# A normal node with a Gaussian conditional: exact draws. Its children are
# normal and read it as their mean directly, through one linear (with or
# without an offset) or grouped predictor over data, or through an
# expression affine in it; or they are
# any mix of normal, lognormal and Student t children reading it as their
# mean. A multivariate normal coefficient vector behind one linear
# predictor with normal data is drawn from its correlated Gaussian.
rule_conjugate_normal <- list(
  name = "conjugate_normal",
  description = "exact draws from a Gaussian conditional",
  applies = function(ctx) {
    if (ctx$kind == "mvnormal") {
      exact <- correlated_linear_update(ctx)
      if (is.character(exact)) return(exact)
      return(exact_item(exact, ctx))
    }
    if (ctx$kind != "normal") return("it is not a normal node")
    exact <- linear_expression_update(ctx)
    if (is.null(exact)) exact <- affine_block(ctx)
    if (is.null(exact)) exact <- normal_mean_update(ctx)
    if (is.null(exact)) {
      exact <- affine_update(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    }
    if (is.null(exact)) {
      exact <- family_update(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    }
    if (is.null(exact)) {
      return("its children do not read it as a Gaussian mean (directly, through one linear or grouped predictor over data, or an affine expression)")
    }
    block_item(exact, ctx)
  })

# Normal children reading normal node j as their mean, directly or through
# one linear or grouped predictor over data; else NULL.
normal_mean_update <- function(ctx) {
  j <- ctx$j
  nodes <- ctx$nodes
  node <- ctx$node
  n <- length(node)
  view <- child_view(ctx)
  children <- view$children
  if (length(children) == 0) {
    return(list(kind = "conjugate_normal", form = "direct",
                children = integer()))
  }
  if (!all(view$kinds == "normal") || !view$through("mu")) return(NULL)
  if (view$direct()) {
    return(list(kind = "conjugate_normal", form = "direct",
                children = children))
  }
  if (length(children) != 1) return(NULL)
  d <- view$links[[1]]$index[1]
  X <- plain_predictor(d, j, nodes, ctx$graph, "linear.deterministic")
  if (!is.null(X)) {
    if (!is.null(dim(node)) || n != ncol(X) ||
        length(nodes[[children]]) != nrow(X)) return(NULL)
    return(list(kind = "conjugate_normal", form = "linear",
                children = children, predictor = d))
  }
  offset <- predictor_offset(d, j, nodes, ctx$graph, ctx$reach$descendants,
                             "linear.offset.deterministic")
  if (!is.null(offset)) {
    X <- design_of(nodes[[d]])
    if (!is.null(dim(node)) || n != ncol(X) ||
        length(nodes[[children]]) != nrow(X)) return(NULL)
    return(list(kind = "conjugate_normal", form = "linear",
                children = children, predictor = d, offset = offset))
  }
  X <- plain_predictor(d, j, nodes, ctx$graph, "linear.grouped.deterministic")
  if (!is.null(X) && length(dim(node)) == 2 && ncol(node) == ncol(X) &&
      length(nodes[[children]]) == nrow(X)) {
    return(list(kind = "conjugate_normal", form = "grouped",
                children = children, predictor = d))
  }
  NULL
}

# A multivariate normal vector read only as the b of one linear predictor
# over data, whose one child is normal: its correlated prior joins the
# Gaussian system. NULL otherwise.
correlated_linear_update <- function(ctx) {
  # what does not hold, for the refusal: a multivariate normal vector is
  # drawn here only as the coefficients of one linear predictor over data
  # read by one normal node as its mean
  needs <- "; a multivariate normal vector is drawn exactly here only as the coefficients b of one linear_node(X, b) over data that one normal node reads as its mean"
  refuse <- function(what) paste0(what, needs)
  node <- ctx$node
  if (!is.null(dim(node))) {
    return(refuse("it is a matrix of multivariate normal rows (conjugate_mvnormal draws rows with multivariate normal data)"))
  }
  view <- child_view(ctx)
  children <- view$children
  if (length(children) != 1) {
    return(refuse(sprintf("it has %d nodes reading it (through computed nodes), not one",
                          length(children))))
  }
  if (view$kinds != "normal") {
    return(refuse(sprintf("the node reading it is %s node",
                          with_article(kind_label(view$kinds)))))
  }
  if (!view$through("mu") || view$direct()) {
    return(refuse("its normal child does not read it through a predictor as its mean"))
  }
  d <- view$links[[1]]$index[1]
  X <- plain_predictor(d, ctx$j, ctx$nodes, ctx$graph, "linear.deterministic")
  if (is.null(X)) {
    return(refuse("the mean of its normal child is not a linear_node(X, b) over data reading it as b"))
  }
  if (length(node) != ncol(X) || length(ctx$nodes[[children]]) != nrow(X)) {
    return(refuse("the shapes of X, the node and the data do not match"))
  }
  list(kind = "conjugate_normal", form = "linear", prior = "correlated",
       children = children, predictor = d)
}
