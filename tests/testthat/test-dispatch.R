# The node object protocol: class and "distributed" checks, the kind table.

dispatch_message <- function(x) {
  res <- capture_native(raw_logp(x))
  expect_null(res$value)
  res$message
}

test_that("class and distributed attributes are checked in order", {
  class_msg <- "ERROR: class attribute not defined or not equal to 'mcmc.object'."
  dist_msg <- "ERROR: 'distributed' attribute not defined. Is this an mcmc.object?"
  ok <- raw_node(0.5, "normal", mu = 0, tau = 1, observed = FALSE)
  cases <- list(
    list(edit = function(x) { class(x) <- NULL; x }, message = class_msg),
    list(edit = function(x) { class(x) <- c("other", "mcmc.object"); x }, message = class_msg),
    list(edit = function(x) { class(x) <- "mcmc.objects"; x }, message = class_msg),
    list(edit = function(x) { attr(x, "class") <- NULL; attr(x, "distributed") <- NULL; x },
         message = class_msg),
    list(edit = function(x) { attr(x, "distributed") <- NULL; x }, message = dist_msg),
    list(edit = function(x) { attr(x, "distributed") <- "Normal"; x },
         message = "unknown distribution:Normal"),
    list(edit = function(x) { attr(x, "distributed") <- 4; x },
         message = "ERROR: 'distributed' attribute must be a non-empty character vector."),
    list(edit = function(x) { attr(x, "distributed") <- character(0); x },
         message = "ERROR: 'distributed' attribute must be a non-empty character vector.")
  )
  for (case in cases) expect_equal(dispatch_message(case$edit(ok)), case$message)
})

test_that("a second class after mcmc.object is accepted", {
  x <- raw_node(0.5, "normal", mu = 0, tau = 1, observed = FALSE)
  class(x) <- c("mcmc.object", "my.node")
  expect_close(raw_logp(x), dnorm(0.5, log = TRUE), 2.5e-4)
})

test_that("a node object that was never mapped is refused", {
  x <- raw_node(0.5, "normal", mu = 0, tau = 1, observed = FALSE)
  res <- capture_native(.Call("dispatchUnmapped", x, PACKAGE = "tessel"))
  expect_equal(res$message,
               "ArmaContext not found (object should be mapped before call to createMCMC).")
})
