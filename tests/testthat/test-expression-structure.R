# What an expression node tells a sampler: the nodes it reads, the reach of
# each of their elements, and affine forms with data coefficients.

local_structure_operands <- function(env = parent.frame()) {
  make <- function(x) normal_node(x, mu = 0, tau = 1, observed = TRUE)
  env$alpha <- make(c(1.5, -0.5, 2))
  env$beta <- make(c(0.25, 1, -2))
  env$mu0 <- make(0.3)
  env$b <- make(c(0.5, -1))
  env$B <- make(matrix(c(1, 2, 3, 4, 5, 6), 3, 2))
  env$rat <- factor(c("a", "c", "c", "b", "a"), levels = c("a", "b", "c"))
  env$x <- c(2, -1, 3, 0.5, 4)
  env$X <- cbind(1, c(1, 2, 3, 4, 5))
  env$offset <- c(0.1, 0.2, 0.3, 0.4, 0.5)
}

# Which outputs change when one element of a node moves, by R itself.
perturbed_reach <- function(formula, name, env) {
  plain <- function(overrides = list()) {
    e <- new.env(parent = env)
    for (var in ls(env)) {
      value <- get(var, envir = env)
      if (inherits(value, "mcmc.object")) {
        assign(var, tessel:::unclass_node(value), envir = e)
      }
    }
    for (var in names(overrides)) assign(var, overrides[[var]], envir = e)
    as.vector(eval(formula[[2]], e))
  }
  base <- plain()
  value <- tessel:::unclass_node(get(name, envir = env))
  lapply(seq_along(value), function(j) {
    moved <- value
    moved[j] <- moved[j] + 0.37
    changed <- plain(stats::setNames(list(moved), name))
    which(abs(changed - base) > 1e-12)
  })
}

test_that("each input element reaches the outputs R says it changes", {
  local_structure_operands()
  formulas <- list(
    ~ alpha[rat] + beta[rat] * x, ~ mu0 + alpha[rat], ~ B[rat, 2] * x,
    ~ X %*% b + offset, ~ sum(alpha) + x, ~ c(alpha, mu0 * 2),
    ~ cbind(alpha, mu0), ~ exp(alpha)[rat], ~ B %*% b, ~ mean(B[, 1]) * x,
    ~ alpha[rat][c(5, 1)]
  )
  for (formula in formulas) {
    node <- deterministic_node(formula)
    structure <- tessel:::expression_structure(node)
    is_node <- vapply(all.vars(formula),
                      function(v) inherits(get(v), "mcmc.object"), logical(1))
    expect_setequal(structure$reads, all.vars(formula)[is_node])
    for (name in structure$reads) {
      expect_equal(structure$reach[[name]],
                   perturbed_reach(formula, name, environment()),
                   label = paste(deparse(formula), name))
    }
  }
  node <- deterministic_node(~ alpha[rat] + beta[rat] * x)
  reach <- tessel:::expression_structure(node)$reach
  expect_equal(reach$alpha, list(c(1L, 5L), 4L, c(2L, 3L)))
})

test_that("affine forms are found with their data coefficients, and near misses are not", {
  local_structure_operands()
  cases <- list(
    list(~ alpha[rat] + beta[rat] * x, "alpha", TRUE),
    list(~ alpha[rat] + beta[rat] * x, "beta", TRUE),
    list(~ X %*% b + offset, "b", TRUE),
    list(~ offset - 2 * (X %*% b), "b", TRUE),
    list(~ mu0 + alpha[rat] / 4, "mu0", TRUE),
    list(~ mu0 + alpha[rat] / 4, "alpha", TRUE),
    list(~ -(alpha - 1)[rat] * x, "alpha", TRUE),
    list(~ B[rat, 2] * x + B[rat, 1], "B", TRUE),
    list(~ sum(alpha + 1) + mean(beta) * x, "alpha", TRUE),
    list(~ c(alpha, mu0 + 1), "mu0", TRUE),
    list(~ cbind(alpha, 2 * mu0), "mu0", TRUE),
    # A part that reads no node is data, whatever R computes it.
    list(~ t(X) %*% x * mu0, "mu0", TRUE),
    list(~ 1 / alpha, "alpha", "'alpha' is in a denominator"),
    list(~ x / (mu0 + 1), "mu0", "'mu0' is in a denominator"),
    list(~ alpha * alpha, "alpha", "'alpha' is multiplied by itself"),
    list(~ alpha[rat] * beta[rat], "alpha", "the coefficient 'beta\\[rat\\]' reads node 'beta', not data"),
    list(~ exp(alpha)[rat], "alpha", "'alpha' is inside exp\\(\\)"),
    list(~ alpha^2, "alpha", "'alpha' is inside a power"),
    list(~ pmax(alpha, 0), "alpha", "'alpha' is inside pmax\\(\\)"),
    list(~ X %*% (b * mu0), "b", "the coefficient 'mu0' reads node 'mu0'"),
    list(~ X %*% (b * b), "b", "'b' is multiplied by itself"),
    list(~ B %*% b, "b", "the coefficient 'B' reads node 'B', not data")
  )
  for (case in cases) {
    formula <- case[[1]]
    name <- case[[2]]
    label <- paste(deparse(formula), "in", name)
    node <- deterministic_node(formula)
    form <- tessel:::expression_structure(node)$affine[[name]]
    if (is.character(case[[3]])) {
      expect_false(form$affine, label = label)
      expect_match(form$reason, case[[3]], label = label)
      next
    }
    expect_true(form$affine, label = label)
    # The form recomputes R's value: coefficients times the node, plus rest.
    value <- tessel:::unclass_node(get(name))
    n <- length(node)
    linear <- numeric(n)
    parts <- tapply(form$coef * value[form$element], form$output, sum)
    linear[as.integer(names(parts))] <- parts
    rest_env <- new.env()
    for (var in ls()) {
      v <- get(var)
      assign(var, if (inherits(v, "mcmc.object")) tessel:::unclass_node(v) else v,
             envir = rest_env)
    }
    rest <- if (is.null(form$rest)) 0 else eval(form$rest, rest_env)
    expect_false(name %in% all.vars(form$rest), label = label)
    expected <- as.vector(eval(formula[[2]], rest_env))
    expect_equal(linear + rep_len(as.vector(rest), n), expected, label = label)
  }
  # The coefficient structure of the growth-curve term in beta.
  node <- deterministic_node(~ alpha[rat] + beta[rat] * x)
  form <- tessel:::expression_structure(node)$affine$beta
  expect_equal(form$output, 1:5)
  expect_equal(form$element, as.integer(rat))
  expect_equal(form$coef, x)
  expect_identical(form$rest, quote(alpha[rat]))
})
