# Running a model: collecting and ordering the nodes, then the native run.

#' Sample a model
#'
#' Runs the adaptive random-walk Metropolis sampler over the nodes given and
#' returns their traces. The run has three phases: adaptation (`adapt`
#' iterations of single-node moves, when `adapt` is 200 or more, then
#' `adapt` joint moves, tuning the proposal scales), burn-in (`burn` joint
#' moves) and sampling (`iterations` joint moves, of which every `thin`-th
#' is recorded).
#'
#' Pass every node of the model: the free nodes to sample, the observed
#' nodes whose data enter the likelihood and the deterministic nodes that
#' link them. A node's name is its argument name or, for a plain variable,
#' the variable's name; a named list of nodes is taken as its elements.
#' Nodes not passed are held fixed at their current values.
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
#' By default the traces of every free stochastic node and of the
#' deterministic nodes are recorded, except those of the predictor nodes
#' ([linear_node()], [logistic_node()], [linear_grouped_node()]), which hold
#' one value per data row and would make the traces as large as the data
#' times the draws; name them in `monitor` to record them. Each recorded
#' node costs `iterations / thin` times its length in doubles, allocated
#' before the run starts: a run whose traces this session cannot allocate
#' is refused with their size.
#'
#' @param ... the nodes of the model, as variables (`b`, `y`), named
#'   arguments (`slope = b`) or named lists of nodes.
#' @param iterations number of sampling iterations, a multiple of `thin`.
#' @param burn number of burn-in iterations, discarded.
#' @param adapt number of adaptation iterations: 0 for none, else at least
#'   100.
#' @param thin keep every `thin`-th sampling iteration.
#' @param progress show a text progress bar on the console.
#' @param monitor names of the nodes to record (as in `c("b", "tau")`);
#'   `NULL` for the default described in Details. Nodes not named still
#'   move, but have no trace.
#' @return An object of class `"tessel_run"`: a list with `traces` (one
#'   element per sampled node, in the order given: a vector of draws for a
#'   scalar node, a draws x elements matrix for a vector node and for the
#'   predictor nodes, a draws x rows x columns array for a matrix node),
#'   `acceptance` (the acceptance ratio of the joint moves), `settings`
#'   (the counts of the run, the number of draws kept and whether the run
#'   was interrupted) and `nodes` (a data
#'   frame describing every node passed). Observed nodes, and nodes not
#'   recorded (see `monitor`), have no trace. See
#'   [tessel_run] for its methods.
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
#' @export
run_model <- function(..., iterations = 5000, burn = 1000, adapt = 1000,
                      thin = 1, progress = interactive(), monitor = NULL) {
  fn <- "run_model"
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
  recorded <- monitor_names(monitor, nodes, node_names, fn)
  check_trace_size(nodes[match(recorded, node_names)], recorded,
                   iterations %/% thin, fn)

  # Stochastic nodes first, in the order given, so the random stream is the
  # user's; then each deterministic node after those it reads, so that at
  # every move it sees the values just proposed.
  deterministic <- vapply(nodes, is_deterministic, logical(1))
  det_order <- deterministic_order(nodes, which(deterministic), node_names, fn)
  run_order <- c(which(!deterministic), det_order)

  env <- new.env(parent = emptyenv())
  for (i in seq_along(nodes)) assign(node_names[i], nodes[[i]], envir = env)
  if (length(det_order) > 0) compute_deterministic(node_names[det_order], env)
  call <- model_call(node_names[run_order], env, progress)
  attr(call, "monitor") <- recorded
  attr(call, "partial") <- TRUE
  # With a progress bar on the console the run's own output cannot be
  # captured, so the model is built once beforehand to report its failures.
  if (progress) native_run(model_call(node_names, env, FALSE), 0L, 0L, 0L, 1L)
  started <- proc.time()[["elapsed"]]
  raw <- stop_on_interrupt(
    native_run(call, iterations, burn, adapt, thin, capture = !progress))
  elapsed <- proc.time()[["elapsed"]] - started
  draws <- iterations %/% thin
  interrupted <- isTRUE(attr(raw, "interrupted", exact = TRUE))
  if (interrupted) {
    kept <- kept_draws(raw)
    interrupted_warning(fn, kept, draws)
    draws <- kept
  }

  new_tessel_run(raw, nodes, node_names,
                 list(iterations = iterations, burn = burn, adapt = adapt,
                      thin = thin, draws = draws, seconds = elapsed,
                      interrupted = interrupted),
                 recorded)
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
  list(nodes = nodes, names = node_names)
}

count_arg <- function(x, what, minimum, fn) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != round(x) ||
      x < minimum || x > .Machine$integer.max) {
    argument_error(sprintf("%s: '%s' must be a whole number of %d or more.",
                           fn, what, minimum))
  }
  as.integer(x)
}

# Expressions through which a node reads other nodes: its parameters
# (evaluated once per run) and an R function's arguments (evaluated at
# every update).
node_links <- function(node) {
  kind <- node_kind(node)
  if (identical(kind, "deterministic")) {
    call <- attr(node, "call", exact = TRUE)
    args <- if (is.call(call)) as.list(call)[-(1:2)] else list()
    return(list(params = list(), arguments = args))
  }
  params <- list()
  for (name in node_params[[kind]]) {
    params[name] <- list(attr(node, name, exact = TRUE))
  }
  list(params = params, arguments = list())
}

# The node objects that the variables of expr name, seen from env.
named_nodes <- function(expr, env) {
  found <- list()
  if (!is.environment(env)) return(found)
  for (var in all.vars(expr)) {
    value <- tryCatch(get0(var, envir = env, inherits = TRUE),
                      error = function(e) NULL)
    if (is_node(value)) found[[var]] <- value
  }
  found
}

match_node <- function(node, nodes) {
  for (i in seq_along(nodes)) if (same_node(node, nodes[[i]])) return(i)
  0L
}

is_plain_name <- function(expr) {
  is.symbol(expr) ||
    (is.call(expr) && identical(expr[[1]], as.name("(")) &&
       is_plain_name(expr[[2]]))
}

# Refuses the two ways a model can silently target the wrong distribution:
# a parameter expression that computes with a moving node (it is evaluated
# once, so the node's moves would never reach it), and a deterministic node
# that is read but not passed (it would never be recomputed).
check_links <- function(nodes, node_names, fn) {
  for (i in seq_along(nodes)) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    links <- node_links(nodes[[i]])
    exprs <- c(links$params, links$arguments)
    for (k in seq_along(exprs)) {
      expr <- exprs[[k]]
      is_param <- k <= length(links$params)
      refs <- named_nodes(expr, env)
      for (var in names(refs)) {
        j <- match_node(refs[[var]], nodes)
        if (j == 0 && is_deterministic(refs[[var]])) {
          argument_error(sprintf(
            "%s: node '%s' reads the deterministic node '%s', which is not passed; pass it too, so that it is recomputed as the model moves.",
            fn, node_names[i], var))
        }
        if (j > 0 && is_param && !is_plain_name(expr) &&
            !is_observed(nodes[[j]])) {
          param <- names(links$params)[k]
          argument_error(sprintf(
            "%s: in node '%s', %s = %s computes with node '%s', but such an expression is evaluated once, before the run, and would not follow the node; name a node itself (%s = %s), or compute the expression in a deterministic_node().",
            fn, node_names[i], param, short_deparse(expr, 40), node_names[j],
            param, var))
        }
      }
    }
  }
}

# Indices of the deterministic nodes so that each comes after the
# deterministic nodes it reads; the order given among independent ones.
deterministic_order <- function(nodes, det, node_names, fn) {
  reads <- lapply(det, function(i) {
    links <- node_links(nodes[[i]])
    env <- attr(nodes[[i]], "env", exact = TRUE)
    deps <- integer()
    for (expr in c(links$params, links$arguments)) {
      for (ref in named_nodes(expr, env)) deps <- c(deps, match_node(ref, nodes))
    }
    setdiff(intersect(deps, det), i)
  })
  placed <- integer()
  while (length(placed) < length(det)) {
    ready <- which(!(det %in% placed) &
                     vapply(reads, function(d) all(d %in% placed), logical(1)))
    if (length(ready) == 0) {
      stuck <- node_names[setdiff(det, placed)]
      argument_error(sprintf("%s: the deterministic nodes %s read each other in a cycle.",
                             fn, paste0("'", stuck, "'", collapse = ", ")))
    }
    placed <- c(placed, det[ready[1]])
  }
  placed
}

#' Log-density of a node
#'
#' The log-density of a stochastic node's value under the values its
#' parameters hold now (for an observed node, the log-likelihood of its
#' data), summed over its elements. Deterministic nodes hold the values of
#' their last run (predictor nodes start at zero) and have no log-density of
#' their own.
#'
#' @param node a stochastic node.
#' @return A number; `-Inf` outside the distribution's support.
#' @seealso [stochastic_nodes]
#' @examples
#' x <- normal_node(c(0.5, -1), mu = 0, tau = 1, observed = TRUE)
#' logp(x)
#' sum(dnorm(c(0.5, -1), log = TRUE))
#' @export
logp <- function(node) {
  if (!is_node(node)) {
    argument_error("logp: 'node' must be a node (see normal_node()).")
  }
  if (is_deterministic(node)) {
    argument_error("logp: a deterministic node has no log-density.")
  }
  env <- attr(node, "env", exact = TRUE)
  if (!is.environment(env)) env <- parent.frame()
  native_logp(node, env)
}
