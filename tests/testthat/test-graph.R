# The graph the sweep plans from is the one the library binds, and a read of
# a node that no graph can see stops the run instead of biasing it.

# a ~ N(0, 1), b ~ N(0, sd 10), y_i ~ N(a + b, 1): a Gaussian linear model
# in (a, b) whose posterior is known exactly. `read_b(env)` gives the
# function of the R-function node d = a + b, which reads b without taking
# it as an argument.
hidden_read_model <- function(read_b, seed = 1) {
  env <- new.env()
  env$f <- read_b(env)
  local(envir = env, {
    set.seed(seed)
    a <- normal_node(0, mu = 0, tau = 1)
    b <- normal_node(0, mu = 0, tau = 0.01)
    d <- deterministic_node(f, a)
    y <- normal_node(rnorm(50, 5), mu = d, tau = 1, observed = TRUE)
  })
  env
}

hidden_read_posterior <- function(y) {
  precision <- diag(c(1, 0.01)) + length(y) * matrix(1, 2, 2)
  cov <- solve(precision)
  list(mean = drop(cov %*% c(sum(y), sum(y))), var = diag(cov))
}

# b read through a function of the user's that names it: found by walking
# the closures the node's function calls.
through_closure <- function(env) {
  env$g <- local(function() as.numeric(b), env)
  local(function(a) a + g(), env)
}

test_that("a node read through a called closure is found, under \"auto\" and \"joint\"", {
  for (sampler in c("auto", "joint")) {
    env <- hidden_read_model(through_closure)
    env$sampler <- sampler
    exact <- hidden_read_posterior(as.numeric(env$y))
    fit <- with(env, run_model(a, b, d, y, iterations = 20000, burn = 2000,
                               adapt = 2000, sampler = sampler,
                               progress = FALSE))
    expect_moments(fit$traces$a, exact$mean[1], exact$var[1],
                   label = paste(sampler, "a"))
    expect_moments(fit$traces$b, exact$mean[2], exact$var[2],
                   label = paste(sampler, "b"))
  }
  env <- hidden_read_model(through_closure)
  graph <- with(env, tessel:::model_graph(list(a, b, d, y)))
  expect_setequal(graph$parents[[3]]$index, 1:2)
  expect_equal(graph$children[[2]]$index, 3L)
})

test_that("a read only the first sweeps can see stops the run naming both nodes", {
  reads <- list(
    get = function(env) local(function(a) a + get("b"), env),
    eval = function(env) local(function(a) a + eval(as.name("b")), env),
    computed = function(env) local(function(a) a + get(paste0("", "b")), env))
  for (how in names(reads)) {
    env <- hidden_read_model(reads[[how]])
    expect_error(
      with(env, run_model(a, b, d, y, iterations = 1000, burn = 100,
                          adapt = 100, progress = FALSE)),
      "node 'd' changed when node 'b' moved.*Pass 'b' as an argument",
      class = "tessel_library_error", info = how)
  }
  # passed as the message says, b is followed
  env <- hidden_read_model(reads$get)
  exact <- hidden_read_posterior(as.numeric(env$y))
  local(envir = env, d <- deterministic_node(function(a, b) a + b, a, b))
  fit <- with(env, run_model(a, b, d, y, iterations = 20000, burn = 2000,
                             adapt = 2000, progress = FALSE))
  expect_moments(fit$traces$b, exact$mean[2], exact$var[2], label = "passed b")
  # the joint sampler recomputes every node at every move: it is exact
  env <- hidden_read_model(reads$get)
  exact <- hidden_read_posterior(as.numeric(env$y))
  fit <- with(env, run_model(a, b, d, y, iterations = 20000, burn = 2000,
                             adapt = 2000, sampler = "joint",
                             progress = FALSE))
  expect_moments(fit$traces$b, exact$mean[2], exact$var[2], label = "joint b")
})

test_that("the graph holds what each node's factory binds, in its role", {
  set.seed(1)
  m <- normal_node(0, mu = 0, tau = 1)
  t <- gamma_node(1, alpha = 1, beta = 1)
  b <- normal_node(c(0, 0), mu = 0, tau = 0.1)
  X <- cbind(1, rnorm(20))
  x <- rnorm(20)
  eta <- linear_node(X, b)
  e <- deterministic_node(~ m + b[1] * x)
  r <- deterministic_node(function(u, s) u * s, m, (t))
  r2 <- deterministic_node(function(u) u + 1, m * 2)
  holder <- list(t = t)
  h <- local({
    k <- function() holder$t
    function() k() + m
  })
  r3 <- deterministic_node(function(u) u + h(), b[1])
  nodes <- list(m = m, t = t, b = b, eta = eta, e = e, r = r, r2 = r2,
                r3 = r3,
                y = normal_node(rnorm(20), mu = eta, tau = t, observed = TRUE),
                w = normal_node(rnorm(20), mu = (e), tau = 2 * t,
                                observed = TRUE))
  graph <- tessel:::model_graph(nodes)
  at <- function(name) match(name, names(nodes))
  edges <- function(i) {
    p <- graph$parents[[i]]
    sort(paste(names(nodes)[p$index], p$role, p$plain))
  }
  expected <- list(
    m = character(), t = character(), b = character(),
    eta = "b b TRUE",
    # an expression reads its inputs by name, each under its own label
    e = c("b b TRUE", "m m TRUE"),
    r = c("m argument TRUE", "t argument TRUE"),
    r2 = "m argument FALSE",
    r3 = c("b argument FALSE", "m argument FALSE", "t argument FALSE"),
    y = c("eta mu TRUE", "t tau TRUE"),
    # 2 * t is a new value, which the library reads once: no edge
    w = "e mu TRUE")
  for (name in names(expected)) {
    expect_equal(edges(at(name)), sort(expected[[name]]), info = name)
  }
  # children mirror parents
  for (i in seq_along(nodes)) {
    for (j in graph$parents[[i]]$index) {
      expect_true(i %in% graph$children[[j]]$index, info = names(nodes)[i])
    }
  }
})

test_that("a model that reads in a cycle is refused under both samplers and by sweep_plan(), naming its nodes in order", {
  cycles <- list(
    # a node whose parameter names itself (m was a number when it was built)
    self = function() local({
      m <- 0
      m <- normal_node(0, mu = m, tau = 1)
      list(nodes = list(m = m), text = "node 'm' reads itself")
    }),
    # two stochastic nodes whose means are each other: no joint density
    stochastic = function() local({
      pp <- 0
      q <- 0
      pp <- normal_node(0, mu = q, tau = 1)
      q <- normal_node(0, mu = pp, tau = 1)
      list(nodes = list(pp = pp, q = q),
           text = "node 'pp' reads 'q', which reads 'pp'")
    }),
    three = function() local({
      b <- 0
      c <- 0
      a <- normal_node(0, mu = b, tau = 1)
      b <- normal_node(0, mu = c, tau = 1)
      c <- normal_node(0, mu = a, tau = 1)
      list(nodes = list(a = a, b = b, c = c),
           text = "node 'a' reads 'b', which reads 'c', which reads 'a'")
    }),
    # through an expression node, whose input a is bound when the run starts
    expression = function() local({
      a <- normal_node(0, mu = 0, tau = 1)
      d <- deterministic_node(~ a * 2)
      a <- normal_node(0, mu = d, tau = 1)
      y <- normal_node(1, mu = a, tau = 1, observed = TRUE)
      list(nodes = list(a = a, d = d, y = y),
           text = "node 'a' reads 'd', which reads 'a'")
    }),
    # an R function that reads its own node through a global
    function_self = function() local({
      a <- normal_node(0, mu = 0, tau = 1)
      d <- 0
      d <- deterministic_node(function(x) x + d, a)
      y <- normal_node(1, mu = d, tau = 1, observed = TRUE)
      list(nodes = list(a = a, d = d, y = y), text = "node 'd' reads itself")
    }),
    deterministic = function() local({
      first <- deterministic_node(function(a) a, second, .dim = 1)
      second <- deterministic_node(function(a) a, first)
      list(nodes = list(first = first, second = second),
           text = "node 'first' reads 'second', which reads 'first'")
    })
  )
  for (name in names(cycles)) {
    calls <- list(
      auto = function(n) run_model(n, iterations = 10, burn = 0, adapt = 0),
      joint = function(n) run_model(n, iterations = 10, burn = 0, adapt = 0,
                                    sampler = "joint"),
      plan = function(n) sweep_plan(n))
    for (how in names(calls)) {
      case <- cycles[[name]]()
      seed <- .Random.seed
      err <- condition_of(suppressWarnings(calls[[how]](case$nodes)))
      expect_s3_class(err, "tessel_argument_error")
      fn <- if (how == "plan") "sweep_plan" else "run_model"
      expect_match(conditionMessage(err),
                   paste0(fn, ": the model reads in a cycle: ", case$text,
                          ". A node cannot depend on itself"),
                   fixed = TRUE, info = paste(name, how))
      expect_identical(.Random.seed, seed, info = paste(name, how))
    }
  }
})

test_that("one cycle finder: the first cycle reached, or none in a DAG", {
  reads <- list(2L, 3L, c(4L, 2L), integer())
  expect_identical(tessel:::find_cycle(reads), c(2L, 3L))
  expect_identical(tessel:::find_cycle(reads, within = c(1L, 2L, 4L)),
                   integer())
  expect_identical(tessel:::find_cycle(list(1L)), 1L)
  # a long chain: no recursion to exhaust
  chain <- c(as.list(2:5000), list(integer()))
  expect_identical(tessel:::find_cycle(chain), integer())
  chain[[5000]] <- 1L
  expect_identical(tessel:::find_cycle(chain), 1:5000)
})

test_that("an expression indexed by a node reads that node, in the index's role", {
  mu <- normal_node(c(-1, 1), mu = 0, tau = 1)
  z <- categorical_node(c(1, 2, 2), p = c(0.5, 0.5))
  mz <- deterministic_node(~ mu[z] * 2)
  y <- normal_node(c(0, 1, 2), mu = mz, tau = 1, observed = TRUE)
  graph <- tessel:::model_graph(list(mu, z, mz, y))
  from <- graph$parents[[3]]
  expect_setequal(from$index, 1:2)
  expect_identical(from$role[from$index == 2], "z")
  expect_true(from$plain[from$index == 2])
  expect_equal(graph$children[[2]]$index, 3L)
  # so z's blanket holds y, through mz
  reach <- tessel:::node_blanket(graph, list(mu, z, mz, y), 2, 3L)
  expect_identical(reach$descendants, 3L)
  expect_setequal(reach$blanket, c(2, 4))
})
