# Value views: which R values become scalars, columns and matrices, and that
# writes go straight into R's memory.

free_normal <- function(x) raw_node(x, "normal", mu = 0, tau = 1, observed = FALSE)

test_that("each R shape gets the view kind its trace shows", {
  cases <- list(
    list(value = 0.5, trace = function(t) is.null(dim(t)) && length(t) == 4),
    list(value = c(0.1, 0.2), trace = function(t) identical(dim(t), c(4L, 2L))),
    list(value = array(0.1, dim = 1), trace = function(t) identical(dim(t), c(4L, 1L))),
    list(value = matrix(0.1, 1, 1), trace = function(t) identical(dim(t), c(4L, 1L, 1L))),
    list(value = matrix(0.1, 2, 3), trace = function(t) identical(dim(t), c(4L, 2L, 3L)))
  )
  for (case in cases) {
    x <- free_normal(case$value + 0)
    out <- raw_run(x, iterations = 4L)
    expect_true(case$trace(out$x), info = paste(deparse(case$value), collapse = ""))
  }
})

test_that("integer and logical values get integer views, refused by normal", {
  for (value in list(1L, c(1L, 2L), TRUE, c(TRUE, FALSE), matrix(1L, 2, 2))) {
    x <- free_normal(value)
    res <- capture_native(raw_logp(x))
    expect_null(res$value)
    expect_equal(res$message,
                 "ERROR: normal must be a continuous variable type (double, vec, or mat).")
  }
})

test_that("values that cannot be viewed are refused with their messages", {
  cases <- list(
    list(value = array(0, c(2, 2, 2)),
         message = "ERROR: tensor conversion not supported yet."),
    list(value = "a", message = "ERROR: (getArma) conversion not supported TYPEOF: 16"),
    list(value = numeric(0),
         message = "ERROR: (getArma) a value of length 0 cannot be viewed.")
  )
  for (case in cases) {
    x <- free_normal(case$value)
    res <- capture_native(raw_logp(x))
    expect_null(res$value)
    expect_equal(res$message, case$message)
  }
})

test_that("a hyper-parameter that cannot be viewed is refused after forcing", {
  x <- raw_node(0.5, "normal", mu = quote(paste("a")), tau = 1, observed = FALSE)
  res <- capture_native(raw_logp(x))
  expect_null(res$value)
  expect_equal(res$message, "ERROR: (getArma) conversion not supported TYPEOF: 16")
})

test_that("the sampler writes into the node objects' own memory", {
  x <- free_normal(c(0.1, 0.2, 0.3) + 0)
  alias <- x          # R shares storage until one of them is modified
  fresh <- as.vector(x) + 0
  set.seed(3)
  out <- raw_run(x, iterations = 20L)
  # x was passed by name: its storage now holds the chain's last state, and
  # so does every R object sharing that storage ...
  expect_equal(as.vector(x), out$x[20, ])
  expect_equal(as.vector(alias), out$x[20, ])
  # ... while a value with storage of its own is untouched.
  expect_equal(fresh, c(0.1, 0.2, 0.3))
})
