# The progress bar: shown when asked, invisible to the results.

test_that("the progress bar leaves the draws and the random stream unchanged", {
  runs <- lapply(c(FALSE, TRUE), function(progress) {
    local_normal_mean()
    set.seed(9)
    printed <- capture.output(
      fit <- run_model(m, y, iterations = 2000, burn = 200, adapt = 200,
                       progress = progress),
      type = "message")
    list(trace = fit$traces$m, after = runif(1), printed = printed)
  })
  expect_identical(runs[[1]]$trace, runs[[2]]$trace)
  expect_identical(runs[[1]]$after, runs[[2]]$after)
  expect_identical(runs[[1]]$printed, character(0))
  bar <- paste(runs[[2]]$printed, collapse = "\n")
  expect_match(bar, "0%   10   20", fixed = TRUE)
  expect_match(bar, "*|", fixed = TRUE)
})

test_that("with the bar on, a failing model still raises the library's message", {
  m <- normal_node(0, mu = 0, tau = 1)
  # a kind only the library judges
  odd <- normal_node(c(1, 2), mu = m, tau = 1, observed = TRUE)
  attr(odd, "distributed") <- "Normal"
  printed <- capture.output(
    err <- condition_of(run_model(m, odd, progress = TRUE)),
    type = "message")
  expect_s3_class(err, "tessel_library_error")
  expect_identical(conditionMessage(err), "unknown distribution:Normal")
  expect_identical(printed, character(0))
  # the model checks speak before the bar is drawn
  outside <- normal_node(c(1, 2), mu = m, tau = -1, observed = TRUE)
  printed <- capture.output(
    err <- condition_of(run_model(m, outside, progress = TRUE)),
    type = "message")
  expect_s3_class(err, "tessel_error")
  expect_match(conditionMessage(err), "node 'outside'", fixed = TRUE)
  expect_identical(printed, character(0))
})
