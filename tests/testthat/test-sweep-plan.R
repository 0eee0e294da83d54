# sweep_plan(): the plan without a run, printed, edited and passed back.

test_that("sweep_plan shows the plan, and an edited plan runs as edited", {
  local_normal_mean()
  tau <- gamma_node(1, alpha = 1, beta = 1)
  z <- normal_node(c(0, 0), mu = 0, tau = tau)
  plan <- sweep_plan(m, tau, z, y)
  expect_s3_class(plan, "tessel_plan")
  expect_identical(plan$node, c("m", "tau", "z"))
  expect_identical(plan$update, c("conjugate_normal", "conjugate_gamma",
                                  "conjugate_normal"))
  # the nearest miss first, down to the first rule tried
  expect_match(plan$why[2], "^exact draws from a gamma conditional; not conjugate_mvnormal: it is not a normal or multivariate normal node; not conjugate_normal: it is not a normal node; not proposal: ")
  expect_match(plan$why[2], "not bernoulli: it is not a Bernoulli node$")
  printed <- capture.output(print(plan))
  expect_identical(printed[1], "update plan of 3 free nodes")
  expect_match(printed[2], "^ node +update +why")
  expect_match(printed[4], "^ tau +conjugate_gamma +exact draws")

  # the same choices as a run makes
  set.seed(5)
  fit <- run_model(m, tau, z, y, iterations = 50, burn = 0, adapt = 0)
  expect_identical(fit$updaters$update, plan$update)

  plan$update[plan$node == "tau"] <- "slice"
  plan$update[plan$node == "z"] <- "block"
  set.seed(5)
  fit <- run_model(m, tau, z, y, iterations = 50, burn = 0, adapt = 100,
                   plan = plan)
  expect_identical(fit$updaters$update,
                   c("conjugate_normal", "slice", "block"))
  expect_identical(sweep_plan(m, tau, z, y, updaters = list(tau = "slice"))$update,
                   c("conjugate_normal", "slice", "conjugate_normal"))
})

test_that("a plan is checked again by its rules", {
  local_normal_mean()
  tau <- gamma_node(1, alpha = 1, beta = 1)
  plan <- sweep_plan(m, tau, y)
  edit <- function(node, update) {
    p <- plan
    p$update[p$node == node] <- update
    p
  }
  refusals <- list(
    list(edit("m", "conjugate_gamma"),
         "run_model: plan: node 'm' cannot be updated by \"conjugate_gamma\": it is not a gamma node."),
    list(edit("tau", "lattice"),
         "node 'tau' cannot be updated by \"lattice\": it is not a count node."),
    list(edit("tau", "walk"), "plan: the update of 'tau' must be one of"),
    list(plan[1, ], "plan: free node 'tau' has no row"),
    list(rbind(plan, plan[1, ]), "plan: node 'm' has more than one row"),
    list(list(node = 1), "'plan' must be a plan from sweep_plan()")
  )
  for (r in refusals) {
    expect_error(run_model(m, tau, y, iterations = 10, plan = r[[1]]),
                 r[[2]], fixed = TRUE, class = "tessel_argument_error")
  }
  expect_error(run_model(m, tau, y, plan = plan, updaters = list(m = "slice")),
               "give 'plan' or 'updaters', not both",
               class = "tessel_argument_error")
  expect_error(run_model(m, tau, y, plan = plan, sampler = "joint"),
               "a 'plan' chooses updates of the \"auto\" sampler",
               class = "tessel_argument_error")
})
