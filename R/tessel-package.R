#' tessel: Bayesian models sampled by adaptive random-walk Metropolis
#'
#' A model is a set of nodes: stochastic nodes ([normal_node()],
#' [uniform_node()], [gamma_node()], [beta_node()], [binomial_node()],
#' [bernoulli_node()]), free or observed, and deterministic nodes that link
#' them ([deterministic_node()], [linear_node()], [logistic_node()],
#' [linear_grouped_node()]). A node's parameters name other nodes.
#' [run_model()] samples the model's posterior and returns its traces, with
#' [summary()][tessel_run], [plot()][tessel_run] and conversions to coda
#' and posterior. The sampler is written in C++ and works on the nodes'
#' own memory.
#'
#' Start with `vignette("getting-started", package = "tessel")`.
#' @keywords internal
"_PACKAGE"
