# A gamma node read as a precision or a rate by children conjugate to it:
# exact draws.
rule_conjugate_gamma <- list(
  name = "conjugate_gamma",
  description = "exact draws from a gamma conditional",
  applies = function(ctx) {
    if (ctx$kind != "gamma") return("it is not a gamma node")
    view <- child_view(ctx)
    if (length(view$children) == 0) return("it has no children")
    if (all(view$kinds == "normal") && view$through("tau") && view$direct()) {
      exact <- linear_precision(ctx, view$children)
      if (is.null(exact)) {
        exact <- list(kind = "conjugate_gamma", children = view$children)
      }
      return(exact_item(exact, ctx))
    }
    exact <- family_update(ctx$j, ctx$nodes, ctx$graph, ctx$reach)
    if (is.null(exact)) {
      return("its children do not all read it plainly as a normal, lognormal or Student t precision, a Poisson mean or an exponential rate")
    }
    exact_item(exact, ctx)
  })

# A scalar precision whose one child is fixed data through a linear
# predictor over data, y ~ N(X %*% b + offset, 1 / tau) with no offset or a
# fixed one (a linear node, or an expression that is X %*% b): drawn from the regression's residual sum of squares, kept as
# statistics of X, y and the offset (O(p^2) a sweep, not O(N p)), without
# reading the predictor. NULL for any other structure.
linear_precision <- function(ctx, children) {
  if (!ctx$scalar || length(children) != 1) return(NULL)
  nodes <- ctx$nodes
  graph <- ctx$graph
  child <- nodes[[children]]
  # imputed values move: their sums cannot be kept
  if (!is_observed(child) || length(missing_positions(child)) > 0) return(NULL)
  from <- graph$parents[[children]]
  mu <- from[from$role == "mu", , drop = FALSE]
  if (nrow(mu) != 1 || !mu$plain) return(NULL)
  d <- mu$index
  expression <- expression_design(d, nodes, graph)
  if (!is.null(expression)) {
    if (expression$b == ctx$j || length(child) != nrow(expression$X) ||
        is_deterministic(nodes[[expression$b]])) {
      return(NULL)
    }
    return(list(kind = "conjugate_gamma", children = children, form = "linear",
                predictor = d, design = expression$X,
                coefficients = expression$b))
  }
  kind <- node_kind(nodes[[d]])
  if (!(kind %in% c("linear.deterministic", "linear.offset.deterministic"))) {
    return(NULL)
  }
  reads <- graph$parents[[d]]
  b <- unique(reads$index[reads$role == "b"])
  if (length(b) != 1 || b == ctx$j || !all(reads$plain)) return(NULL)
  X <- design_of(nodes[[d]])
  coefs <- nodes[[b]]
  if (is.null(X) || length(child) != nrow(X) || is_deterministic(coefs) ||
      !is.null(dim(coefs)) || !is.double(coefs) || length(coefs) != ncol(X)) {
    return(NULL)
  }
  item <- list(kind = "conjugate_gamma", children = children, form = "linear",
               predictor = d)
  if (kind == "linear.offset.deterministic") {
    offset <- predictor_offset(d, b, nodes, graph, d, kind)
    if (!identical(offset, "fixed")) return(NULL)
    item$offset <- "fixed"
  }
  item
}
