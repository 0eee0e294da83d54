# A log-density term of the user's own.

#' A log-density term of the user's own
#'
#' `logdensity_node()` adds a term to the log-posterior: the sum of an
#' expression (`~ ...`, compiled like the expressions of
#' [deterministic_node()]) or of the value of an R function of other nodes.
#' It is the escape hatch for likelihoods and priors that no node kind
#' covers (a censored observation, a Jacobian, a penalty): any density can
#' be written as its logarithm in the nodes it reads.
#'
#' The term counts as data: pass the node to [run_model()] with the others,
#' and it is added to the log-density of every update of a node it reads.
#' Those nodes get the updates that apply to any density (slice steps,
#' block random walks), never an exact (conjugate) draw, which would ignore
#' the term. A term that is not finite (`NaN`, `-Inf` or `Inf`) makes the
#' move to that state a rejected one. The term is computed by a
#' deterministic node of its own, recorded as `<name>.term`; errors in the
#' R function name that node. Nothing checks that the term is a proper
#' log-density: an improper one gives an improper posterior.
#'
#' @param fun a one-sided formula (`~ expression`) or an R function of the
#'   nodes given in `...`, returning the term's values (summed).
#' @param ... the arguments of `fun` (nodes or data), named.
#' @return A node object (class `"mcmc.object"`), observed.
#' @seealso [deterministic_node()], [ordered_node()]
#' @examples
#' # a normal likelihood written by hand: the same posterior as
#' # normal_node(y, mu = m, tau = 1, observed = TRUE)
#' y <- c(0.3, 1.2, 0.8)
#' m <- normal_node(0, mu = 0, tau = 0.01)
#' lik <- logdensity_node(~ -0.5 * sum((y - m)^2))
#' logp(lik)
#' fit <- run_model(m, lik, iterations = 1000, burn = 200, adapt = 200)
#' fit$updaters
#'
#' # the same as an R function
#' lik2 <- logdensity_node(function(m) sum(dnorm(y, m, 1, log = TRUE)), m = m)
#' @export
logdensity_node <- function(fun, ...) {
  fn <- "logdensity_node"
  env <- parent.frame()
  if (missing(fun)) argument_error(sprintf("%s: 'fun' is missing.", fn))
  holder <- new.env(parent = env)
  # run_model() and sweep_plan() set the name the node is passed under
  assign(".name", "the log-density node", envir = holder)
  call <- match.call()
  call[[1]] <- quote(tessel::deterministic_node)
  if (is.function(fun)) {
    user <- fun
    call$fun <- function(...) {
      tryCatch(user(...), error = function(e) {
        stop(sprintf("in logdensity_node '%s', the R function failed: %s",
                     get(".name", envir = holder), conditionMessage(e)),
             call. = FALSE)
      })
    }
  }
  term <- eval(call, env)
  # its values may be non-finite during a run: the move is then rejected
  attr(term, "unchecked") <- TRUE
  assign(".term", term, envir = holder)
  new_node(0, NULL, "logdensity", holder,
           list(lp = quote(.term), observed = TRUE))
}

# The term node of a log-density node, or NULL for another node.
logdensity_term <- function(node) {
  if (!identical(node_kind(node), "logdensity")) return(NULL)
  env <- attr(node, "env", exact = TRUE)
  if (!is.environment(env)) return(NULL)
  get0(".term", envir = env, inherits = FALSE)
}

check_logdensity_shapes <- function(node, name, inputs, values, fn) {
  lp <- param_at(inputs, values, "lp")
  if (!is.numeric(lp$v) || length(lp$v) == 0) {
    argument_error(sprintf("%s: in node '%s', the term must be numbers.", fn,
                           name))
  }
}
