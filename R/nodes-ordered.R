# Ordered categorical data and ordered cutpoints.

#' Ordered categorical nodes
#'
#' `ordered_node(x, eta, cutpoints)` is ordered categorical data (or a free
#' node) with categories 1, ..., K: element `i` is category `k` with
#' probability `F(c[k] - eta[i]) - F(c[k - 1] - eta[i])`, where
#' `c = cutpoints` holds K - 1 strictly increasing values (`c[0] = -Inf`,
#' `c[K] = Inf`) and `F` is the logistic distribution function
#' (`link = "logit"`, the proportional-odds model) or the standard normal's
#' (`link = "probit"`). `eta` is the linear predictor without an intercept
#' (the cutpoints take its place): a single value, one per element, or a
#' predictor node such as `linear_node(X, b)` over a design without a
#' column of ones. The log-density is computed from the tails without
#' cancellation, so it is exact under both logarithms (see `fast_log` in
#' [run_model()]).
#'
#' **Cutpoints.** Cutpoints given as data must be finite and strictly
#' increasing, or the node is refused. Free cutpoints are written as a
#' transform of unconstrained normal nodes that keeps their order by
#' construction, `ordered_cutpoints(first, log_gaps)`: the first cutpoint,
#' then each next one `exp(log_gaps[j])` above the one before. Every update
#' of normal nodes then moves them, and no move can leave the order. The
#' prior is the one given to `first` and `log_gaps`; flat priors on the
#' cutpoints themselves are flat priors on `first` and `log_gaps` plus the
#' transform's log-Jacobian, `sum(log_gaps)`, added with
#' `logdensity_node(~ sum(log_gaps))` (see the example). A free cutpoints
#' node of another kind (for example a normal vector given directly) is
#' scored `-Inf` wherever it leaves the order, so such moves are rejected.
#'
#' **Updates.** A free ordered node moves between categories like a
#' categorical node. Normal coefficients behind the `eta` of observed
#' probit data (a linear predictor, or an expression affine in them with
#' data coefficients; whole-number weights) get exact draws given
#' truncated-normal latent variables between the cutpoints (update
#' `"ordered_probit"`). Other coefficients behind `eta` and the normal
#' nodes behind the cutpoints get slice steps, element by element, vectors
#' too (on the
#' housing regression they gave 2.4 times the block walk's min effective
#' draws per second; `updaters = list(b = "block")` asks for the walk); an
#' ordered child never gives a conjugate update.
#'
#' @param x categories 1..K: the data of an observed node or the starting
#'   value of a free one.
#' @param eta the linear predictor: a number, one per element, or a node.
#' @param cutpoints K - 1 strictly increasing values: data, a node, or
#'   `ordered_cutpoints()`.
#' @param link `"logit"` (the default) or `"probit"`.
#' @param observed `TRUE` for data.
#' @param weights for observed data, one number of 0 or more per element:
#'   each element's log-density is multiplied by its weight, so a row with
#'   weight `w` stands for `w` identical rows (data given as counts per
#'   pattern, as `MASS::housing` is, score as the expanded rows would, at a
#'   fraction of the cost). `NULL` (the default) for none.
#' @param first the first cutpoint: a scalar node (or a number).
#' @param log_gaps the logarithms of the K - 2 gaps between successive
#'   cutpoints: a node (or numbers); `NULL` for one cutpoint (K = 2) and
#'   two or more gaps as one vector node.
#' @return A node object (class `"mcmc.object"`); `ordered_cutpoints()`
#'   returns an expression node ([deterministic_node()]) holding the
#'   cutpoints, which must be passed to [run_model()] too.
#' @seealso [logdensity_node()], [linear_node()], [categorical_node()]
#' @examples
#' # three ordered categories from one predictor
#' z <- c(-1.2, -0.3, 0.4, 1.1, 2.0, -0.8)
#' y <- c(1, 1, 2, 3, 3, 2)
#' b <- normal_node(0, mu = 0, tau = 0.01)
#' eta <- deterministic_node(~ b * z)
#' c1 <- normal_node(-0.5, mu = 0, tau = 0.01)
#' gap <- normal_node(0, mu = 0, tau = 0.25)
#' cuts <- ordered_cutpoints(c1, gap)
#' obs <- ordered_node(y, eta = eta, cutpoints = cuts, observed = TRUE)
#' logp(obs)
#' fit <- run_model(b, c1, gap, eta, cuts, obs, iterations = 1000,
#'                  burn = 200, adapt = 200)
#' fit$updaters
#' @name ordered_nodes
NULL

#' @rdname ordered_nodes
#' @export
ordered_node <- function(x, eta, cutpoints, link = c("logit", "probit"),
                         observed = FALSE, weights = NULL) {
  fn <- "ordered_node"
  if (!is.character(link) || length(link) < 1 || anyNA(link) ||
      !(link[1] %in% c("logit", "probit")) ||
      (length(link) > 1 && !identical(link, c("logit", "probit")))) {
    argument_error(sprintf("%s: 'link' must be \"logit\" or \"probit\".", fn))
  }
  link <- link[1]
  if (missing(x)) argument_error(sprintf("%s: 'x' is missing.", fn))
  value <- node_value(x, fn)
  check_categories(value$values, fn)
  observed <- check_flag(observed, fn, "observed")
  env <- parent.frame()
  attrs <- list(eta = param_expr(substitute(eta), env, "eta", fn),
                cutpoints = param_expr(substitute(cutpoints), env,
                                       "cutpoints", fn))
  # data cutpoints are refused here already, not only when a run starts
  cuts <- tryCatch(eval(attrs$cutpoints, env), error = function(e) NULL)
  if (!is.null(cuts) && !is_node(cuts)) check_cutpoints(cuts, fn, "cutpoints")
  attrs$link <- link
  if (!is.null(weights)) {
    if (!observed) {
      argument_error(sprintf("%s: 'weights' are for observed data only.", fn))
    }
    if (!is.numeric(weights) || length(weights) != length(value$values) ||
        anyNA(weights) || any(!is.finite(weights) | weights < 0)) {
      argument_error(sprintf(
        "%s: 'weights' must be one finite number of 0 or more per element of 'x'.",
        fn))
    }
    w <- vector("double", length(weights))
    w[] <- weights
    attrs$weights <- w
  }
  attrs$observed <- observed
  new_node(value$values, value$dim, "ordered", env, attrs)
}

# Cutpoints must be finite and strictly increasing.
check_cutpoints <- function(v, fn, where, name = NULL) {
  node <- if (is.null(name)) "" else sprintf("in node '%s', ", name)
  v <- unclass_node(v)
  if (!is.numeric(v) || length(v) == 0 ||
      (is.matrix(v) && min(dim(v)) != 1)) {
    argument_error(sprintf(
      "%s: %s%s must be a vector of K - 1 cutpoints.", fn, node, where))
  }
  if (anyNA(v) || any(!is.finite(v))) {
    argument_error(sprintf("%s: %s%s must be finite numbers.", fn, node,
                           where))
  }
  down <- which(diff(as.numeric(v)) <= 0)
  if (length(down) > 0) {
    argument_error(sprintf(
      "%s: %s%s must increase strictly, but cutpoint %d (%s) is not above cutpoint %d (%s); give them in order, or use ordered_cutpoints() for free cutpoints.",
      fn, node, where, down[1] + 1, format(as.numeric(v)[down[1] + 1]),
      down[1], format(as.numeric(v)[down[1]])))
  }
}

check_ordered_shapes <- function(node, name, inputs, values, fn) {
  cuts <- param_at(inputs, values, "cutpoints")
  check_cutpoints(cuts$v, fn, cuts$where, name)
  k <- length(cuts$v) + 1
  above <- which(as.numeric(node) > k)
  if (length(above) > 0) {
    argument_error(sprintf(
      "%s: in node '%s', element %d is category %s, but %s gives %d categories (K - 1 = %d cutpoints).",
      fn, name, above[1], format(as.numeric(node)[above[1]]), cuts$where, k,
      k - 1))
  }
  eta <- param_at(inputs, values, "eta")
  if (!(length(eta$v) == 1 || length(eta$v) == length(node))) {
    shape_refusal(fn, name, eta$where, eta$v, node,
                  "eta must be a single value or one per element.")
  }
}

#' @rdname ordered_nodes
#' @export
ordered_cutpoints <- function(first, log_gaps = NULL) {
  fn <- "ordered_cutpoints"
  env <- parent.frame()
  first_expr <- substitute(first)
  gaps_expr <- substitute(log_gaps)
  if (length(first) != 1) {
    argument_error(sprintf("%s: 'first' must be a single value.", fn))
  }
  m <- if (is.null(log_gaps)) 0L else length(log_gaps)
  if (m > 0 && !is.symbol(gaps_expr)) {
    argument_error(sprintf("%s: 'log_gaps' must be named by a variable.", fn))
  }
  if (!is.symbol(first_expr) && !is.numeric(first_expr)) {
    argument_error(sprintf("%s: 'first' must be named by a variable.", fn))
  }
  # c(first, first + exp(g[1]), first + exp(g[1]) + exp(g[2]), ...)
  terms <- list(first_expr)
  running <- first_expr
  for (j in seq_len(m)) {
    step <- if (m == 1) {
      call("exp", gaps_expr)
    } else {
      call("exp", call("[", gaps_expr, j))
    }
    running <- call("+", running, step)
    terms[[j + 1]] <- running
  }
  formula <- stats::as.formula(call("~", as.call(c(as.name("c"), terms))),
                               env = env)
  expression_node(formula, fn)
}

# Whether ordered data read the free node of a rule's context. Its
# coefficient vectors get slice steps element by element: the cutpoints
# move apart from them and take the place of an intercept, so the block
# walk's learned covariance helps little; on the housing regression (six
# coefficients, 72 weighted rows) slice steps gave 2.4 times the block
# walk's min effective draws per second.
read_by_ordered <- function(ctx) {
  others <- setdiff(ctx$reach$blanket, ctx$j)
  any(vapply(ctx$nodes[others], node_kind, character(1)) == "ordered")
}
