# Running a model: collecting and ordering the nodes, then the native run.

#' Sample a model
#'
#' Samples the nodes given by Markov chain Monte Carlo and returns their
#' traces. With `sampler = "auto"` (the default) every iteration is a sweep
#' that updates each free node once, in the order given, by an update
#' chosen for its place in the model: exact draws where the structure
#' allows them (two-point draws for free Bernoulli nodes), slice sampling for
#' scalars (on the log scale for gamma nodes, the logit scale for beta and
#' bounded uniform nodes, so a precision crosses orders of magnitude in one
#' update), updates element by element for vector nodes whose elements are
#' conditionally independent (random effects, group rows) and an adaptive
#' block random walk, whose proposal covariance is learned, for other vector
#' nodes. Each update recomputes only the deterministic nodes that depend
#' on its node and evaluates only the log-densities that read it. Tuning
#' happens during the `adapt` sweeps and is then frozen, so burn-in and the
#' recorded sweeps follow one fixed kernel. Each update is chosen by an
#' ordered table of rules, the first that applies winning (see
#' [sweep_plan()], which shows the plan without running it). `fit$updaters`
#' says which update each node got; `updaters` or an edited `plan`
#' overrides the choice.
#'
#' `sampler = "joint"` runs the adaptive random-walk Metropolis sampler that
#' moves every node together: adaptation (`adapt` iterations of single-node
#' moves, when `adapt` is 200 or more, then `adapt` joint moves, tuning the
#' proposal scales), burn-in (`burn` joint moves) and sampling
#' (`iterations` joint moves, of which every `thin`-th is recorded). It is
#' fast per iteration but mixes slowly when parameters are many, correlated
#' or of different scales.
#'
#' Pass every node of the model: the free nodes to sample, the observed
#' nodes whose data enter the likelihood and the deterministic nodes that
#' link them. A node's name is its argument name or, for a plain variable,
#' the variable's name; a named list of nodes is taken as its elements.
#' A free node that a passed node reads must be passed too, or be listed in
#' `fixed` to be held at its current value on purpose; otherwise the run is
#' refused, naming it.
#'
#' Before the run the model is checked, and a mistake is reported in words
#' that name the node and say what to do: a name in a parameter that is no
#' node or variable, a parameter that is neither a single value nor of the
#' node's shape, `X` whose columns do not match `b` (or whose rows no longer
#' match its node), a grouped predictor with more groups than `b` has rows,
#' missing values in any parameter as it is evaluated for the run, an R
#' function whose result is not finite, and a starting log-density that is
#' not finite (which nodes, and why: a value outside the support, or a
#' parameter outside its domain). It warns when an observed node that reads
#' the model's nodes is left out (it is looked for where the passed nodes
#' were built), and when a free node that no node reads is as large as the
#' largest observed node (data built without `observed = TRUE`).
#'
#' The nodes are updated in place: after the run each holds the last state
#' of the chain, which is where the next run starts. Deterministic nodes are
#' computed from the nodes they read before the run starts and are updated
#' after the stochastic nodes at every move, each after the deterministic
#' nodes it reads, whatever the order of the arguments. Runs follow R's
#' random seed ([set.seed()]); the progress bar does not change the result.
#' The run can be interrupted (Esc or Ctrl-C): it stops after the current
#' iteration and returns the draws recorded so far, with a warning saying
#' how many it holds; the nodes keep the last state of the chain. A second
#' interrupt while it stops ends it at once, returning nothing.
#'
#' **After a failure.** A run that fails (an error, or an interrupt that
#' ends it with no draws kept) leaves every node holding the value it held
#' before the run, whatever the number of chains and the sampler: the free
#' and deterministic nodes are copied when the run starts and put back.
#' Only an interrupt that keeps draws leaves the nodes where the chain
#' reached (with several chains, the last state of the first chain kept).
#'
#' By default the traces of every free stochastic node and of the
#' deterministic nodes are recorded, except those of the predictor nodes
#' ([linear_node()], [logistic_node()], [linear_grouped_node()],
#' [log_linear_node()] and their forms with an offset) and of the
#' expressions and R functions that play their part (a computed node that
#' an observed node of several elements reads as a parameter, with one
#' value per element), which hold one value per data row and would make
#' the traces as large as the data times the draws; name them in
#' `monitor` to record them. Each recorded
#' node costs `iterations / thin` times its length in doubles per chain,
#' allocated before the run starts: a run whose traces (of all chains) this
#' session cannot allocate is refused with their size.
#'
#' Log-densities use the standard logarithm unless `fast_log = TRUE`.
#' Bernoulli and binomial nodes whose `p` is a [logistic_node()] are scored
#' from its linear predictor in a form that cannot overflow, so a
#' probability that rounds to 0 or 1 still scores by its exact logarithm
#' (a linear predictor above 36.7 gives p = 1 in double precision). A
#' starting state whose log-density is `-Inf` or `NaN` is refused with the
#' names of the nodes that make it so.
#'
#' **Several chains.** With `chains` above 1 each chain has its own
#' L'Ecuyer-CMRG random stream ([parallel::nextRNGStream()]), derived from
#' R's seed, which advances by one draw per run: `set.seed()` reproduces
#' the run, and the draws do not depend on where the chains run. Chains run
#' one after the other in this session unless a parallel plan of the future
#' package is set (`future::plan(multisession)`, `plan(multicore)`,
#' `plan(cluster, workers = ...)`, future.batchtools' plans) or a cluster of
#' the parallel package is given as `cluster`. Every chain starts from
#' `inits` where given, else from the nodes' values jittered from its own
#' stream, on the node's own scale and inside its support: normal, Student t
#' and multivariate normal nodes by a shift of up to half the prior's scale
#' (`1 / sqrt(tau)`, correlated through `tau` for a multivariate normal),
#' truncated ones kept inside their bounds; gamma, exponential and lognormal
#' nodes by a factor whose log is up to half the prior's sd of the log; beta
#' and uniform nodes on the logit of their position between the bounds;
#' count nodes by a small whole step (a binomial's at most `n`); Bernoulli
#' and categorical elements each redrawn from their probabilities with
#' probability one half; Dirichlet points on the log scale of their
#' components, renormalised; Wishart matrices scaled on both sides by a
#' random positive definite matrix near the identity. No move is larger
#' than the old fixed one (half the value's size, at least 0.5, or 0.5 on
#' the log and logit scales), so a vague prior does not throw a chain far
#' out. A
#' jittered start under which some node has a log-density of `-Inf` (say a
#' bound moved past an observation) is pulled back towards the nodes'
#' values by halves, down to the values themselves. After
#' the run the nodes hold chain 1's last state, and the result keeps every
#' chain's last state in `last`, so `run_model(..., inits = fit)` continues
#' every chain where it ended. It also keeps each chain's tuned kernel in
#' `tuning` (the joint sampler's proposal scale of every free node; for
#' `"auto"`, each update's slice widths, block proposal factor and
#' scale, or element scales, and nothing for exact draws), and the
#' continuation starts chain k with chain k's kernel: `adapt` then
#' defaults to 0, so it samples with exactly that kernel, and an `adapt`
#' given adapts it further. A tuned state that does not fit the model
#' now (another update chosen for a node, a node added or no longer
#' sampled) is an error naming the node; a result of the other sampler
#' carries no kernel over, and the continuation adapts afresh (`adapt`
#' keeps its default). With one chain (the
#' default, or option `tessel.chains`) the run is the plain single run: R's
#' own stream, from the nodes' values.
#'
#' On other machines or processes the model travels by serialisation: the
#' nodes, the environments they were built in and the variables of the
#' workspace that their expressions and R functions read. What cannot be
#' serialised cannot travel: external pointers (objects of compiled code,
#' such as Rcpp modules), open connections and database handles, and
#' functions of packages that are not installed on the workers.
#'
#' With several chains, the first chain to fail ends the run at once: the
#' chains still running are stopped (as on an interrupt) and the error, of
#' class `"tessel_chain_error"` (also a `"tessel_error"`, and of the
#' original error's classes), says which chain failed in its message
#' (`"chain 3 of 4: "` and the original message), in `$chain` and in
#' `$parent` (the original condition). Its `$partial` is a result of the
#' chains that had finished, as `run_model()` returns it, with their
#' numbers in `settings$kept_chains` (`NULL` when none had finished):
#' `tryCatch(run_model(...), tessel_chain_error = function(e) e$partial)`.
#' Chains run in this session stop with the failing one, as no further
#' chain starts; those on future's workers are stopped as on an interrupt
#' (forked workers and the plan's own socket workers on this machine are
#' ended, and the plan's workers are started again; those of a cluster the
#' user made and gave to the plan are interrupted and kept), so the next
#' run on the plan works. Chains on a `cluster` on this machine are
#' interrupted and the nodes kept, idle and usable. Chains on another
#' machine cannot be stopped from here: they are waited for (saying so)
#' before the error is raised, and likewise on an interrupt. Every call sent to a cluster is tagged with its run, so
#' an answer left by an earlier run cut short is never taken for a chain. An
#' interrupt of chains run in this session ends the running chain
#' with its draws so far and starts no other; one while chains run on
#' future's workers or a `cluster` stops the unfinished ones where the
#' backend allows it (forked and local socket workers, a cluster's nodes on
#' this machine) and keeps the finished ones. The
#' result then keeps the chains and the common number of draws that hold
#' the most draws (chains compared draw by draw need as many), cutting
#' longer chains to their first draws, and warns saying which; the nodes
#' hold the last state of the first chain kept. With no chain to keep the
#' interrupt ends the run and the nodes get back their values.
#'
#' **Pointwise log-likelihood.** With `log_lik = TRUE` the result holds in
#' `log_lik` the log-density of every observed stochastic node at every
#' recorded draw (an array of draws x chains x columns), so that
#' [loo::loo()] and [loo::waic()] work for observed data of every kind (see
#' [tessel_run]): one column per element, and for the multivariate kinds
#' one per row (a row of a multivariate normal or Dirichlet matrix; a
#' vector, or a whole Wishart matrix, is one column); truncated data are
#' scored by their density normalised over the bounds. It is computed after
#' the run by the library's own log-densities, under the standard logarithm
#' (also with `fast_log = TRUE`): at each draw the free nodes take their
#' recorded values, the deterministic nodes are recomputed from them, and
#' every observed node is scored. It takes draws x columns numbers per
#' chain: thin long runs on large data. The free nodes are recorded for it
#' even when `monitor` leaves them out; their traces are then not kept in
#' the result.
#'
#' A run never writes storage that another object reads. It works on
#' fresh copies of the free and deterministic nodes, and binds to them the
#' variables passed to it (`b`, a list's element `fit$b`, an environment's
#' `e$b`, the elements of a list passed whole) and those through which the
#' nodes read one another, so these hold the last state afterwards. Other names and objects that held a node (`b2 <- b`, a copy
#' by `unclass()` or `structure()`, an element of another list, an
#' attribute, a closure) keep the values they had before the run.
#'
#' @param ... the nodes of the model, as variables (`b`, `y`), named
#'   arguments (`slope = b`) or named lists of nodes.
#' @param iterations number of sampling iterations, a multiple of `thin`.
#' @param burn number of burn-in iterations, discarded.
#' @param adapt number of adaptation iterations: 0 for none, else at least
#'   100.
#' @param thin keep every `thin`-th sampling iteration.
#' @param progress show a text progress bar on the console (for several
#'   chains, a line per chain).
#' @param sampler `"auto"` for sweeps of per-node updates, `"joint"` for
#'   the joint random walk.
#' @param fast_log use the table logarithm instead of the standard one in
#'   every log-density. It is faster, but its absolute error is up to 5e-4
#'   and piecewise constant, so a log-likelihood summed over many elements
#'   becomes a staircase in the parameters: safe only for small data, where
#'   the summed error stays far below the posterior's curvature; never for
#'   large data (thousands of observations), where posteriors come out far
#'   too narrow and chains stick.
#' @param updaters for `sampler = "auto"`, a named list choosing the update
#'   of some free nodes, for example `list(tau = "slice", b = "block")`:
#'   `"bernoulli"` (exact two-point draws), `"lattice"` (slice sampling on
#'   the whole numbers, element by element), `"categorical"` (exact K-point
#'   draws of categorical elements), `"dirichlet_counts"` (exact Dirichlet
#'   draws from the counts of categorical children), `"conjugate_wishart"`
#'   (exact draws from a Wishart conditional), `"proposal"` (the node's own
#'   proposal, judged on its blanket), `"conjugate_normal"` (exact draws
#'   from a Gaussian conditional), `"conjugate_mvnormal"` (exact draws of
#'   multivariate normal rows), `"conjugate_gamma"` (exact draws from a
#'   gamma conditional), `"component"` (exact draws of component means or
#'   precisions read through an index node), `"conjugate_beta"` (exact draws from a beta
#'   conditional), `"logistic_block"` (independence proposals from a t
#'   fitted at the joint conditional mode of the normal nodes behind one
#'   `plogis()`, or elliptical slice steps about it where their priors
#'   move), `"logistic_mode"` (independence proposals from a t fitted
#'   at the conditional mode of logistic coefficients, Polya-Gamma draws
#'   where that does not suit), `"polya_gamma"` (exact draws given Polya-Gamma latent
#'   variables), `"probit"` (exact draws given truncated-normal latent
#'   variables), `"ordered_probit"` (exact draws given truncated-normal
#'   latents between the cutpoints of ordered probit data),
#'   `"count_regression"` (independence proposals from a t
#'   fitted at the conditional mode), `"elementwise"` (random walks or slice steps on
#'   conditionally independent elements), `"block_independence"` (adaptive
#'   block walk, then independence proposals from the fitted posterior),
#'   `"slice"` (slice sampling, element by element) or `"block"` (adaptive
#'   block random walk). A choice that does not apply to the node is an
#'   error saying why; [sweep_plan()] shows every node's update before a
#'   run. The sweep adds an `"impute"` update of its own for each observed
#'   node with missing values, drawing them after every free node's update
#'   (see Missing values in [stochastic_nodes]).
#' @param plan for `sampler = "auto"`, a plan from [sweep_plan()], perhaps
#'   edited: one row per free node naming its update. Each choice is
#'   checked again; one that does not apply is an error naming the node.
#'   Give `plan` or `updaters`, not both.
#' @param fixed free nodes that the model reads but that are held at their
#'   current values rather than sampled: a list of nodes (`list(tau)`), or
#'   their names (`"tau"`).
#' @param chains the number of chains.
#' @param inits starting values: a function of the chain number returning
#'   a named list of values of free nodes, a list of such lists (one per
#'   chain), or the result of an earlier run of the same model, whose
#'   chains are continued (then `chains` defaults to its number of
#'   chains, `adapt` to 0 and each chain keeps its tuned kernel). Nodes
#'   not named start from their values, jittered when there
#'   are several chains.
#' @param log_lik keep the pointwise log-likelihood of the observed nodes.
#' @param cluster a cluster of the parallel package
#'   ([parallel::makeCluster()]) to run the chains on, instead of the future
#'   plan.
#' @param monitor names of the nodes to record (as in `c("b", "tau")`);
#'   `NULL` for the default described in Details. Nodes not named still
#'   move, but have no trace. An observed node with missing values may be
#'   named: its trace holds the imputed values only, a draws x missing
#'   elements matrix whose columns are labelled by position (`y[5]`); by
#'   default they are not recorded.
#' @return An object of class `"tessel_run"`: a list with `traces` (one
#'   element per sampled node, in the order given: a vector of draws for a
#'   scalar node, a draws x elements matrix for a vector node and for the
#'   predictor nodes, a draws x rows x columns array for a matrix node),
#'   `acceptance` (the acceptance ratio of the joint moves, one per
#'   chain), `settings` (the counts of the run, the number of draws per
#'   chain, the number of chains and the seconds taken), `nodes` (a data
#'   frame describing every node passed), `inits` (for each chain, the
#'   values its free nodes started from), `last` (for each chain, the
#'   values of the free and deterministic nodes where it ended), `tuning`
#'   (for each chain, its sampler's tuned state, to continue from) and
#'   `log_lik`. `settings$interrupted` says whether the run was
#'   interrupted, and then `settings$kept_chains` which chains the result
#'   keeps. Observed nodes, and nodes not recorded (see `monitor`), have no
#'   trace. See [tessel_run] for its methods.
#' @seealso [stochastic_nodes], [deterministic_node()], [linear_node()],
#'   [tessel_run]
#' @examples
#' # a normal mean, with the data's precision known
#' set.seed(1)
#' y_data <- rnorm(20, mean = 5, sd = 2)
#' m <- normal_node(0, mu = 0, tau = 1e-4)
#' y <- normal_node(y_data, mu = m, tau = 1 / 4, observed = TRUE)
#' fit <- run_model(m, y, iterations = 2000, burn = 500, adapt = 500)
#' fit
#' c(mean(y_data), mean(fit$traces$m))
#'
#' # carry on: the nodes hold the last state
#' more <- run_model(m, y, iterations = 1000, burn = 0, adapt = 0)
#' # carry on with the tuned kernel too, without adapting again
#' more <- run_model(m, y, iterations = 1000, burn = 0, inits = fit)
#' # four chains, with their convergence diagnostics
#' fit4 <- run_model(m, y, iterations = 1000, burn = 200, adapt = 200,
#'                   chains = 4)
#' summary(fit4)
#' \dontrun{
#' # the same four chains on four local worker processes
#' future::plan(future::multisession, workers = 4)
#' fit4 <- run_model(m, y, iterations = 1000, burn = 200, adapt = 200,
#'                   chains = 4)
#' future::plan(future::sequential)
#' }
#' @export
run_model <- function(..., iterations = 5000, burn = 1000, adapt = 1000,
                      thin = 1, progress = interactive(),
                      sampler = c("auto", "joint"), fast_log = FALSE,
                      updaters = NULL, fixed = NULL,
                      chains = getOption("tessel.chains", 1L), inits = NULL,
                      log_lik = FALSE, cluster = NULL, monitor = NULL,
                      plan = NULL) {
  fn <- "run_model"
  adapt_given <- !missing(adapt)
  sampler <- choose_sampler(sampler, fn)
  options <- list(fast_log = check_flag(fast_log, fn, "fast_log"))
  collected <- collect_nodes(as.list(substitute(list(...)))[-1], list(...), fn)
  nodes <- collected$nodes
  node_names <- collected$names
  iterations <- count_arg(iterations, "iterations", 1, fn)
  burn <- count_arg(burn, "burn", 0, fn)
  adapt <- count_arg(adapt, "adapt", 0, fn)
  thin <- count_arg(thin, "thin", 1, fn)
  if (adapt > 0 && adapt < 100) {
    argument_error(sprintf("%s: 'adapt' must be 0 (no adaptation) or at least 100.",
                           fn))
  }
  if (iterations %% thin != 0) {
    argument_error(sprintf("%s: 'iterations' (%d) must be a multiple of 'thin' (%d).",
                           fn, iterations, thin))
  }
  progress <- check_flag(progress, fn, "progress")
  check_links(nodes, node_names, fn)
  nodes <- own_storage(nodes, as.list(substitute(list(...)))[-1],
                       parent.frame())
  checked <- check_model(nodes, node_names, fixed, fn)
  updaters <- plan_updaters(plan, updaters, sampler, fn)
  if (sampler == "joint" && !is.null(updaters)) {
    argument_error(sprintf("%s: 'updaters' choose updates of the \"auto\" sampler; the joint sampler moves every node together.",
                           fn))
  }

  if (inherits(inits, "tessel_run") && missing(chains)) {
    chains <- length(inits$last)
  }
  # Continuing with the tuned kernels needs no new adaptation.
  if (!adapt_given && !is.null(carried_tuning(inits, sampler))) adapt <- 0L
  chains <- count_arg(chains, "chains", 1, fn)
  log_lik <- check_flag(log_lik, fn, "log_lik")
  recorded <- monitor_names(monitor, nodes, node_names, fn)
  # The pointwise log-likelihood replays the free nodes' draws: those are
  # recorded for it, and left out of the result unless monitored.
  run_recorded <- recorded
  if (log_lik) {
    needed <- log_lik_parents(nodes, node_names)
    run_recorded <- node_names[node_names %in% union(recorded, needed)]
  }
  # The result binds every chain's draws into one trace per node.
  check_trace_size(nodes[match(run_recorded, node_names)], run_recorded,
                   (iterations %/% thin) * chains, fn)

  # Stochastic nodes first, in the order given, so the random stream is the
  # user's; then each deterministic node after those it reads, so that at
  # every move it sees the values just proposed.
  deterministic <- vapply(nodes, is_deterministic, logical(1))
  # One build of the model gives the graph that the cycle check, the order
  # and the plan read. Where only the check needs it, the build leaves R's
  # random stream as it was (building evaluates the parameters).
  graph <- if (sampler == "auto" || any(deterministic)) {
    model_graph(nodes)
  } else {
    keep_seed(model_graph(nodes))
  }
  check_acyclic(graph, node_names, fn)
  # (the graph of the user's nodes: a node that reads data with missing
  # values reads them, not the run's copy)
  check_missing_readers(nodes, node_names, graph, fn)
  prepared <- prepare_missing(nodes, node_names, checked, sampler, fn)
  nodes <- prepared$nodes
  checked <- prepared$checked
  det_order <- deterministic_order(nodes, which(deterministic), node_names, fn,
                                   graph)
  plan <- if (sampler == "auto") {
    plan_updates(nodes, node_names, det_order, updaters, fn, graph, recorded)
  }
  run_order <- c(which(!deterministic), det_order)
  # the plan as every chain's call reads it, made once for all of them
  model <- list(nodes = nodes, names = node_names, det_order = det_order,
                run_order = run_order, sampler = sampler, options = options,
                updates = if (sampler == "auto") plan_for_call(plan, run_order),
                checked = checked, recorded = run_recorded)
  counts <- list(iterations = iterations, burn = burn, adapt = adapt,
                 thin = thin)
  started <- proc.time()[["elapsed"]]
  # The result of the chains given; also that of the chains a failure of
  # another left finished, kept in its error.
  make_fit <- function(outs) {
    interrupted <- isTRUE(attr(outs, "interrupted", exact = TRUE))
    settings <- c(counts, list(draws = iterations %/% thin,
                               seconds = proc.time()[["elapsed"]] - started,
                               chains = length(outs), sampler = sampler,
                               interrupted = interrupted))
    kept <- attr(outs, "kept_chains", exact = TRUE)
    if (interrupted) settings$draws <- attr(outs, "draws", exact = TRUE)
    if (!is.null(kept)) settings$kept_chains <- kept
    fit <- new_tessel_run(outs, nodes, node_names, settings, recorded)
    if (sampler == "auto") {
      fit$updaters <- updater_table(plan, attr(outs[[1]]$raw,
                                               "update.acceptance",
                                               exact = TRUE))
    }
    fit
  }
  outs <- run_chains(model, counts, chains, inits, progress, log_lik, cluster,
                     fn, finish = make_fit)
  fit <- make_fit(outs)
  warn_stuck(fit)
  fit
}

# The run writes its free and deterministic nodes in place, and other R
# objects may read a vector's storage: unclass(), structure() and
# `attributes<-` of 64 or more elements give wrappers over it, wherever
# they are kept. So the run works on fresh copies of those nodes. The
# variables through which the nodes read one another (parameters, an R
# function's arguments and globals) and those passed to run_model() (also
# as holder$b, holder[["b"]] or inside list(...)), or the elements of a list
# passed so, are bound to the copies, which hold the
# last state afterwards; other holders keep the values of before. A node
# read through a binding that cannot be changed (locked, or active) is run
# in its own storage, as otherwise the model would read a stale copy.
own_storage <- function(nodes, exprs, caller) {
  written <- which(!vapply(nodes, is_observed, logical(1)))
  if (length(written) == 0) return(nodes)
  originals <- nodes[written]
  original_of <- function(value) {
    if (!is_node(value)) return(0L)
    for (j in seq_along(originals)) {
      if (same_object(value, originals[[j]])) return(j)
    }
    0L
  }
  # Every binding of an original reached from what the model reads.
  sites <- list()
  keep <- logical(length(originals))
  visit <- function(var, env) {
    where <- binding_env(var, env)
    if (is.null(where)) return()
    active <- bindingIsActive(var, where)
    value <- tryCatch(get(var, envir = where, inherits = FALSE),
                      error = function(e) NULL)
    if (is.list(value) && !is.object(value) && !active) {
      hits <- vapply(value, original_of, integer(1))
      if (any(hits > 0)) {
        sites[[length(sites) + 1]] <<- list(var, where, hits)
      }
      return()
    }
    j <- original_of(value)
    if (j == 0) return()
    if (active || bindingIsLocked(var, where)) {
      keep[j] <<- TRUE
    } else {
      sites[[length(sites) + 1]] <<- list(var, where, j)
    }
  }
  visit_passed <- function(expr) {
    if (is.symbol(expr)) {
      visit(as.character(expr), caller)
    } else if (is.call(expr) && identical(expr[[1]], as.name("list"))) {
      for (arg in as.list(expr)[-1]) visit_passed(arg)
    } else if (is.call(expr) && length(expr) == 3 && is.symbol(expr[[2]]) &&
               (identical(expr[[1]], as.name("$")) ||
                  identical(expr[[1]], as.name("[[")))) {
      # holder$b or holder[["b"]]: a list's elements, or an environment's
      # binding
      key <- expr[[3]]
      key <- if (is.symbol(key)) as.character(key) else key
      holder <- tryCatch(get(as.character(expr[[2]]), envir = caller),
                         error = function(e) NULL)
      if (is.environment(holder) && is.character(key) && length(key) == 1 &&
          exists(key, envir = holder, inherits = FALSE)) {
        visit(key, holder)
      } else if (is.list(holder)) {
        visit(as.character(expr[[2]]), caller)
      }
    }
  }
  for (expr in exprs) visit_passed(expr)
  for (node in nodes) {
    env <- attr(node, "env", exact = TRUE)
    if (is.environment(env)) {
      links <- node_links(node)
      for (expr in c(links$params, links$arguments)) {
        for (var in all.vars(expr)) visit(var, env)
      }
    }
    fun <- attr(node, "update.method", exact = TRUE)
    if (is.function(fun) && is.environment(environment(fun))) {
      for (var in function_globals(fun)) visit(var, environment(fun))
    }
  }
  copies <- originals
  copies[!keep] <- lapply(originals[!keep], fresh_storage)
  for (site in sites) {
    hits <- site[[3]]
    value <- get(site[[1]], envir = site[[2]], inherits = FALSE)
    if (is.list(value) && !is_node(value)) {
      for (k in which(hits > 0)) value[[k]] <- copies[[hits[k]]]
    } else {
      value <- copies[[hits]]
    }
    assign(site[[1]], value, envir = site[[2]])
  }
  nodes[written] <- copies
  nodes
}

# One chain: what a run does with the nodes as they are now, on R's
# current random stream.
run_chain <- function(model, iterations, burn, adapt, thin, progress) {
  nodes <- model$nodes
  node_names <- model$names
  env <- new.env(parent = emptyenv())
  for (i in seq_along(nodes)) assign(node_names[i], nodes[[i]], envir = env)
  det_order <- model$det_order
  checked <- model$checked
  if (length(det_order) > 0) {
    # compute_checked() evaluates the computation inside its handler.
    if (is.null(checked)) {
      compute_deterministic(node_names[det_order], env)
    } else {
      compute_checked(checked, compute_deterministic(node_names[det_order], env))
    }
  }
  if (!is.null(checked)) {
    check_start(checked, logp = !isTRUE(model$start_finite),
                shapes = !isTRUE(model$later_chain))
  }
  run_order <- model$run_order
  options <- model$options
  native <- native_joint
  if (identical(model$sampler, "auto")) {
    options$updates <- model$updates
    native <- native_sweep
  }
  # A chain continued from an earlier run starts with the kernel it had.
  options$tuning <- model$tuning
  call <- model_call(node_names[run_order], env, progress)
  if (!is.null(model$recorded)) attr(call, "monitor") <- model$recorded
  attr(call, "partial") <- TRUE
  # With a progress bar on the console the run's own output cannot be
  # captured, so the model is built once beforehand to report its failures.
  if (progress) {
    native(model_call(node_names[run_order], env, FALSE), 0L, 0L, 0L, 1L,
           options)
  }
  started <- proc.time()[["elapsed"]]
  .Call("failedNode", PACKAGE = "tessel")  # forget an earlier run's
  raw <- tryCatch(
    stop_on_interrupt(native(call, iterations, burn, adapt, thin, options,
                             capture = !progress)),
    error = function(e) {
      # R's message names no node: the one whose function failed is kept
      e$node <- .Call("failedNode", PACKAGE = "tessel")
      stop(e)
    })
  interrupted <- isTRUE(attr(raw, "interrupted", exact = TRUE))
  list(raw = raw, seconds = proc.time()[["elapsed"]] - started,
       interrupted = interrupted,
       draws = if (interrupted) kept_draws(raw) else iterations %/% thin,
       tuning = attr(raw, "tuning", exact = TRUE))
}

choose_sampler <- function(sampler, fn) {
  if (!is.character(sampler) || length(sampler) < 1 ||
      !(sampler[1] %in% c("auto", "joint"))) {
    argument_error(sprintf("%s: 'sampler' must be \"auto\" or \"joint\".", fn))
  }
  sampler[1]
}


model_call <- function(names, env, progress = FALSE) {
  call <- as.call(c(list(as.name("model")), lapply(names, as.name)))
  attr(call, "env") <- env
  if (progress) attr(call, "progress") <- TRUE
  call
}

# A deterministic node starts from whatever its storage holds (zeros for a
# new predictor node, which can make observed data impossible). One joint
# move over the deterministic nodes alone, in dependency order, computes
# them all in place; it is always accepted, as there is no likelihood. Its
# one uniform draw is taken back by restoring R's seed.
compute_deterministic <- function(names, env) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (!is.null(seed)) {
    on.exit(assign(".Random.seed", seed, envir = globalenv()), add = TRUE)
  }
  native_run(model_call(names, env), 0L, 1L, 0L, 1L)
  invisible()
}

collect_nodes <- function(exprs, values, fn) {
  arg_names <- names(exprs)
  if (is.null(arg_names)) arg_names <- rep("", length(exprs))
  nodes <- list()
  node_names <- character()
  for (i in seq_along(values)) {
    value <- values[[i]]
    if (is_node(value)) {
      name <- arg_names[i]
      if (!nzchar(name)) {
        if (!is.symbol(exprs[[i]])) {
          argument_error(sprintf(
            "%s: argument %d (%s) needs a name, for example %s.", fn, i,
            short_deparse(exprs[[i]], 40), "run_model(slope = fit$b)"))
        }
        name <- as.character(exprs[[i]])
      }
      nodes[[length(nodes) + 1]] <- value
      node_names <- c(node_names, name)
    } else if (is.list(value) && length(value) > 0 &&
               all(vapply(value, is_node, logical(1)))) {
      list_names <- names(value)
      if (is.null(list_names) || any(!nzchar(list_names))) {
        argument_error(sprintf("%s: the nodes in list argument %d need names.",
                               fn, i))
      }
      for (j in seq_along(value)) nodes[[length(nodes) + 1]] <- value[[j]]
      node_names <- c(node_names, list_names)
    } else {
      argument_error(sprintf(
        "%s: argument %d (%s) is not a node; build nodes with normal_node() and the other constructors.",
        fn, i, short_deparse(exprs[[i]], 40)))
    }
  }
  if (length(nodes) == 0) argument_error(sprintf("%s: no nodes given.", fn))
  # a log-density node brings the node computing its term
  for (i in seq_along(nodes)) {
    term <- logdensity_term(nodes[[i]])
    if (!is.null(term)) {
      assign(".name", node_names[i], envir = attr(nodes[[i]], "env"))
    }
    if (!is.null(term) &&
        !any(vapply(nodes, same_node, logical(1), term))) {
      nodes[[length(nodes) + 1]] <- term
      node_names <- c(node_names, paste0(node_names[i], ".term"))
    }
  }
  repeated <- unique(node_names[duplicated(node_names)])
  if (length(repeated) > 0) {
    argument_error(sprintf("%s: more than one node is named '%s'.", fn,
                           repeated[1]))
  }
  for (i in seq_along(nodes)) {
    for (j in seq_len(i - 1)) {
      if (same_node(nodes[[i]], nodes[[j]])) {
        argument_error(sprintf("%s: the same node is passed twice, as '%s' and '%s'.",
                               fn, node_names[j], node_names[i]))
      }
    }
  }
  list(nodes = current_copies(nodes), names = node_names)
}

count_arg <- function(x, what, minimum, fn) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) ||
      x < minimum || x > .Machine$integer.max) {
    argument_error(sprintf("%s: '%s' must be a whole number of %d or more.",
                           fn, what, minimum))
  }
  as.integer(x)
}

#' Log-density of a node
#'
#' The log-density of a stochastic node's value under the values its
#' parameters hold now (for an observed node, the log-likelihood of its
#' data), summed over its elements. Deterministic nodes hold the values of
#' their last run (predictor nodes start at zero) and have no log-density of
#' their own.
#'
#' A Bernoulli or binomial node whose `p` is a [logistic_node()] is scored
#' from that node's linear predictor at the current coefficients, so that a
#' probability rounding to 0 or 1 keeps its exact logarithm.
#'
#' @param node a stochastic node.
#' @param fast_log use the table logarithm (absolute error up to 5e-4)
#'   instead of the standard one; see [run_model()].
#' @return A number; `-Inf` outside the distribution's support, `NaN` where
#'   a value or parameter is `NaN` or `NA`.
#' @seealso [stochastic_nodes]
#' @examples
#' x <- normal_node(c(0.5, -1), mu = 0, tau = 1, observed = TRUE)
#' logp(x)
#' sum(dnorm(c(0.5, -1), log = TRUE))
#' @export
logp <- function(node, fast_log = FALSE) {
  if (!is_node(node)) {
    argument_error("logp: 'node' must be a node (see normal_node()).")
  }
  if (is_deterministic(node)) {
    argument_error("logp: a deterministic node has no log-density.")
  }
  env <- attr(node, "env", exact = TRUE)
  if (!is.environment(env)) env <- parent.frame()
  check_node(node, short_deparse(substitute(node), 30), "logp")
  native_logp_node(node, env,
                   list(fast_log = check_flag(fast_log, "logp", "fast_log")))
}
