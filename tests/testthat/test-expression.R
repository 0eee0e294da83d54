# Expression nodes: the formula compiled in R and evaluated natively,
# checked against R evaluating the same formula on the same values.

# Operands: observed nodes (they never move) of every shape, and data.
local_operands <- function(env = parent.frame()) {
  set.seed(5)
  make <- function(x) normal_node(x, mu = 0, tau = 1, observed = TRUE)
  env$a <- make(0.7)
  env$v <- make(c(-1.5, 0.25, 2, 3.5))
  env$w <- make(c(0.5, -2, 1.25, 4))
  env$p <- make(c(0.1, 0.35, 0.5, 0.95))
  env$b <- make(c(1.5, -0.5))
  env$M <- make(matrix(c(1, -2, 3.5, 0.5), 2, 2))
  env$N <- make(matrix(c(2, 4, -1, 0.25), 2, 2))
  env$s <- 2.5
  env$d <- c(1, 2, 3, 4)
  env$di <- 1:4
  env$D <- matrix(c(1, 0, 2, 1), 2, 2)
  env$X <- cbind(1, c(-1, 0, 1, 2))
  env$g <- c(4L, 1L, 1L, 3L, 2L)
  env$gr <- c(2, 1, 2)
  env$f <- factor(c("b", "a", "b"), levels = c("a", "b"))
}

# The node's value after the library computes it, through runModel.
native_value <- function(node) {
  env <- new.env()
  assign("e", node, envir = env)
  tessel:::compute_deterministic("e", env)
  tessel:::unclass_node(node)
}

# R's value of the formula over the nodes' current values.
r_value <- function(formula, env) {
  plain <- new.env(parent = env)
  for (name in ls(env)) {
    value <- get(name, envir = env)
    if (inherits(value, "mcmc.object")) {
      assign(name, tessel:::unclass_node(value), envir = plain)
    }
  }
  eval(formula[[2]], plain)
}

test_that("every operation and function agrees with R over scalars, vectors and matrices", {
  local_operands()
  formulas <- list(
    ~ a + v, ~ v - a, ~ v * w, ~ v / w, ~ v^2, ~ a^v, ~ p^w, ~ -v, ~ +v,
    ~ M + N, ~ M * a, ~ a - M, ~ M / v, ~ v * M, ~ 1 / a^2, ~ v - 2 * w,
    ~ exp(v), ~ log(p), ~ log1p(v[2:4]), ~ expm1(v), ~ sqrt(p), ~ abs(v),
    ~ plogis(v), ~ qlogis(p), ~ pnorm(v), ~ lgamma(v), ~ exp(M),
    ~ pmin(v, w), ~ pmax(v, 0), ~ pmin(M, a), ~ pmax(a, M), ~ pmin(v, w, 0.5),
    ~ pmax(M, v),
    ~ v[g], ~ M[g], ~ M[gr, 2], ~ M[1, gr], ~ M[, 1], ~ M[2, ], ~ M[2, 1], ~ v[f],
    ~ v[c(4, 1)], ~ exp(v)[g], ~ v[g][c(5, 1)], ~ w[di] * v[g[1:4]],
    ~ X %*% b, ~ D %*% M, ~ X %*% b + d, ~ M %*% b,
    ~ sum(v), ~ mean(M), ~ sum(v * w), ~ v - mean(v), ~ mean(v[g]),
    ~ c(a, v, s), ~ c(M), ~ cbind(v, d), ~ cbind(M, a), ~ cbind(a, s),
    ~ a * (d - 2), ~ v * di, ~ v + s, ~ a, ~ s * 2, ~ 3,
    ~ v[g] + w[g] * d[g], ~ w[g] * d[g] + v[g], ~ a - v * w
  )
  for (formula in formulas) {
    node <- deterministic_node(formula)
    # Fresh values after building: the library must read them at run time.
    v[] <- v * 1.1
    M[] <- M - 0.3
    expected <- r_value(formula, environment())
    actual <- native_value(node)
    label <- deparse(formula)
    expect_equal(actual, unname(expected), tolerance = 1e-13, label = label)
    expect_equal(dim(actual), dim(expected), label = label)
  }
})
