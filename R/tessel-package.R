#' tessel: Bayesian models sampled by Markov chain Monte Carlo in C++
#'
#' A model is a set of nodes. Stochastic nodes, free or observed, come in
#' fifteen kinds: [normal_node()], [uniform_node()], [gamma_node()],
#' [beta_node()], [binomial_node()] and [bernoulli_node()]
#' ([stochastic_nodes]); [poisson_node()], [negbin_node()],
#' [student_t_node()], [lognormal_node()] and [exponential_node()]
#' ([more_nodes]); [categorical_node()], [dirichlet_node()],
#' [mvnormal_node()] and [wishart_node()] ([multivariate_nodes]).
#' Ordered categorical data are [ordered_node()] ([ordered_nodes]), and
#' [logdensity_node()] adds a log-density term of the user's own.
#' Deterministic nodes link them: expressions computed natively
#' (`deterministic_node(~ alpha[rat] + beta[rat] * x)`), the predictors
#' [linear_node()], [logistic_node()], [log_linear_node()] and
#' [linear_grouped_node()], or any R function ([deterministic_node()]).
#' A node's parameters name other nodes.
#'
#' [run_model()] samples the posterior. By default it runs sweeps: each
#' free node in turn gets the update that suits its place in the model,
#' exact draws where the model allows them (conjugate normal, gamma and
#' beta updates, Polya-Gamma draws for logistic coefficients, two-point
#' draws for Bernoulli nodes), slice sampling for other scalars and
#' adaptive random walks for the rest; `fit$updaters` says which.
#' `sampler = "joint"` runs one adaptive random-walk Metropolis move of
#' every node together instead.
#'
#' `chains = 4` runs several chains, each on its own random stream, in the
#' session or on the workers of a future plan or a parallel cluster;
#' [summary()][tessel_run] then reports R-hat and bulk and tail effective
#' sample sizes. A run records only what is asked for (by default every
#' free node and every deterministic node but the predictors, whose traces
#' would hold one value per data row; `monitor =` chooses) and refuses a
#' run whose traces would not fit in memory. `log_lik = TRUE` keeps the
#' pointwise log-likelihood for `loo::loo()` and `loo::waic()`. The
#' results convert to coda ([as.mcmc()]), posterior and bayesplot. The
#' sampler works on the nodes' own memory: nothing is copied between R and
#' C++.
#'
#' Start with `vignette("getting-started", package = "tessel")`.
#' @keywords internal
"_PACKAGE"
