# Fixtures for the R interface tests.

# Skips while a node kind is still a stub in this build.
skip_unless_kind <- function(...) {
  probes <- list(
    gamma = function() gamma_node(1, alpha = 1, beta = 1),
    uniform = function() uniform_node(0.5, lower = 0, upper = 1),
    beta = function() beta_node(0.5, alpha = 1, beta = 1),
    binomial = function() binomial_node(1, n = 2, p = 0.5),
    bernoulli = function() bernoulli_node(1, p = 0.5),
    deterministic = function() deterministic_node(function(a) a, 1),
    linear = function() linear_node(matrix(1, 2, 2), c(1, 1)),
    logistic = function() logistic_node(matrix(1, 2, 2), c(1, 1)),
    grouped = function() linear_grouped_node(matrix(1, 2, 2), matrix(1, 1, 2), c(1, 1))
  )
  for (kind in c(...)) {
    node <- probes[[kind]]()
    res <- capture_native(.Call("runModel", structure(quote(model(node)),
                                env = environment()), 1L, 0L, 0L, 1L,
                                PACKAGE = "tessel"))
    if (grepl("not available in this build", res$message)) {
      skip(paste("the", kind, "kind is not built yet"))
    }
  }
}

# A normal mean with known precision and its exact posterior.
local_normal_mean <- function(env = parent.frame(), n = 20, tau = 0.25) {
  set.seed(11)
  data <- rnorm(n, 3, 1 / sqrt(tau))
  prior_tau <- 1e-2
  assign("y_data", data, envir = env)
  assign("m", eval(quote(normal_node(0, mu = 0, tau = 1e-2)), env), envir = env)
  assign("y", eval(bquote(normal_node(y_data, mu = m, tau = .(tau),
                                      observed = TRUE)), env), envir = env)
  post_tau <- prior_tau + n * tau
  list(mean = tau * sum(data) / post_tau, sd = sqrt(1 / post_tau))
}

# The message of the condition that expr raises, with its class.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}
