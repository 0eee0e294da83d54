# What each node kind is, in one place: the "distributed" name the library
# dispatches on, the constructor, the parameter attributes in the library's
# order with the values each may take, and the support of the node's own
# value, and how the samplers treat it. Adding a kind is adding a row here
# (and its factory in the library's table); every column must be given.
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
#
# How the samplers treat a kind (every row says each; "none" for computed
# kinds):
# `scale`: the free scale of its elements, "identity", "log" (positive) or
#   "logit" (between the parameters named in `bounds`, or 0 and 1; above a
#   finite lower bound alone, the log scale).
# `jitter`: how a chain's start is moved off the given value, on the
#   node's own scale: "location" (a shift of a fraction of the prior's
#   spread), "log" (a factor), "logit" (a shift on the logit scale between
#   the bounds), "counts", "binary", "categories", "simplex", "precision".
# `moves`: "continuous" (real values), "lattice" (whole numbers),
#   "two_point" (0 or 1) or "proposal" (its own proposal, staying on the
#   categories, the simplex or the positive definite matrices).
# `element_form`: whether its log-density splits into one term per
#   element, which element-wise updates read (FALSE for kinds whose
#   elements are not separable).
# `log_lik`: the pointwise log-likelihood of observed data of the kind:
#   "element" (one value per element) or "row" (one per row of a
#   multivariate node).

kind_row <- function(constructor, label, params = character(),
                     support = NA_character_, bounds = c(NA, NA),
                     deterministic = FALSE, reads = "params",
                     trace = "value", shapes = NULL, scale, jitter, moves,
                     element_form, log_lik) {
  list(constructor = constructor, label = label, params = params,
       support = support, bounds = bounds, deterministic = deterministic,
       reads = reads, trace = trace, shapes = shapes, scale = scale,
       jitter = jitter, moves = moves, element_form = element_form,
       log_lik = log_lik)
}

# The sampler columns of a computed kind.
computed <- function(...) {
  kind_row(..., deterministic = TRUE, scale = "none", jitter = "none",
           moves = "none", element_form = FALSE,
           log_lik = "none")
}

node_kinds <- list(
  normal = kind_row("normal_node", "normal",
                    params = c(mu = "real", tau = "positive"),
                    support = "real",
                    scale = "identity", jitter = "location",
                    moves = "continuous", element_form = TRUE,
                    log_lik = "element"),
  uniform = kind_row("uniform_node", "uniform",
                     params = c(lower = "real", upper = "real"),
                     support = "bounded", bounds = c("lower", "upper"),
                     scale = "logit", jitter = "logit",
                     moves = "continuous", element_form = TRUE,
                     log_lik = "element"),
  gamma = kind_row("gamma_node", "gamma",
                   params = c(alpha = "positive", beta = "positive"),
                   support = "positive",
                   scale = "log", jitter = "log",
                   moves = "continuous", element_form = TRUE,
                   log_lik = "element"),
  beta = kind_row("beta_node", "beta",
                  params = c(alpha = "positive", beta = "positive"),
                  support = "unit",
                  scale = "logit", jitter = "logit",
                  moves = "continuous", element_form = TRUE,
                  log_lik = "element"),
  binomial = kind_row("binomial_node", "binomial",
                      params = c(n = "counts", p = "unit"),
                      support = "counts", bounds = c(NA, "n"),
                      scale = "identity", jitter = "counts",
                      moves = "continuous", element_form = TRUE,
                      log_lik = "element"),
  bernoulli = kind_row("bernoulli_node", "Bernoulli",
                       params = c(p = "unit"), support = "binary",
                       scale = "identity", jitter = "binary",
                       moves = "two_point", element_form = TRUE,
                       log_lik = "element"),
  poisson = kind_row("poisson_node", "Poisson",
                     params = c(lambda = "positive"), support = "counts",
                     scale = "identity", jitter = "counts",
                     moves = "lattice", element_form = TRUE,
                     log_lik = "element"),
  negbin = kind_row("negbin_node", "negative binomial",
                    params = c(p = "unit", r = "positive"),
                    support = "counts",
                    scale = "identity", jitter = "counts",
                    moves = "lattice", element_form = TRUE,
                    log_lik = "element"),
  negbin.mean = kind_row("negbin_node", "negative binomial",
                         params = c(mu = "positive", size = "positive"),
                         support = "counts",
                         scale = "identity", jitter = "counts",
                         moves = "lattice", element_form = TRUE,
                         log_lik = "element"),
  exponential = kind_row("exponential_node", "exponential",
                         params = c(rate = "positive"),
                         support = "positive",
                         scale = "log", jitter = "log",
                         moves = "continuous", element_form = TRUE,
                         log_lik = "element"),
  lognormal = kind_row("lognormal_node", "lognormal",
                       params = c(mu = "real", tau = "positive"),
                       support = "positive",
                       scale = "log", jitter = "log",
                       moves = "continuous", element_form = TRUE,
                       log_lik = "element"),
  student.t = kind_row("student_t_node", "Student t",
                       params = c(mu = "real", tau = "positive",
                                  df = "positive"),
                       support = "real",
                       scale = "identity", jitter = "location",
                       moves = "continuous", element_form = TRUE,
                       log_lik = "element"),
  normal.truncated = kind_row("normal_node", "truncated normal",
                              params = c(mu = "real", tau = "positive",
                                         lower = "bound", upper = "bound"),
                              support = "bounded",
                              bounds = c("lower", "upper"),
                              scale = "logit", jitter = "location",
                              moves = "continuous", element_form = TRUE,
                              log_lik = "element"),
  student.t.truncated = kind_row("student_t_node", "truncated Student t",
                                 params = c(mu = "real", tau = "positive",
                                            df = "positive",
                                            lower = "bound", upper = "bound"),
                                 support = "bounded",
                                 bounds = c("lower", "upper"),
                                 scale = "logit", jitter = "location",
                                 moves = "continuous", element_form = TRUE,
                                 log_lik = "element"),
  categorical = kind_row("categorical_node", "categorical",
                         params = c(p = "weights"), support = "categories",
                         shapes = "check_categorical_shapes",
                         scale = "identity", jitter = "categories",
                         moves = "proposal", element_form = TRUE,
                         log_lik = "element"),
  dirichlet = kind_row("dirichlet_node", "Dirichlet",
                       params = c(alpha = "positive"), support = "simplex",
                       shapes = "check_dirichlet_shapes",
                       scale = "identity", jitter = "simplex",
                       moves = "proposal", element_form = FALSE,
                       log_lik = "row"),
  mvnormal = kind_row("mvnormal_node", "multivariate normal",
                      params = c(mu = "real", tau = "precision"),
                      support = "real", shapes = "check_mvnormal_shapes",
                      scale = "identity", jitter = "location",
                      moves = "continuous", element_form = FALSE,
                      log_lik = "row"),
  wishart = kind_row("wishart_node", "Wishart",
                     params = c(R = "precision", df = "positive"),
                     support = "precision", shapes = "check_wishart_shapes",
                     scale = "identity", jitter = "precision",
                     moves = "proposal", element_form = FALSE,
                     log_lik = "row"),
  ordered = kind_row("ordered_node", "ordered categorical",
                     params = c(eta = "real", cutpoints = "real"),
                     support = "categories",
                     shapes = "check_ordered_shapes",
                     scale = "identity", jitter = "categories",
                     moves = "proposal", element_form = TRUE,
                     log_lik = "element"),
  logdensity = kind_row("logdensity_node", "log-density term",
                        params = c(lp = "term"), support = "real",
                        shapes = "check_logdensity_shapes",
                        scale = "identity", jitter = "none",
                        moves = "continuous", element_form = FALSE,
                        log_lik = "row"),
  deterministic = computed("deterministic_node",
                           "deterministic (R function)", reads = "call"),
  linear.deterministic = computed(
    "linear_node", "linear predictor",
    params = c(X = "design", b = "coefficients"),
    trace = "rows"),
  logistic.deterministic = computed(
    "logistic_node", "logistic predictor",
    params = c(X = "design", b = "coefficients"),
    trace = "rows"),
  linear.grouped.deterministic = computed(
    "linear_grouped_node", "grouped linear predictor",
    params = c(X = "design", b = "coefficients", group = "group"),
    trace = "rows"),
  log.linear.deterministic = computed(
    "log_linear_node", "log-linear predictor",
    params = c(X = "design", b = "coefficients", offset = "real"),
    trace = "rows"),
  linear.offset.deterministic = computed(
    "linear_node", "linear predictor with offset",
    params = c(X = "design", b = "coefficients", offset = "real"),
    trace = "rows"),
  logistic.offset.deterministic = computed(
    "logistic_node", "logistic predictor with offset",
    params = c(X = "design", b = "coefficients", offset = "real"),
    trace = "rows"),
  expression.deterministic = computed("deterministic_node", "expression",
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
