# The update plan as a table the user can read, edit and pass back.

#' The update plan of a model
#'
#' Says which update the default sampler (`run_model(..., sampler =
#' "auto")`) gives each free node, without running the model. The nodes
#' are passed as to [run_model()], with the same checks, and `updaters` and
#' `fixed` are taken as it takes them.
#'
#' Each free node's update is chosen by an ordered table of rules, one per
#' update: the first rule that applies to the node in its place in the
#' model wins, and any rule that applies may be asked for by name. The
#' updates, in the order they are tried:
#' \describe{
#'   \item{`bernoulli`}{exact two-point draws (free Bernoulli nodes).}
#'   \item{`lattice`}{slice sampling on the whole numbers, element by
#'     element (free Poisson and negative binomial nodes).}
#'   \item{`categorical`}{exact K-point draws of categorical elements.}
#'   \item{`dirichlet_counts`}{exact draws of Dirichlet weights from the
#'     counts of their categorical children.}
#'   \item{`conjugate_wishart`}{exact draws from a Wishart conditional (a
#'     Wishart precision of multivariate normal children).}
#'   \item{`proposal`}{the node's own proposal, judged on its blanket
#'     (categorical, Dirichlet and Wishart nodes).}
#'   \item{`conjugate_normal`}{exact draws from a Gaussian conditional.}
#'   \item{`conjugate_mvnormal`}{exact draws of multivariate normal rows,
#'     one Cholesky factor per row (rows under a grouped predictor over
#'     data, or the mean of multivariate normal children).}
#'   \item{`conjugate_gamma`}{exact draws from a gamma conditional.}
#'   \item{`component`}{exact draws of component means or precisions read
#'     through an index node (`mu_k[z]`), from the observations each
#'     component holds.}
#'   \item{`conjugate_beta`}{exact draws from a beta conditional.}
#'   \item{`logistic_block`}{independence proposals from a t fitted at the
#'     joint conditional mode of every normal node behind one `plogis()` of
#'     an expression affine in them (`X %*% b + u[herd]`), with binomial or
#'     Bernoulli data: up to 48 elements, and 20 trials per random effect
#'     where no member's prior moves. Where one moves (a free precision of
#'     the effects), each
#'     sweep takes two elliptical slice steps about a Gaussian fit to the
#'     conditional instead; after `adapt` that fit comes from one
#'     second-order expansion of the data's log-likelihood about a mode,
#'     under the priors of the sweep, so it costs no pass over the data.
#'     Its `acceptance` is then the share of steps that kept the first
#'     point they tried.}
#'   \item{`logistic_mode`}{independence proposals from a t fitted at the
#'     conditional mode, as for `count_regression`: normal coefficients `b`
#'     whose one child is binomial or Bernoulli data through
#'     `logistic_node(X, b)` (no offset, or a fixed one) or `~ plogis(...)`
#'     of an expression affine in `b` alone over data. The `polya_gamma`
#'     update moves `b` in any sweep where the fit has no mode or the
#'     conditional is heavier than the fit 2.5 sds out (separated data, few
#'     events per coefficient), and for the rest of the run when the
#'     proposals' acceptance during `adapt` is below 0.65 (measured in
#'     `bench/logit.R`: below it the exact draws give more effective draws
#'     per second). Logits that read other moving nodes (random effects, a
#'     moving offset), priors that read other nodes (a free precision,
#'     which would need a new fit every sweep) and vectors whose elements
#'     are conditionally independent go to `logistic_block` or
#'     `polya_gamma`.}
#'   \item{`polya_gamma`}{exact draws given Polya-Gamma latent variables.}
#'   \item{`probit`}{exact draws given truncated-normal latent variables
#'     (normal coefficients inside `pnorm()` with binomial or Bernoulli
#'     data).}
#'   \item{`ordered_probit`}{exact draws given truncated-normal latent
#'     variables between the cutpoints (normal coefficients behind the
#'     `eta` of observed ordered probit data, as a linear predictor or an
#'     affine expression; whole-number weights).}
#'   \item{`count_regression`}{independence proposals from a t fitted at
#'     the conditional mode: normal coefficients `b` whose one child is
#'     observed Poisson data (`lambda`) or negative binomial data by mean and
#'     size (`mu`, with `size` data or a free node) through
#'     `log_linear_node(X, b)` (with or without an `offset`) or an expression
#'     `~ exp(...)` affine in `b` over data (`~ exp(X %*% b)`,
#'     `~ exp(b0 + b1 * x)`, `~ exp(X %*% b + u[g])`), for data of any size.
#'     The proposal is a multivariate t (20 degrees of freedom) at the mode
#'     of `b`'s conditional, with the curvature there as its precision,
#'     found by Newton's method and found again whenever what it is
#'     conditioned on (prior, offset, size, other terms of the expression)
#'     moves. Where the conditional is far heavier than the fit on one
#'     side (a category whose counts are all zero, under a vague prior), so
#'     that a t at the mode would stick, the node is moved as by
#'     `block_independence` instead. Every normal node such an `exp()`
#'     reads is moved in one block (up to 48 elements, and 20 rows per
#'     random effect where no member's prior moves); where one moves (a
#'     free precision of the effects) the block takes two elliptical slice
#'     steps a sweep about its Gaussian fit, as `logistic_block` does.
#'     Other vectors whose elements are conditionally independent (random
#'     effects) go to `elementwise`; other structures (two children, an `X`
#'     that is a node, a link that is not `exp()` of an affine expression,
#'     non-normal coefficients, counts that are not data) fall back to the
#'     updates below, as before.}
#'   \item{`elementwise`}{random walks or slice steps on conditionally
#'     independent elements.}
#'   \item{`block_independence`}{adaptive block walk, then independence
#'     proposals from the fitted posterior (normal coefficient vectors behind
#'     a log-linear predictor or an expression over Poisson or negative
#'     binomial children, with at least 10 counts per coefficient: with
#'     fewer, the fit to the adaptation's states is too rough to help).}
#'   \item{`slice`}{slice sampling, element by element (the default for
#'     single values).}
#'   \item{`block`}{adaptive block random walk (the default for other
#'     vectors, multivariate normal nodes included).}
#'   \item{`impute`}{the missing values of an observed node, drawn from
#'     its distribution given its parameters after every free node's
#'     update; the sweep adds one row for each observed node with missing
#'     values, which no rule gives a free node.}
#' }
#'
#' The plan is a data frame with one row per free node: `node`, `update`
#' and `why` (the update's description and, for each rule tried before
#' it, nearest first, why it did not apply). Edit its `update` column
#' (`plan$update[plan$node == "tau"] <- "slice"`) and pass it to
#' `run_model(..., plan = plan)`: every choice is checked again by its
#' rule, and one that does not apply is an error naming the node and why.
#'
#' @param ... the nodes of the model, as for [run_model()].
#' @param updaters a named list choosing the update of some free nodes, as
#'   for [run_model()].
#' @param fixed free nodes held at their current values, as for
#'   [run_model()].
#' @return An object of class `"tessel_plan"`, a data frame with columns
#'   `node`, `update` and `why`, printed as a table.
#' @seealso [run_model()]
#' @examples
#' m <- normal_node(0, mu = 0, tau = 1e-4)
#' tau <- gamma_node(1, alpha = 1, beta = 1)
#' y <- normal_node(c(4.1, 5.3, 6.0), mu = m, tau = tau, observed = TRUE)
#' plan <- sweep_plan(m, tau, y)
#' plan
#' plan$update[plan$node == "tau"] <- "slice"
#' fit <- run_model(m, tau, y, iterations = 500, burn = 100, adapt = 100,
#'                  plan = plan)
#' fit$updaters
#' @export
sweep_plan <- function(..., updaters = NULL, fixed = NULL) {
  fn <- "sweep_plan"
  collected <- collect_nodes(as.list(substitute(list(...)))[-1], list(...), fn)
  nodes <- collected$nodes
  node_names <- collected$names
  check_links(nodes, node_names, fn)
  checked <- check_model(nodes, node_names, fixed, fn)
  deterministic <- vapply(nodes, is_deterministic, logical(1))
  graph <- model_graph(nodes)
  check_acyclic(graph, node_names, fn)
  check_missing_readers(nodes, node_names, graph, fn)
  nodes <- prepare_missing(nodes, node_names, checked, "auto", fn)$nodes
  det_order <- deterministic_order(nodes, which(deterministic), node_names, fn,
                                   graph)
  plan_table(plan_updates(nodes, node_names, det_order, updaters, fn, graph))
}

# The plan's items as the user sees them.
plan_table <- function(plan) {
  table <- data.frame(
    node = vapply(plan, `[[`, character(1), "name"),
    update = vapply(plan, `[[`, character(1), "kind"),
    why = vapply(plan, function(item) attr(item, "why", exact = TRUE),
                 character(1)),
    stringsAsFactors = FALSE)
  class(table) <- c("tessel_plan", "data.frame")
  table
}

# One row per node; the why is cut to the console's width (the whole of it
# is in plan$why).
#' @export
print.tessel_plan <- function(x, ...) {
  cat(sprintf("update plan of %d free node%s\n", nrow(x),
              if (nrow(x) == 1) "" else "s"))
  if (nrow(x) == 0) return(invisible(x))
  node <- format(c("node", x$node))
  update <- format(c("update", x$update))
  lead <- paste(node, update)
  room <- max(20L, getOption("width", 80L) - max(nchar(lead)) - 2L)
  why <- c("why", x$why)
  long <- nchar(why) > room
  why[long] <- paste0(substr(why[long], 1L, room - 3L), "...")
  cat(paste0(" ", lead, " ", why), sep = "\n")
  invisible(x)
}

# The updates a plan passed to run_model() asks for, as `updaters`: every
# row names a node and an update; each is then checked by its rule.
plan_updaters <- function(plan, updaters, sampler, fn) {
  if (is.null(plan)) return(updaters)
  if (!is.null(updaters)) {
    argument_error(sprintf(
      "%s: give 'plan' or 'updaters', not both (edit the plan instead).", fn))
  }
  if (sampler != "auto") {
    argument_error(sprintf(
      "%s: a 'plan' chooses updates of the \"auto\" sampler; the joint sampler moves every node together.",
      fn))
  }
  if (!is.data.frame(plan) || !is.character(plan$node) ||
      !is.character(plan$update) || anyNA(plan$node) || anyNA(plan$update)) {
    argument_error(sprintf(
      "%s: 'plan' must be a plan from sweep_plan(), with character columns 'node' and 'update'.",
      fn))
  }
  repeated <- unique(plan$node[duplicated(plan$node)])
  if (length(repeated) > 0) {
    argument_error(sprintf("%s: plan: node '%s' has more than one row.", fn,
                           repeated[1]))
  }
  chosen <- stats::setNames(as.list(plan$update), plan$node)
  attr(chosen, "complete") <- TRUE
  chosen
}
