# The expression language's operations: the library's table and the R half
# agree op for op, and every op computes natively what R computes.

test_that("R and the library know the same operations, name for name and code for code", {
  raw <- .Call("expressionOps", PACKAGE = "tessel")
  expect_named(raw, c("name", "code", "class"))
  expect_setequal(raw$name, names(tessel:::expression_functions))
  expect_false(anyDuplicated(raw$code) > 0)
  expect_true(all(tessel:::expression_internal %in% raw$name))
  expect_setequal(unique(raw$class), names(tessel:::expression_classes))
  table <- tessel:::expression_op_table()
  expect_identical(table$code, stats::setNames(raw$code, raw$name))
  # A compiled program carries the library's codes.
  v <- normal_node(c(1, 2), mu = 0, tau = 1, observed = TRUE)
  program <- attr(deterministic_node(~ exp(v) + sqrt(v)), "expression")
  expect_identical(program$ops, unname(table$code[c("exp", "sqrt", "+")]))
  # What a formula can name is in the message listing what it can compute.
  callable <- setdiff(raw$name, tessel:::expression_internal)
  for (name in callable) {
    expect_true(grepl(name, tessel:::expression_supported, fixed = TRUE),
                label = name)
  }
})

test_that("an operation on one side only is refused", {
  raw <- .Call("expressionOps", PACKAGE = "tessel")
  doctor <- function(name, code, class) {
    list(name = name, code = code, class = class)
  }
  with_row <- function(name, code, class) {
    doctor(c(raw$name, name), c(raw$code, code), c(raw$class, class))
  }
  drop <- raw$name != "lgamma"
  cases <- list(
    list(with_row("digamma", 99L, "unary"), "only the library has digamma"),
    list(doctor(raw$name[drop], raw$code[drop], raw$class[drop]),
         "only R has lgamma"),
    list(doctor(raw$name, replace(raw$code, 2, raw$code[1]), raw$class),
         "names or codes repeat"),
    list(doctor(raw$name, raw$code, replace(raw$class, 1, "ternary")),
         "R cannot compile the class ternary")
  )
  for (case in cases) {
    expect_error(tessel:::check_expression_ops(case[[1]]), case[[2]],
                 fixed = TRUE)
  }
  expect_silent(tessel:::check_expression_ops(raw))
})

test_that("every operation of the table computes natively what R computes", {
  set.seed(11)
  make <- function(x) normal_node(x, mu = 0, tau = 1, observed = TRUE)
  a <- make(0.7)
  v <- make(c(-1.5, 0.25, 2, 3.5))
  w <- make(c(0.5, -2, 1.25, 4))
  p <- make(c(0.1, 0.35, 0.5, 0.95))
  b <- make(c(1.5, -0.5))
  M <- make(matrix(c(1, -2, 3.5, 0.5), 2, 2))
  g <- c(4L, 1L, 1L, 3L, 2L)
  rows <- c(2L, 1L, 2L)
  cases <- list(
    copy = ~ v, "+" = ~ v + w, "-" = ~ v - w, "*" = ~ v * w, "/" = ~ v / w,
    "^" = ~ p^w, neg = ~ -v, exp = ~ exp(v), log = ~ log(p),
    log1p = ~ log1p(p), expm1 = ~ expm1(v), sqrt = ~ sqrt(p), abs = ~ abs(v),
    plogis = ~ plogis(v), qlogis = ~ qlogis(p), pnorm = ~ pnorm(v),
    lgamma = ~ lgamma(p), pmin = ~ pmin(v, w), pmax = ~ pmax(v, w),
    index = ~ v[g], index2 = ~ M[rows, 2], "%*%" = ~ M %*% b,
    sum = ~ sum(v), mean = ~ mean(v), c = ~ c(v, a), cbind = ~ cbind(v, w)
  )
  codes <- tessel:::expression_op_table()$code
  expect_setequal(names(cases), names(codes))
  plain <- tessel:::unclass_node
  for (op in names(cases)) {
    formula <- cases[[op]]
    node <- deterministic_node(formula)
    expect_true(codes[[op]] %in% attr(node, "expression")$ops, label = op)
    # Fresh values after building: the library reads them at run time.
    v[] <- plain(v) * 1.1
    M[] <- plain(M) - 0.3
    env <- new.env()
    assign("e", node, envir = env)
    tessel:::compute_deterministic("e", env)
    values <- list(a = plain(a), v = plain(v), w = plain(w), p = plain(p),
                   b = plain(b), M = plain(M), g = g, rows = rows)
    expected <- eval(formula[[2]], values)
    expect_equal(plain(node), unname(expected), tolerance = 1e-13, label = op)
    expect_equal(dim(plain(node)), dim(expected), label = op)
  }
})
