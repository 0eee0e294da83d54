# Several chains: their random streams, starting values, where they run
# (in this session, on future's workers or on a parallel cluster) and the
# last state each leaves in the node objects.

# One L'Ecuyer-CMRG stream per chain, derived from the session's seed. The
# session's own stream advances by exactly one draw, so consecutive runs get
# new streams and set.seed() reproduces them; its generator kinds are left
# as they were.
chain_streams <- function(chains) {
  global <- globalenv()
  if (!exists(".Random.seed", envir = global, inherits = FALSE)) stats::runif(1)
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = global, inherits = FALSE)
  on.exit(assign(".Random.seed", saved, envir = global), add = TRUE)
  # Fixed normal and sample kinds, so the streams do not depend on the
  # session's choice of them.
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  stream <- get(".Random.seed", envir = global, inherits = FALSE)
  streams <- vector("list", chains)
  for (k in seq_len(chains)) {
    stream <- parallel::nextRNGStream(stream)
    streams[[k]] <- stream
  }
  streams
}

# Evaluates expr with R's generator set to stream; returns its value and the
# stream's state afterwards. The caller's generator state is put back.
with_stream <- function(stream, expr) {
  global <- globalenv()
  saved <- get0(".Random.seed", envir = global, inherits = FALSE)
  on.exit(restore_seed(saved), add = TRUE)
  assign(".Random.seed", stream, envir = global)
  value <- expr
  list(value = value,
       stream = get(".Random.seed", envir = global, inherits = FALSE))
}

restore_seed <- function(saved) {
  if (is.null(saved)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", saved, envir = globalenv())
  }
}

# Writes values into a node's own storage, which every node that names it
# reads; an R assignment would give the variable a copy instead.
set_node_values <- function(node, values) {
  .Call("setNodeValues", node, as.double(values), PACKAGE = "tessel")
  invisible()
}

# The values of the nodes the sampler writes (free and deterministic), as
# plain copies with their dimensions.
node_state <- function(nodes, names, which) {
  state <- lapply(nodes[which], function(node) {
    v <- as.double(node)
    if (!is.null(dim(node))) dim(v) <- dim(node)
    v
  })
  names(state) <- names[which]
  state
}

set_node_state <- function(nodes, names, state) {
  for (name in names(state)) {
    set_node_values(nodes[[match(name, names)]], state[[name]])
  }
}

free_nodes <- function(nodes) {
  which(vapply(nodes, function(node) {
    !is_deterministic(node) && !is_observed(node)
  }, logical(1)))
}

written_nodes <- function(nodes) {
  which(vapply(nodes, function(node) !is_observed(node), logical(1)))
}

# A start near value that stays inside the node's support, moved on the
# node's own scale by the method its kind row names. Each method draws
# from R's current stream, so a chain's starts come from its own stream.
jitter_value <- function(node, value) {
  method <- jitter_methods[[kind_info(node_kind(node))$jitter]]
  if (is.null(method)) return(value)
  out <- method(node, as.double(value))
  dim(out) <- dim(value)
  out
}

# A move's half-width on a scale whose prior spread is spread, capped at
# the old fixed size cap: a vague prior's spread says nothing about where
# the posterior lies, so it never throws a chain further than that. A
# spread that cannot be known (a parameter not yet computed) gives the cap.
jitter_width <- function(spread, cap) {
  spread <- rep_len(as.double(spread), length(cap))
  spread[!is.finite(spread) | spread <= 0] <- Inf
  0.5 * pmin(spread, cap)
}

# The value of a node's parameter as the run would read it now (data, or
# the current value of the node it names), without its attributes; NULL
# when it cannot be evaluated here.
jitter_param <- function(node, name) {
  expr <- attr(node, name, exact = TRUE)
  if (is.null(expr)) return(NULL)
  got <- keep_seed(eval_param(expr, attr(node, "env", exact = TRUE)))
  value <- got$value
  if (!isTRUE(got$ok) || !(is.numeric(value) || is.logical(value)) ||
      length(value) == 0) {
    return(NULL)
  }
  value <- unclass_node(value)
  if (anyNA(value)) NULL else value
}

# A parameter recycled over n elements; NULL when it is missing or does
# not fit.
jitter_param_along <- function(node, name, n) {
  v <- jitter_param(node, name)
  if (is.null(v) || n %% length(v) != 0) return(NULL)
  rep_len(as.double(v), n)
}

# The node's bounds, from the parameters its kind row names; -Inf and Inf
# where it has none, NULL when a bound cannot be read.
jitter_bounds <- function(node, n) {
  names <- kind_info(node_kind(node))$bounds
  out <- list(lower = rep(-Inf, n), upper = rep(Inf, n))
  for (side in 1:2) {
    if (is.na(names[side])) next
    v <- jitter_param_along(node, names[side], n)
    if (is.null(v)) return(NULL)
    out[[side]] <- v
  }
  out
}

# Moves by step where that lands strictly inside (lower, upper); elsewhere
# tries the opposite direction, then halves of both, and keeps the value
# when none fits (a value on a bound with nowhere to go).
step_inside <- function(value, step, lower, upper) {
  out <- value
  todo <- rep(TRUE, length(value))
  for (k in 0:30) {
    for (sign in c(1, -1)) {
      candidate <- value + sign * step * 0.5^k
      fits <- todo & candidate > lower & candidate < upper
      out[fits] <- candidate[fits]
      todo <- todo & !fits
    }
    if (!any(todo)) break
  }
  out
}

# Normal and Student t: a shift of up to half the prior's scale
# (1 / sqrt(tau)), at most half the value's size (at least 0.5). Truncated
# kinds stay inside their bounds.
jitter_location <- function(node, value) {
  n <- length(value)
  tau <- jitter_param_along(node, "tau", n)
  spread <- if (is.null(tau)) Inf else 1 / sqrt(tau)
  step <- stats::runif(n, -1, 1) * jitter_width(spread, pmax(abs(value), 1))
  if (identical(kind_info(node_kind(node))$support, "bounded")) {
    bounds <- jitter_bounds(node, n)
    if (is.null(bounds)) return(value)
    return(step_inside(value, step, bounds$lower, bounds$upper))
  }
  value + step
}

# Multivariate normal: one shift per draw (row), correlated as the prior
# through the Cholesky factor of tau, each component at most half its
# prior sd and half its value's size (at least 0.5).
jitter_mvnormal <- function(node, value) {
  rows <- if (is.matrix(node)) nrow(node) else 1L
  k <- length(value) %/% rows
  tau <- jitter_param(node, "tau")
  root <- if (is.matrix(tau) && all(dim(tau) == k)) {
    tryCatch(chol(tau), error = function(e) NULL)
  }
  if (is.null(root)) return(jitter_location(node, value))
  sd <- sqrt(rowSums(backsolve(root, diag(k))^2))
  x <- matrix(value, rows, k)
  u <- matrix(stats::runif(rows * k, -1, 1), k, rows)
  shift <- t(backsolve(root, u)) * 0.5
  width <- jitter_width(rep(sd, each = rows), pmax(abs(as.double(x)), 1))
  shift <- shift * pmin(1, width / (0.5 * rep(sd, each = rows)))
  as.double(x + shift)
}

# Positive kinds: a factor exp(s), s up to half the prior's sd of the log
# of the value, at most 0.5. That sd comes from the prior's shape: the
# log's precision tau (lognormal), or the shape alpha, sqrt(trigamma(alpha))
# (gamma; an exponential is a gamma of shape 1).
jitter_log <- function(node, value) {
  n <- length(value)
  params <- kind_params(node_kind(node))
  spread <- if ("tau" %in% params) {
    tau <- jitter_param_along(node, "tau", n)
    if (is.null(tau)) Inf else 1 / sqrt(tau)
  } else if ("alpha" %in% params) {
    alpha <- jitter_param_along(node, "alpha", n)
    if (is.null(alpha) || any(alpha <= 0)) Inf else sqrt(trigamma(alpha))
  } else {
    sqrt(trigamma(1))
  }
  value * exp(stats::runif(n, -1, 1) * jitter_width(spread, rep(1, n)))
}

# Beta and uniform: a shift on the logit of the position between the
# bounds, up to half the prior's sd of that logit, at most 0.5.
jitter_logit <- function(node, value) {
  n <- length(value)
  bounds <- if (identical(kind_info(node_kind(node))$support, "unit")) {
    list(lower = rep(0, n), upper = rep(1, n))
  } else {
    jitter_bounds(node, n)
  }
  if (is.null(bounds) || !all(is.finite(unlist(bounds)))) return(value)
  width <- bounds$upper - bounds$lower
  if (any(width <= 0)) return(value)
  spread <- logit_spread(node, n)
  shift <- stats::runif(n, -1, 1) * jitter_width(spread, rep(1, n))
  # a value on a bound moves in from just inside it
  position <- pmin(pmax((value - bounds$lower) / width, 1e-3), 1 - 1e-3)
  position <- stats::plogis(stats::qlogis(position) + shift)
  bounds$lower + width * position
}

# The sd of logit(x) under a beta prior, sqrt(trigamma(alpha) +
# trigamma(beta)); a uniform's (pi / sqrt(3)) is above the cap.
logit_spread <- function(node, n) {
  if (!all(c("alpha", "beta") %in% kind_params(node_kind(node)))) return(Inf)
  a <- jitter_param_along(node, "alpha", n)
  b <- jitter_param_along(node, "beta", n)
  if (is.null(a) || is.null(b) || any(a <= 0 | b <= 0)) return(Inf)
  sqrt(trigamma(a) + trigamma(b))
}

# Counts: a whole step of 1 up to about half the value's square root,
# either way, inside 0 .. the upper bound (a binomial's n).
jitter_counts <- function(node, value) {
  n <- length(value)
  bounds <- jitter_bounds(node, n)
  if (is.null(bounds)) return(value)
  reach <- pmax(1, floor(0.5 * sqrt(value)))
  step <- ceiling(stats::runif(n) * reach) * sample(c(-1, 1), n, TRUE)
  out <- value + step
  out <- ifelse(out < 0 | out > bounds$upper, value - step, out)
  pmin(pmax(out, 0), bounds$upper)
}

# Bernoulli: each element, with probability one half, drawn again from
# its prior's p (one half where p cannot be read).
jitter_binary <- function(node, value) {
  n <- length(value)
  p <- jitter_param_along(node, "p", n)
  if (is.null(p) || any(p < 0 | p > 1)) p <- rep(0.5, n)
  redraw <- stats::runif(n) < 0.5
  fresh <- as.double(stats::runif(n) < p)
  ifelse(redraw, fresh, value)
}

# Categorical: each element, with probability one half, drawn again from
# its weights (a vector shared by every element or one row per element).
jitter_categories <- function(node, value) {
  n <- length(value)
  p <- jitter_param(node, "p")
  # an ordered node: its K categories alike (its probabilities need eta)
  if (is.null(p) && identical(node_kind(node), "ordered")) {
    cuts <- jitter_param(node, "cutpoints")
    if (!is.null(cuts)) p <- rep(1, length(cuts) + 1)
  }
  if (is.null(p) || any(p < 0)) return(value)
  weights <- if (is.matrix(p) && nrow(p) == n) p else
    matrix(as.double(p), n, length(p), byrow = TRUE)
  if (any(rowSums(weights) <= 0)) return(value)
  out <- value
  for (i in which(stats::runif(n) < 0.5)) {
    out[i] <- sample.int(ncol(weights), 1, prob = weights[i, ])
  }
  out
}

# Dirichlet: each point's log-components shifted (by up to half their sd
# under the prior, at most 0.5) and the point renormalised onto the
# simplex; a zero component stays zero.
jitter_simplex <- function(node, value) {
  rows <- if (is.matrix(node)) nrow(node) else 1L
  k <- length(value) %/% rows
  x <- matrix(value, rows, k)
  alpha <- jitter_param(node, "alpha")
  a <- if (is.null(alpha)) NULL else if (length(alpha) == 1) {
    matrix(alpha, rows, k)
  } else if (length(alpha) == k && !(is.matrix(alpha) && nrow(alpha) > 1)) {
    matrix(as.double(alpha), rows, k, byrow = TRUE)
  } else if (length(alpha) == rows * k) {
    matrix(as.double(alpha), rows, k)
  }
  spread <- if (is.null(a) || any(a <= 0)) Inf else
    sqrt(pmax(trigamma(a) - trigamma(rowSums(a)), 0))
  width <- jitter_width(spread, rep(1, rows * k))
  y <- x * exp(matrix(stats::runif(rows * k, -1, 1), rows, k) * width)
  as.double(y / rowSums(y))
}

# Wishart: A x A with A a random symmetric positive definite factor near
# the identity (its log-scale size about half sqrt(2 / df), at most 0.5),
# so the start stays symmetric positive definite.
jitter_precision <- function(node, value) {
  k <- if (is.matrix(node)) nrow(node) else 1L
  x <- matrix(value, k, k)
  df <- jitter_param(node, "df")
  spread <- if (is.null(df) || length(df) != 1 || df <= 0) Inf else
    sqrt(2 / df)
  h <- jitter_width(spread, 1)
  root <- diag(exp(0.5 * h * stats::runif(k, -1, 1)), k)
  low <- lower.tri(root)
  root[low] <- 0.5 * h * stats::runif(sum(low), -1, 1) / sqrt(k)
  a <- root %*% t(root)
  out <- a %*% x %*% a
  as.double((out + t(out)) / 2)
}

# The methods of the kind table's `jitter` column; "none" (computed
# kinds) has none.
jitter_methods <- list(
  # a precision matrix for tau: a multivariate normal's correlated shift
  location = function(node, value) {
    if (identical(kind_info(node_kind(node))$params[["tau"]], "precision")) {
      return(jitter_mvnormal(node, value))
    }
    jitter_location(node, value)
  },
  log = jitter_log,
  logit = jitter_logit,
  counts = jitter_counts,
  binary = jitter_binary,
  categories = jitter_categories,
  simplex = jitter_simplex,
  precision = jitter_precision
)

# Methods whose values are whole numbers: a start pulled back towards the
# given value is rounded towards it, so it stays on the lattice.
whole_jitter <- c("counts", "binary", "categories")

# Checks inits and turns it into a function of the chain number.
inits_function <- function(inits, chains, free_names, fn) {
  if (is.null(inits)) return(function(k) list())
  if (is.function(inits)) return(function(k) inits(k))
  if (is.list(inits) && length(inits) > 0 &&
      all(vapply(inits, is.list, logical(1)))) {
    if (length(inits) != chains) {
      argument_error(sprintf("%s: 'inits' has %d lists of starting values for %d chains.",
                             fn, length(inits), chains))
    }
    return(function(k) inits[[k]])
  }
  argument_error(sprintf(
    "%s: 'inits' must be a function of the chain number returning a named list, a list of such lists (one per chain) or the result of an earlier run.",
    fn))
}

# Starting values of every free node for chain k: those inits gives, the
# others the nodes' values, jittered when asked.
chain_start <- function(k, init, start, nodes, names, free, jitter, fn) {
  values <- init(k)
  if (!is.list(values) || (length(values) > 0 && is.null(names(values)))) {
    argument_error(sprintf("%s: 'inits' must give a named list for chain %d.",
                           fn, k))
  }
  unknown <- setdiff(names(values), names[free])
  if (length(unknown) > 0) {
    argument_error(sprintf(
      "%s: 'inits' names '%s', which is not a free node of the model (the free nodes are %s).",
      fn, unknown[1], paste0("'", names[free], "'", collapse = ", ")))
  }
  out <- start
  jittered <- character()
  for (i in free) {
    name <- names[i]
    if (name %in% names(values)) {
      value <- values[[name]]
      if (!is.numeric(value) && !is.logical(value) ||
          length(value) != length(nodes[[i]]) || anyNA(value)) {
        argument_error(sprintf(
          "%s: 'inits' gives '%s' for chain %d as %s; it needs %d numbers.",
          fn, name, k, short_deparse(value, 30), length(nodes[[i]])))
      }
      out[[name]][] <- as.double(value)
    } else if (jitter) {
      out[[name]] <- jitter_value(nodes[[i]], start[[name]])
      jittered <- c(jittered, name)
    }
  }
  attr(out, "jittered") <- jittered
  out
}

# A jittered start can be impossible under the data (a bound moved past an
# observation). Such a start is pulled back towards the nodes' values, by
# halves, until every stochastic node has a finite log-density; the
# supports are convex (intervals, the simplex, the positive definite
# matrices), so every point on the way is inside them, and whole-valued
# starts are rounded towards the given value on the way.
feasible_start <- function(model, values, start) {
  jittered <- attr(values, "jittered", exact = TRUE)
  attr(values, "jittered") <- NULL
  if (length(jittered) == 0) return(values)
  whole <- vapply(jittered, function(name) {
    node <- model$nodes[[match(name, model$names)]]
    kind_info(node_kind(node))$jitter %in% whole_jitter
  }, logical(1))
  for (step in 0:6) {
    candidate <- values
    for (name in jittered) {
      shrink <- if (step == 6) 0 else 0.5^step
      away <- shrink * (values[[name]] - start[[name]])
      if (whole[[name]]) away <- trunc(away)
      candidate[[name]] <- start[[name]] + away
    }
    if (start_is_finite(model, candidate)) {
      # (the chain's own check of its starting log-density then has
      # nothing to find)
      attr(candidate, "finite") <- TRUE
      return(candidate)
    }
  }
  candidate
}

start_is_finite <- function(model, values) {
  nodes <- model$nodes
  set_node_state(nodes, model$names, values)
  env <- new.env(parent = emptyenv())
  for (i in seq_along(nodes)) assign(model$names[i], nodes[[i]], envir = env)
  if (length(model$det_order) > 0) {
    compute_deterministic(model$names[model$det_order], env)
  }
  for (node in nodes) {
    if (is_deterministic(node)) next
    lp <- tryCatch(native_logp(node, attr(node, "env", exact = TRUE)),
                   error = function(e) NA_real_)
    if (!isTRUE(is.finite(lp))) return(FALSE)
  }
  TRUE
}

# What a chain needs to run anywhere: the model, and the variables of the
# user's workspace that its expressions read (a worker's workspace is its
# own; they are gathered only where chains leave the session, see
# dispatch_chains()). Environments other than the workspace travel with
# the nodes.
model_bundle <- function(model) {
  list(nodes = model$nodes, names = model$names, run_order = model$run_order,
       det_order = model$det_order, sampler = model$sampler,
       options = model$options, updates = model$updates,
       checked = model$checked,
       tunings = model$tunings,
       recorded = model$recorded, globals = list(), packages = .packages(),
       master = session_id())
}

# Tells this R process from any other, on this machine or another. The
# machine's name is read once (Sys.info() costs a system call and more);
# a forked worker shares it and has its own process id.
session_id <- function() {
  host <- session_host$name
  if (is.null(host)) host <- session_host$name <- Sys.info()[["nodename"]]
  paste(host, Sys.getpid(), tempdir())
}

session_host <- new.env(parent = emptyenv())

model_globals <- function(nodes) {
  globals <- list()
  pending <- list()
  add <- function(vars, env) {
    for (var in vars) pending[[length(pending) + 1]] <<- list(var, env)
  }
  for (node in nodes) {
    env <- attr(node, "env", exact = TRUE)
    links <- node_links(node)
    for (expr in c(links$params, links$arguments)) add(all.vars(expr), env)
    fun <- attr(node, "update.method", exact = TRUE)
    if (is.function(fun)) add(function_globals(fun), environment(fun))
  }
  while (length(pending) > 0) {
    var <- pending[[1]][[1]]
    env <- pending[[1]][[2]]
    pending <- pending[-1]
    if (!is.environment(env) || var %in% names(globals)) next
    where <- binding_env(var, env)
    if (!identical(where, globalenv())) next
    value <- get(var, envir = where)
    globals[var] <- list(value)
    if (is.function(value) && identical(environment(value), globalenv())) {
      add(function_globals(value), globalenv())
    }
  }
  globals
}

function_globals <- function(fun) {
  if (is.primitive(fun)) return(character())
  codetools::findGlobals(fun)
}

binding_env <- function(var, env) {
  while (!identical(env, emptyenv())) {
    if (exists(var, envir = env, inherits = FALSE)) return(env)
    env <- parent.env(env)
  }
  NULL
}

# In a fresh worker process: attach the session's packages, rebuild the
# workspace variables the model reads, and make every variable that held a
# passed node hold the very object the run uses. Serialisation gives each
# reference to a node its own copy, and a node reads the others through
# their memory, so copies would silently cut the links.
unpack_bundle <- function(bundle) {
  if (identical(session_id(), bundle$master)) return(bundle)
  # The session checked the model; the checks' copies of the nodes would be
  # stale here, and the library refuses a bad start itself.
  bundle$checked <- NULL
  for (pkg in setdiff(bundle$packages, .packages())) {
    suppressPackageStartupMessages(
      try(library(pkg, character.only = TRUE), silent = TRUE))
  }
  global <- globalenv()
  for (var in names(bundle$globals)) {
    assign(var, bundle$globals[[var]], envir = global)
  }
  nodes <- bundle$nodes
  ids <- vapply(nodes, function(node) {
    as.numeric(attr(node, "tessel.id", exact = TRUE))
  }, numeric(1))
  envs <- list(global)
  for (node in nodes) {
    envs <- c(envs, list(attr(node, "env", exact = TRUE)))
    fun <- attr(node, "update.method", exact = TRUE)
    if (is.function(fun)) envs <- c(envs, list(environment(fun)))
  }
  seen <- list()
  for (env in envs) {
    while (is.environment(env) && !identical(env, emptyenv()) &&
           !isNamespace(env) && !identical(env, baseenv())) {
      if (any(vapply(seen, identical, logical(1), env))) break
      seen <- c(seen, list(env))
      relink_env(env, nodes, ids)
      if (identical(env, global)) break
      env <- parent.env(env)
    }
  }
  bundle
}

relink_env <- function(env, nodes, ids) {
  for (var in ls(env, all.names = TRUE)) {
    if (bindingIsActive(var, env)) next
    value <- tryCatch(get(var, envir = env, inherits = FALSE),
                      error = function(e) NULL)
    if (!is_node(value)) next
    j <- match(as.numeric(attr(value, "tessel.id", exact = TRUE)), ids)
    if (!is.na(j) && identical(value, nodes[[j]])) {
      assign(var, nodes[[j]], envir = env)
    }
  }
}

# Runs chain k of a bundle wherever it is called: sets the chain's start
# into the nodes, runs it on its stream and returns its traces and the last
# state of the nodes it moved. R's generator state is left as it was.
chain_task <- function(k, bundle, starts, streams, counts, log_lik,
                       progress = FALSE) {
  bundle <- unpack_bundle(bundle)
  bundle$tuning <- bundle$tunings[[k]]
  bundle$start_finite <- isTRUE(bundle$finite_starts[k])
  # chains run one after the other: a later one runs after the first passed
  # its checks
  bundle$later_chain <- k > 1
  nodes <- bundle$nodes
  set_node_state(nodes, bundle$names, starts[[k]])
  global <- globalenv()
  saved <- get0(".Random.seed", envir = global, inherits = FALSE)
  on.exit(restore_seed(saved), add = TRUE)
  assign(".Random.seed", streams[[k]], envir = global)
  out <- run_chain(bundle, counts$iterations, counts$burn, counts$adapt,
                   counts$thin, progress)
  out$start <- starts[[k]]
  out$last <- node_state(nodes, bundle$names, written_nodes(nodes))
  if (log_lik) out$log_lik <- pointwise_log_lik(bundle, out$raw)
  out
}

# Runs every chain and returns their outputs, in chain order, with the
# nodes holding chain 1's last state afterwards. One chain with no
# starting values asked for is exactly the single run: the session's own
# stream, from the nodes' values. A run that fails (an error, or an
# interrupt that keeps no draws) puts every node back to the value it held
# before, whatever the number of chains. A chain's failure is a
# "tessel_chain_error" whose `partial` is what finish() makes of the
# chains that had finished (NULL when none had).
run_chains <- function(model, counts, chains, inits, progress, log_lik,
                       cluster, fn, finish = identity) {
  nodes <- model$nodes
  names <- model$names
  free <- free_nodes(nodes)
  continued <- inherits(inits, "tessel_run")
  if (continued) {
    init <- continue_inits(inits, chains, names[free], fn)
    model$tunings <- carried_tuning(inits, model$sampler)
  } else {
    init <- inits_function(inits, chains, names[free], fn)
  }
  model$tuning <- model$tunings[[1]]
  # The sampler writes the nodes in place as it goes: this copy is what a
  # failed run puts back.
  original <- node_state(nodes, names, written_nodes(nodes))
  finished <- FALSE
  on.exit(if (!finished) set_node_state(nodes, names, original), add = TRUE)
  if (chains == 1 && is.null(cluster)) {
    if (!is.null(inits)) {
      start <- node_state(nodes, names, free)
      set_node_state(nodes, names,
                     chain_start(1, init, start, nodes, names, free, FALSE, fn))
    }
    first <- node_state(nodes, names, free)
    out <- run_chain(model, counts$iterations, counts$burn, counts$adapt,
                     counts$thin, progress)
    out$start <- first
    out$last <- node_state(nodes, names, written_nodes(nodes))
    if (log_lik) out$log_lik <- pointwise_log_lik(model, out$raw)
    outs <- kept_chains(list(out), counts, "run_model")
    finished <- TRUE
    return(outs)
  }

  streams <- chain_streams(chains)
  start <- node_state(nodes, names, free)
  starts <- vector("list", chains)
  finite <- logical(chains)
  for (k in seq_len(chains)) {
    # Each chain's jitter reads its priors' parameters at the given values,
    # not at the start the chain before it left in the nodes.
    set_node_state(nodes, names, original)
    drawn <- with_stream(streams[[k]], chain_start(
      k, init, start, nodes, names, free, jitter = !continued, fn))
    feasible <- feasible_start(model, drawn$value, start)
    finite[k] <- isTRUE(attr(feasible, "finite", exact = TRUE))
    attr(feasible, "finite") <- NULL
    starts[[k]] <- feasible
    streams[[k]] <- drawn$stream
  }
  set_node_state(nodes, names, original)
  bundle <- model_bundle(model)
  bundle$finite_starts <- finite
  outs <- tryCatch(
    dispatch_chains(bundle, starts, streams, counts, log_lik, cluster,
                    progress),
    tessel_chain_error = function(e) {
      e$partial <- partial_chains(e$partial, finish)
      stop(e)
    })
  outs <- kept_chains(outs, counts, fn)
  set_node_state(nodes, names, outs[[1]]$last)
  finished <- TRUE
  outs
}

# The chains that had finished when another failed, as finish() makes
# them (a result of their own), with the chains' numbers in
# `kept_chains`; NULL when none had finished.
partial_chains <- function(outs, finish) {
  keep <- which(vapply(outs, function(out) {
    is.list(out) && !isTRUE(out$lost) && !isTRUE(out$interrupted)
  }, logical(1)))
  if (length(keep) == 0) return(NULL)
  kept <- structure(outs[keep], kept_chains = keep)
  tryCatch(finish(kept), error = function(e) kept)
}

# The condition for chain k's failure: the original message after the
# chain's number, the original classes kept (a library error stays one),
# and the chains that had finished in `partial`.
chain_error <- function(k, chains, cond, partial) {
  message <- if (inherits(cond, "condition")) conditionMessage(cond) else
    paste(as.character(cond), collapse = "\n")
  message <- sub("\n+$", "", message)
  if (inherits(cond, "condition") && is.character(cond$node)) {
    message <- sprintf("in node '%s': %s", cond$node, message)
  }
  original <- if (inherits(cond, "condition")) class(cond) else character()
  class <- unique(c("tessel_chain_error",
                    setdiff(original, c("error", "condition")),
                    "tessel_error", "error", "condition"))
  structure(class = class, list(
    message = sprintf("chain %d of %d: %s", k, chains, message), call = NULL,
    chain = k, chains = chains,
    parent = if (inherits(cond, "condition")) cond, partial = partial))
}

# Starts for continuing an earlier run: every chain from where it ended.
continue_inits <- function(fit, chains, free_names, fn) {
  last <- fit$last
  if (is.null(last)) {
    argument_error(sprintf("%s: this result keeps no last state to continue from.",
                           fn))
  }
  if (length(last) != chains) {
    argument_error(sprintf("%s: the earlier run has %d chains, not %d; continue with chains = %d.",
                           fn, length(last), chains, length(last)))
  }
  missing_nodes <- setdiff(free_names, names(last[[1]]))
  if (length(missing_nodes) > 0) {
    argument_error(sprintf("%s: the earlier run has no state for node '%s'.",
                           fn, missing_nodes[1]))
  }
  function(k) last[[k]][intersect(names(last[[k]]), free_names)]
}

# The tuned states of an earlier run's chains, when the run used the same
# sampler; NULL otherwise, and the continuation adapts afresh.
carried_tuning <- function(fit, sampler) {
  if (!inherits(fit, "tessel_run")) return(NULL)
  tuning <- fit$tuning
  if (!identical(fit$settings$sampler, sampler) || length(tuning) == 0 ||
      any(vapply(tuning, is.null, logical(1)))) {
    return(NULL)
  }
  tuning
}

# Sends the chains where the user asked: a parallel cluster object, else
# future's plan (in this session when none is set). The first chain to fail
# ends the run at once: the chains still running are stopped and the error
# (a "tessel_chain_error") names the chain and keeps the chains finished.
dispatch_chains <- function(bundle, starts, streams, counts, log_lik, cluster,
                            progress) {
  chains <- length(starts)
  sequential <- is.null(cluster) && inherits(future::plan(), "sequential")
  if (!sequential) bundle$globals <- model_globals(bundle$nodes)
  if (!is.null(cluster)) {
    if (progress) {
      progress_line(sprintf("running %d chains on the cluster", chains))
    }
    return(dispatch_cluster(cluster, bundle, starts, streams, counts, log_lik))
  }
  if (sequential) {
    outs <- vector("list", chains)
    failure <- NULL
    # An interrupt ends the chain it reaches with its draws so far, and no
    # further chain starts; one that ends a chain outright (a second one,
    # or one outside the sampler) keeps the chains already finished.
    withRestarts(
      withCallingHandlers({
        for (k in seq_len(chains)) {
          if (progress) progress_line(sprintf("chain %d of %d", k, chains))
          out <- tryCatch(chain_task(k, bundle, starts, streams, counts,
                                     log_lik, progress),
                          error = function(e) e)
          if (inherits(out, "error")) {
            failure <- list(k = k, cond = out)
            break
          }
          outs[[k]] <- out
          if (out$interrupted) break
        }
      }, interrupt = function(e) {
        if (!all(vapply(outs, is.null, logical(1)))) {
          invokeRestart("tessel_keep_chains")
        }
      }),
      tessel_keep_chains = function() NULL)
    if (!is.null(failure)) {
      stop(chain_error(failure$k, chains, failure$cond, outs))
    }
    return(outs)
  }
  dispatch_futures(bundle, starts, streams, counts, log_lik, progress)
}

# Chains as futures, launched while the plan has free workers (so a failure
# seen early starts no further chain) and collected as each resolves.
dispatch_futures <- function(bundle, starts, streams, counts, log_lik,
                             progress) {
  chains <- length(starts)
  expr <- quote(task(k, bundle, starts, streams, counts, log_lik, marker))
  markers <- tempfile("tessel-chains-")
  dir.create(markers)
  on.exit(unlink(markers, recursive = TRUE), add = TRUE)
  futures <- vector("list", chains)
  outs <- vector("list", chains)
  done <- rep(FALSE, chains)
  failure <- NULL
  launched <- 0L
  running <- function() {
    which(!vapply(futures, is.null, logical(1)) & !done)
  }
  # A finished chain's value, or the error that ended it.
  collect <- function(k) {
    done[k] <<- TRUE
    value <- tryCatch(future::value(futures[[k]]), error = function(e) e)
    if (inherits(value, "error")) {
      if (is.null(failure)) failure <<- list(k = k, cond = value)
    } else {
      outs[k] <<- list(value)
    }
  }
  is_resolved <- function(k) {
    isTRUE(tryCatch(future::resolved(futures[[k]]), error = function(e) TRUE))
  }
  # Stops the chains still running; those that have just finished are kept.
  stop_running <- function(announce) {
    for (k in running()) if (is_resolved(k)) collect(k)
    left <- running()
    stop_futures(futures[left], markers, announce)
    done[left] <<- TRUE
    for (k in left) outs[k] <<- list(list(lost = TRUE))
  }
  started <- proc.time()[["elapsed"]]
  # An interrupt, while the chains are launched or waited for, stops
  # those still running, as far as their backend lets us, and keeps those
  # finished; with none finished it ends the run.
  withRestarts(withCallingHandlers({
    while (is.null(failure) && (launched < chains || length(running()) > 0)) {
      while (launched < chains &&
             (length(running()) == 0 || free_workers() > 0)) {
        launched <- launched + 1L
        futures[[launched]] <- future::future(
          expr, substitute = FALSE,
          globals = list(task = future_chain, k = launched, bundle = bundle,
                         starts = starts, streams = streams, counts = counts,
                         log_lik = log_lik,
                         marker = file.path(markers, launched)),
          packages = "tessel", seed = FALSE)
        futures[[launched]]$tessel_chain <- launched
      }
      for (k in running()) {
        if (!is_resolved(k)) next
        collect(k)
        if (!is.null(failure)) break
        if (progress) {
          progress_line(sprintf("chain %d of %d done (%d of %d), %.1f s", k,
                                chains, sum(done), chains,
                                proc.time()[["elapsed"]] - started))
        }
      }
      if (is.null(failure) && length(running()) > 0) Sys.sleep(0.02)
    }
  }, interrupt = function(e) {
    stop_running(announce = TRUE)
    kept <- vapply(outs, function(out) is.list(out) && !isTRUE(out$lost),
                   logical(1))
    if (any(kept)) invokeRestart("tessel_keep_chains")
  }), tessel_keep_chains = function() NULL)
  if (!is.null(failure)) {
    stop_running(announce = FALSE)
    stop(chain_error(failure$k, chains, failure$cond, outs))
  }
  outs
}

free_workers <- function() {
  tryCatch(future::nbrOfFreeWorkers(), error = function(e) Inf)
}

# Ends the chains of unfinished futures. Forked workers are ended by their
# process id, and the plan's own socket workers on this machine through
# parallelly (the plan is then set again, for fresh ones). A worker that
# cannot be ended so (a cluster the user made) is interrupted, from the
# file its chain keeps, and its answer read, so it stays usable; one on
# another machine is waited for.
stop_futures <- function(futures, markers, announce = TRUE) {
  sockets <- FALSE
  pending <- list()
  host <- Sys.info()[["nodename"]]
  for (i in seq_along(futures)) {
    f <- futures[[i]]
    ended <- tryCatch({
      pid <- f$job$pid
      if (is.numeric(pid)) {
        tools::pskill(pid)
        parallel::mccollect(f$job, wait = FALSE)
        TRUE
      } else if (!is.null(f$workers) && !is.null(f$node) &&
                 identical(f$workers[[f$node]]$session_info$system$nodename,
                           host)) {
        isTRUE(suppressWarnings(parallelly::killNode(f$workers[f$node])))
      } else {
        FALSE
      }
    }, error = function(e) FALSE)
    if (ended && is.null(f$job$pid)) sockets <- TRUE
    if (!ended) pending[[length(pending) + 1]] <- f
  }
  signalled <- rep(FALSE, length(pending))
  waited_since <- proc.time()[["elapsed"]]
  told <- FALSE
  while (length(pending) > 0) {
    told <- tell_waiting(told, signalled, waited_since)
    for (i in which(!signalled)) {
      pid <- chain_process(file.path(markers, pending[[i]]$tessel_chain), host)
      if (!is.na(pid)) {
        tools::pskill(pid, tools::SIGINT)
        signalled[i] <- TRUE
        waited_since <- proc.time()[["elapsed"]]
      }
    }
    done <- vapply(pending, function(f) {
      isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
    }, logical(1))
    for (f in pending[done]) try(future::value(f), silent = TRUE)
    pending <- pending[!done]
    signalled <- signalled[!done]
    if (length(pending) == 0) break
    if (all(signalled) && proc.time()[["elapsed"]] - waited_since > 60) {
      library_error("a worker of the plan did not answer after its chain was stopped; set the plan again (future::plan()) before the next run.")
    }
    Sys.sleep(0.02)
  }
  if (sockets) {
    try({
      strategy <- future::plan("list")
      future::plan(future::sequential)
      future::plan(strategy)
    }, silent = TRUE)
  }
  if (announce && length(futures) > 0) {
    progress_line("interrupted: the unfinished chains were stopped")
  }
}

# Runs chain k where a future runs it. A worker's chain keeps a file
# saying which process runs it, so that it can be interrupted from the
# session, and always answers when interrupted; in the session itself an
# interrupt stays the user's.
future_chain <- function(k, bundle, starts, streams, counts, log_lik,
                         marker) {
  if (identical(session_id(), bundle$master)) {
    return(chain_task(k, bundle, starts, streams, counts, log_lik))
  }
  on.exit(unlink(marker))
  tryCatch({
    mark_process(marker)
    chain_task(k, bundle, starts, streams, counts, log_lik)
  }, interrupt = function(e) list(lost = TRUE))
}

# Writes which process this is into marker, whole (under another name
# first, so it is never read half written); a directory of another machine
# is not there.
mark_process <- function(marker) {
  try({
    part <- paste0(marker, ".part")
    writeLines(paste(Sys.info()[["nodename"]], Sys.getpid()), part)
    file.rename(part, marker)
  }, silent = TRUE)
}

# ---- chains on a cluster of the parallel package --------------------------

# The cluster's own protocol, one call at a time, so that the first chain to
# finish or fail is seen at once. Every call is tagged with its run: a reply
# left by an earlier run that was cut short is never taken for a chain.
parallel_internal <- function(name) utils::getFromNamespace(name, "parallel")

cluster_runs <- new.env(parent = emptyenv())

dispatch_cluster <- function(cluster, bundle, starts, streams, counts,
                             log_lik) {
  chains <- length(starts)
  send_call <- parallel_internal("sendCall")
  cluster_runs$count <- (if (is.null(cluster_runs$count)) 0 else
    cluster_runs$count) + 1
  st <- new.env(parent = emptyenv())
  st$cluster <- cluster
  st$run <- paste(session_id(), cluster_runs$count)
  st$busy <- integer(length(cluster))
  st$outs <- vector("list", chains)
  # A chain on this machine says here, while it runs, which process runs
  # it: that process can be interrupted without losing the node.
  st$markers <- tempfile("tessel-chains-")
  dir.create(st$markers)
  on.exit(unlink(st$markers, recursive = TRUE), add = TRUE)
  next_chain <- 1L
  launch <- function(i) {
    k <- next_chain
    next_chain <<- next_chain + 1L
    send_call(cluster[[i]], cluster_chain,
              list(k, bundle, starts, streams, counts, log_lik,
                   file.path(st$markers, k)),
              tag = list(run = st$run, chain = k))
    st$busy[i] <- k
  }
  failure <- NULL
  # A node lost on the way (its connection broken) ends the run; the chains
  # on the other nodes are stopped first.
  broken <- function(e) {
    try(stop_cluster_chains(st), silent = TRUE)
    stop(e)
  }
  withRestarts(withCallingHandlers({
    for (i in seq_len(min(length(cluster), chains))) launch(i)
    while (any(st$busy > 0)) {
      got <- receive_chain(st)
      if (is.null(got)) next
      st$busy[got$node] <- 0L
      value <- got$value
      out <- if (is.list(value)) value$out
      if (!is.list(out)) {
        cond <- if (is.list(value) && !is.null(value$error)) value$error else
          if (is.list(value) && isTRUE(value$stopped)) {
            simpleError("the chain was interrupted on its worker")
          } else {
            simpleError(paste(as.character(value), collapse = "\n"))
          }
        failure <- list(k = got$chain, cond = cond)
        break
      }
      st$outs[[got$chain]] <- out
      if (next_chain <= chains) launch(got$node)
    }
  }, error = broken, interrupt = function(e) {
    stop_cluster_chains(st)
    progress_line("interrupted: the unfinished chains were stopped")
    kept <- vapply(st$outs, function(out) is.list(out) && !isTRUE(out$lost),
                   logical(1))
    if (any(kept)) invokeRestart("tessel_keep_chains")
  }), tessel_keep_chains = function() NULL)
  if (!is.null(failure)) {
    stop_cluster_chains(st)
    stop(chain_error(failure$k, chains, failure$cond, st$outs))
  }
  st$outs
}

# The next reply of a node running a chain of this run, as the node, the
# chain and the value; NULL for a reply of an earlier run.
receive_chain <- function(st) {
  busy <- which(st$busy > 0)
  got <- parallel_internal("recvOneResult")(st$cluster[busy])
  tag <- got$tag
  if (!is.list(tag) || !identical(tag$run, st$run)) return(NULL)
  list(node = busy[got$node], chain = tag$chain, value = got$value)
}

# Stops the chains still running on the cluster and reads their replies, so
# the nodes are left idle with nothing unread. Chains on this machine are
# interrupted (they reply at once); others are waited for. A chain that
# finishes meanwhile is kept.
stop_cluster_chains <- function(st) {
  host <- Sys.info()[["nodename"]]
  sockets <- all(vapply(st$cluster, function(node) {
    inherits(node$con, "sockconn")
  }, logical(1)))
  signalled <- rep(FALSE, length(st$cluster))
  quiet_since <- proc.time()[["elapsed"]]
  told <- FALSE
  while (any(st$busy > 0)) {
    told <- tell_waiting(told, signalled[st$busy > 0], quiet_since)
    for (i in which(st$busy > 0 & !signalled)) {
      pid <- chain_process(file.path(st$markers, st$busy[i]), host)
      if (!is.na(pid)) {
        tools::pskill(pid, tools::SIGINT)
        signalled[i] <- TRUE
        quiet_since <- proc.time()[["elapsed"]]
      }
    }
    busy <- which(st$busy > 0)
    if (sockets) {
      ready <- socketSelect(lapply(st$cluster[busy], function(node) node$con),
                            timeout = 0.05)
      if (!any(ready)) {
        if (all(signalled[busy]) &&
            proc.time()[["elapsed"]] - quiet_since > 60) {
          library_error(sprintf(
            "the cluster's node%s %s did not answer after %s chain was stopped; the cluster cannot be used again: stop it and make a new one.",
            if (length(busy) > 1) "s" else "", paste(busy, collapse = ", "),
            if (length(busy) > 1) "their" else "its"))
        }
        next
      }
    }
    got <- receive_chain(st)
    if (is.null(got)) next
    st$busy[got$node] <- 0L
    out <- if (is.list(got$value)) got$value$out
    st$outs[got$chain] <- list(
      if (is.list(out) && !isTRUE(out$interrupted)) out else list(lost = TRUE))
  }
}

# Says once, after a second, that chains which cannot be interrupted from
# here (on another machine) are being waited for.
tell_waiting <- function(told, signalled, since) {
  if (!told && !all(signalled) && proc.time()[["elapsed"]] - since > 1) {
    progress_line("waiting for the chains on other machines to finish")
    return(TRUE)
  }
  told
}

# The process running a chain, from the file it keeps while it runs; NA
# when there is none yet, or it is on another machine.
chain_process <- function(marker, host) {
  if (!file.exists(marker)) return(NA_integer_)
  line <- tryCatch(readLines(marker, warn = FALSE), error = function(e) "")
  part <- strsplit(line[1], " ", fixed = TRUE)[[1]]
  if (length(part) != 2 || !identical(part[1], host)) return(NA_integer_)
  suppressWarnings(as.integer(part[2]))
}

# Runs chain k on a cluster's node and always answers: with the chain's
# output, its error, or that it was interrupted (the node's own loop would
# otherwise answer nothing, and its next reply would be taken for this one).
cluster_chain <- function(k, bundle, starts, streams, counts, log_lik,
                          marker) {
  on.exit(unlink(marker))
  tryCatch({
    mark_process(marker)
    list(out = chain_task(k, bundle, starts, streams, counts, log_lik))
  }, error = function(e) {
    e$call <- NULL
    list(error = e)
  }, interrupt = function(e) list(stopped = TRUE))
}

progress_line <- function(text) cat(text, "\n", sep = "", file = stderr())
