# What each node kind is, in one place: the "distributed" name the library
# dispatches on, the constructor, the parameter attributes in the library's
# order with the values each may take, and the support of the node's own
# value. Adding a kind is adding a row here (and its factory in the
# library's table).
#
# Parameter domains and supports: "real" (finite numbers), "positive",
# "unit" (strictly between 0 and 1), "counts" (whole numbers of 0 or more),
# "binary" (0 or 1), "bounded" (between the parameters named in `bounds`);
# for computed nodes "design" (a design matrix), "coefficients", "group".
# `bounds` names the parameters bounding the value from below and above.
# `reads` says how a computed node reads other nodes: "params" (its
# parameter attributes, evaluated once per run), "call" (the arguments of
# its R function, evaluated at every update) or "expression" (the inputs of
# its compiled expression).
# `trace` is "rows" for kinds whose value is a one-column matrix only
# because the library needs one; their traces read as draws x rows.
# `shapes` names the function that checks the parameters' shapes of a kind
# whose parameters are not one value or one per element (multivariate
# kinds); NULL for the rule that they are.

kind_row <- function(constructor, label, params = character(),
                     support = NA_character_, bounds = c(NA, NA),
                     deterministic = FALSE, reads = "params",
                     trace = "value", shapes = NULL) {
  list(constructor = constructor, label = label, params = params,
       support = support, bounds = bounds, deterministic = deterministic,
       reads = reads, trace = trace, shapes = shapes)
}

node_kinds <- list(
  normal = kind_row("normal_node", "normal",
                    params = c(mu = "real", tau = "positive"),
                    support = "real"),
  uniform = kind_row("uniform_node", "uniform",
                     params = c(lower = "real", upper = "real"),
                     support = "bounded", bounds = c("lower", "upper")),
  gamma = kind_row("gamma_node", "gamma",
                   params = c(alpha = "positive", beta = "positive"),
                   support = "positive"),
  beta = kind_row("beta_node", "beta",
                  params = c(alpha = "positive", beta = "positive"),
                  support = "unit"),
  binomial = kind_row("binomial_node", "binomial",
                      params = c(n = "counts", p = "unit"),
                      support = "counts", bounds = c(NA, "n")),
  bernoulli = kind_row("bernoulli_node", "Bernoulli",
                       params = c(p = "unit"), support = "binary"),
  poisson = kind_row("poisson_node", "Poisson",
                     params = c(lambda = "positive"), support = "counts"),
  negbin = kind_row("negbin_node", "negative binomial",
                    params = c(p = "unit", r = "positive"),
                    support = "counts"),
  exponential = kind_row("exponential_node", "exponential",
                         params = c(rate = "positive"),
                         support = "positive"),
  lognormal = kind_row("lognormal_node", "lognormal",
                       params = c(mu = "real", tau = "positive"),
                       support = "positive"),
  student.t = kind_row("student_t_node", "Student t",
                       params = c(mu = "real", tau = "positive",
                                  df = "positive"),
                       support = "real"),
  normal.truncated = kind_row("normal_node", "truncated normal",
                              params = c(mu = "real", tau = "positive",
                                         lower = "bound", upper = "bound"),
                              support = "bounded",
                              bounds = c("lower", "upper")),
  student.t.truncated = kind_row("student_t_node", "truncated Student t",
                                 params = c(mu = "real", tau = "positive",
                                            df = "positive",
                                            lower = "bound", upper = "bound"),
                                 support = "bounded",
                                 bounds = c("lower", "upper")),
  categorical = kind_row("categorical_node", "categorical",
                         params = c(p = "weights"), support = "categories",
                         shapes = "check_categorical_shapes"),
  dirichlet = kind_row("dirichlet_node", "Dirichlet",
                       params = c(alpha = "positive"), support = "simplex",
                       shapes = "check_dirichlet_shapes"),
  mvnormal = kind_row("mvnormal_node", "multivariate normal",
                      params = c(mu = "real", tau = "precision"),
                      support = "real", shapes = "check_mvnormal_shapes"),
  wishart = kind_row("wishart_node", "Wishart",
                     params = c(R = "precision", df = "positive"),
                     support = "precision", shapes = "check_wishart_shapes"),
  deterministic = kind_row("deterministic_node",
                           "deterministic (R function)",
                           deterministic = TRUE, reads = "call"),
  linear.deterministic = kind_row(
    "linear_node", "linear predictor",
    params = c(X = "design", b = "coefficients"),
    deterministic = TRUE, trace = "rows"),
  logistic.deterministic = kind_row(
    "logistic_node", "logistic predictor",
    params = c(X = "design", b = "coefficients"),
    deterministic = TRUE, trace = "rows"),
  linear.grouped.deterministic = kind_row(
    "linear_grouped_node", "grouped linear predictor",
    params = c(X = "design", b = "coefficients", group = "group"),
    deterministic = TRUE, trace = "rows"),
  log.linear.deterministic = kind_row(
    "log_linear_node", "log-linear predictor",
    params = c(X = "design", b = "coefficients", offset = "real"),
    deterministic = TRUE, trace = "rows"),
  linear.offset.deterministic = kind_row(
    "linear_node", "linear predictor with offset",
    params = c(X = "design", b = "coefficients", offset = "real"),
    deterministic = TRUE, trace = "rows"),
  logistic.offset.deterministic = kind_row(
    "logistic_node", "logistic predictor with offset",
    params = c(X = "design", b = "coefficients", offset = "real"),
    deterministic = TRUE, trace = "rows"),
  expression.deterministic = kind_row("deterministic_node", "expression",
                                      deterministic = TRUE,
                                      reads = "expression")
)

# The row of a kind name, NULL for a name the package does not know.
kind_info <- function(kind) {
  if (is.character(kind) && length(kind) == 1 && !is.na(kind)) {
    node_kinds[[kind]]
  } else {
    NULL
  }
}

# Parameter attribute names of a kind, in the library's order.
kind_params <- function(kind) names(kind_info(kind)$params)

kind_names <- function(deterministic = NA) {
  keep <- vapply(node_kinds, function(k) {
    is.na(deterministic) || k$deterministic == deterministic
  }, logical(1))
  names(node_kinds)[keep]
}

kind_label <- function(kind) {
  info <- kind_info(kind)
  if (is.null(info)) kind else info$label
}

# Which elements of values lie outside a domain (NA and NaN always do).
outside_domain <- function(values, domain) {
  v <- as.numeric(values)
  bad <- switch(domain,
    real = !is.finite(v),
    positive = !(is.finite(v) & v > 0),
    unit = !(is.finite(v) & v > 0 & v < 1),
    counts = !(is.finite(v) & v >= 0 & v == round(v)),
    binary = !(v %in% c(0, 1)),
    is.na(v)
  )
  bad
}

domain_label <- function(domain) {
  switch(domain,
    real = "finite numbers",
    positive = "positive numbers",
    unit = "numbers strictly between 0 and 1",
    counts = "whole numbers of 0 or more",
    binary = "0 and 1",
    bounded = "values between its bounds",
    domain
  )
}
