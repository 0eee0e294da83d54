# Stochastic kinds over categories, simplexes, vectors and precision
# matrices: categorical, Dirichlet, multivariate normal, Wishart.

#' Categorical, Dirichlet, multivariate normal and Wishart nodes
#'
#' Stochastic nodes whose elements belong together, built and linked like
#' those of [stochastic_nodes]: parameters are expressions naming other
#' nodes or data, `observed = TRUE` makes a node data. Parameterisations are
#' those of BUGS models.
#'
#' * `categorical_node(x, p)`: each element of `x` is one of the categories
#'   1, ..., K with probabilities `p`: one vector of K weights shared by
#'   every element, or a matrix with one row of K weights per element. The
#'   weights must be 0 or more; they are normalised (divided by their sum),
#'   so they need not sum to 1 exactly, as a [dirichlet_node()] never does
#'   in floating point.
#' * `dirichlet_node(x, alpha)`: `x` is a point of the simplex (components
#'   of 0 or more that sum to 1, within 1e-8), or a matrix with one such
#'   point per row; `alpha` is one number for every component, a vector of
#'   K shared by every row, or a matrix of `x`'s shape. Mean `alpha /
#'   sum(alpha)`.
#' * `mvnormal_node(x, mu, tau)`: `x` is one draw (a vector of K) or a
#'   matrix with one draw per row, normal with mean `mu` (one number, a
#'   vector of K shared by every row, or a matrix of `x`'s shape) and
#'   precision matrix `tau` (K x K, symmetric positive definite; the
#'   covariance is `solve(tau)`).
#' * `wishart_node(x, R, df)`: a K x K precision matrix with density
#'   proportional to `det(x)^((df - K - 1) / 2) exp(-tr(R x) / 2)`, `R` the
#'   K x K scale matrix and `df > K - 1`; its mean is `df * solve(R)`. As
#'   the prior of a `mvnormal_node`'s `tau`.
#'
#' Free categorical nodes move between categories (each element, with a
#' tuned probability, to one of the others), Dirichlet nodes on the
#' log-ratios of their components, so they stay on the simplex, Wishart
#' nodes through their Cholesky factor, so they stay positive definite,
#' each with the correction that keeps the chain on the node's own
#' distribution. A `tau` or `R` that is not symmetric positive definite
#' gives a log-density of `-Inf`. Under the default sampler a Wishart node
#' that is the precision of multivariate normal nodes is drawn exactly from
#' its conditional (`"conjugate_wishart"`), and so are multivariate normal
#' rows read by a `linear_grouped_node()` over data or as the mean of
#' multivariate normal nodes (`"conjugate_mvnormal"`): correlated random
#' effects are written `linear_grouped_node(cbind(1, x), B, group)` with
#' `B` a `mvnormal_node` of one row per group.
#'
#' @param x the starting value of a free node, or the data of an observed
#'   node: categories 1..K for a categorical node; a vector or a matrix of
#'   rows for the Dirichlet and multivariate normal nodes; a symmetric
#'   positive definite matrix for a Wishart node.
#' @param p category weights: a vector of K, or a matrix with one row per
#'   element of `x`.
#' @param alpha the Dirichlet's concentrations, positive.
#' @param mu,tau the multivariate normal's mean and precision matrix.
#' @param R,df the Wishart's scale matrix and degrees of freedom.
#' @param observed `TRUE` for data.
#' @return A node object (class `"mcmc.object"`).
#' @seealso [stochastic_nodes], [more_nodes], [run_model()]
#' @examples
#' # category probabilities with a Dirichlet prior, and categorical data
#' w <- dirichlet_node(c(1, 1, 1) / 3, alpha = c(1, 1, 1))
#' z <- categorical_node(c(1, 3, 3, 2, 3), p = w, observed = TRUE)
#' fit <- run_model(w, z, iterations = 2000, burn = 500, adapt = 500)
#' colMeans(fit$traces$w)
#'
#' # a bivariate normal mean with a Wishart prior on the precision
#' y_data <- matrix(c(1.1, 0.4, 2.0, 1.2, 0.7, 0.3), ncol = 2, byrow = TRUE)
#' m <- mvnormal_node(c(0, 0), mu = 0, tau = diag(2) / 100)
#' prec <- wishart_node(diag(2), R = diag(2), df = 3)
#' y <- mvnormal_node(y_data, mu = m, tau = prec, observed = TRUE)
#' logp(y)
#' @name multivariate_nodes
NULL

#' @rdname multivariate_nodes
#' @export
categorical_node <- function(x, p, observed = FALSE) {
  stochastic_node("categorical", x, substitute(list(p = p)), observed,
                  parent.frame(), "categorical_node", check = check_categories)
}

#' @rdname multivariate_nodes
#' @export
dirichlet_node <- function(x, alpha, observed = FALSE) {
  if (!missing(x)) check_simplex(x, "dirichlet_node")
  stochastic_node("dirichlet", x, substitute(list(alpha = alpha)), observed,
                  parent.frame(), "dirichlet_node")
}

#' @rdname multivariate_nodes
#' @export
mvnormal_node <- function(x, mu, tau, observed = FALSE) {
  if (!missing(x) && is.null(dim(x)) && length(x) == 1) {
    argument_error(paste(
      "mvnormal_node: 'x' must be a vector of K values or a matrix with one",
      "draw per row; for one value use normal_node()."))
  }
  stochastic_node("mvnormal", x, substitute(list(mu = mu, tau = tau)),
                  observed, parent.frame(), "mvnormal_node")
}

#' @rdname multivariate_nodes
#' @export
wishart_node <- function(x, R, df, observed = FALSE) {
  if (!missing(x)) check_precision(x, "wishart_node")
  stochastic_node("wishart", x, substitute(list(R = R, df = df)), observed,
                  parent.frame(), "wishart_node")
}

check_categories <- function(values, fn) {
  if (any(values < 1 | values != round(values))) {
    argument_error(sprintf("%s: 'x' must hold categories 1, 2, ..., K.", fn))
  }
}

check_simplex <- function(x, fn) {
  if (!is.numeric(x) || anyNA(x)) return(invisible())  # node_value says why
  rows <- if (is.matrix(x)) x else matrix(x, nrow = 1)
  if (ncol(rows) < 2 || (is.null(dim(x)) && length(x) < 2)) {
    argument_error(sprintf(
      "%s: 'x' must be a vector of 2 or more components, or a matrix with one point of the simplex per row.",
      fn))
  }
  if (any(rows < 0) || any(abs(rowSums(rows) - 1) > 1e-8)) {
    argument_error(sprintf(
      "%s: 'x' must lie on the simplex: components of 0 or more that sum to 1 (in each row).",
      fn))
  }
}

check_precision <- function(x, fn) {
  if (!is.numeric(x) || anyNA(x)) return(invisible())
  ok <- is.matrix(x) && nrow(x) == ncol(x) && nrow(x) > 0 &&
    isTRUE(all.equal(unclass_node(x), t(unclass_node(x)),
                     check.attributes = FALSE, tolerance = 1e-10)) &&
    !inherits(tryCatch(chol(unclass_node(x)), error = function(e) e), "error")
  if (!ok) {
    argument_error(sprintf(
      "%s: 'x' must be a symmetric positive definite (square) matrix.", fn))
  }
}

# Parameter shapes of the multivariate kinds, where a parameter is not one
# value or one per element. Each names the node and both shapes.
shape_refusal <- function(fn, name, where, v, node, rule) {
  argument_error(sprintf("%s: in node '%s', %s is %s but the node is %s; %s",
                         fn, name, where, shape_text(v), shape_text(node),
                         rule))
}

# Components per draw (row) of a vector or matrix node.
row_length <- function(node) if (is.matrix(node)) ncol(node) else length(node)

fits_row <- function(v, node) {
  k <- row_length(node)
  if (is.matrix(v)) {
    if (is.matrix(node) && nrow(node) > 1) {
      return(identical(dim(v), dim(node)))
    }
    return(length(v) == k && min(dim(v)) == 1)
  }
  length(v) == k
}

param_at <- function(inputs, values, param) {
  k <- match(param, inputs$params)
  list(v = values[[k]], where = inputs$labels[k])
}

check_categorical_shapes <- function(node, name, inputs, values, fn) {
  p <- param_at(inputs, values, "p")
  ok <- if (is.matrix(p$v)) nrow(p$v) == length(node) && ncol(p$v) > 0 else
    length(p$v) > 1 || (length(p$v) == 1 && !is.null(dim(p$v)))
  if (!ok) {
    shape_refusal(fn, name, p$where, p$v, node,
                  "p must be a vector of K weights or a matrix with one row of K per element.")
  }
}

check_dirichlet_shapes <- function(node, name, inputs, values, fn) {
  a <- param_at(inputs, values, "alpha")
  if (!(value_shape(a$v)$scalar || fits_row(a$v, node))) {
    shape_refusal(fn, name, a$where, a$v, node,
                  "alpha must be a single value, a vector of K or have the node's shape.")
  }
}

check_mvnormal_shapes <- function(node, name, inputs, values, fn) {
  k <- row_length(node)
  tau <- param_at(inputs, values, "tau")
  if (!(is.matrix(tau$v) && all(dim(tau$v) == k))) {
    shape_refusal(fn, name, tau$where, tau$v, node, sprintf(
      "tau must be a %d x %d precision matrix (one row and column per component of a draw).",
      k, k))
  }
  mu <- param_at(inputs, values, "mu")
  if (!(value_shape(mu$v)$scalar || fits_row(mu$v, node))) {
    shape_refusal(fn, name, mu$where, mu$v, node, sprintf(
      "mu must be a single value, a vector of %d or have the node's shape.",
      k))
  }
}

check_wishart_shapes <- function(node, name, inputs, values, fn) {
  r <- param_at(inputs, values, "R")
  if (!(is.matrix(r$v) && identical(dim(r$v), dim(node)))) {
    shape_refusal(fn, name, r$where, r$v, node,
                  "R must be a matrix of the node's size.")
  }
  df <- param_at(inputs, values, "df")
  if (!value_shape(df$v)$scalar) {
    shape_refusal(fn, name, df$where, df$v, node,
                  "df must be a single value.")
  }
}
