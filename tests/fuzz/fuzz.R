# Fuzz driver for the native entry points and the R interface.
#
#   Rscript tests/fuzz/fuzz.R [--seed S] [--batches B] [--cases N]
#                             [--budget SECONDS] [--messages K]
#   Rscript tests/fuzz/fuzz.R --replay ID [--seed S]
#
# Each batch of N cases runs in a child R process, so that a crash or a hang
# is seen here instead of ending the driver. A case is drawn from its own
# seed (S and its number), so any case can be replayed alone. Every case must
# end in a value or in a clear R error; after every case the session must be
# as before (R's generator usable and not held by the library, no sink left,
# no protection-stack imbalance). The driver prints the number of cases run
# and every finding (with --messages K, also the K most frequent errors),
# and exits with status 1 if there is any.
#
# The installed tessel is used (R_LIBS as usual).

# ---- hostile values -------------------------------------------------------

pick <- function(xs) xs[[sample.int(length(xs), 1)]]

hostile_number <- function() {
  pick(list(0, 1, -1, 0.5, NA_real_, NaN, Inf, -Inf, 1e308, -1e308, 5e-324,
            .Machine$integer.max, 2^31, 3.7))
}

# A value of some R type, shape and content.
hostile_value <- function(depth = 0) {
  len <- pick(list(0L, 1L, 1L, 3L, 64L, 1e4L))
  kind <- sample.int(16, 1)
  switch(kind,
    as.numeric(replicate(len, hostile_number())),
    rnorm(len),
    as.integer(sample(c(-2L, 0L, 1L, 2L, 5L, NA_integer_), len, TRUE)),
    sample(c(TRUE, FALSE, NA), len, TRUE),
    as.character(seq_len(len)),
    matrix(rnorm(6), 2, 3),
    matrix(rnorm(1), 1, 1),
    array(rnorm(24), c(2, 3, 4)),
    if (depth < 2) list(hostile_value(depth + 1), 1) else list(),
    new.env(),
    function(...) 1,
    NULL,
    # compact sequences: their data exist only when asked for
    if (len > 0) seq_len(len) else 1:1e10,
    as.numeric(seq_len(max(len, 1L))),
    quote(undefined_variable_zz),
    quote(stop("forced expression fails"))
  )
}

# ---- node objects ---------------------------------------------------------

kinds <- list(
  normal = c("mu", "tau"), uniform = c("lower", "upper"),
  gamma = c("alpha", "beta"), beta = c("alpha", "beta"),
  binomial = c("n", "p"), bernoulli = "p", deterministic = character(),
  linear.deterministic = c("X", "b"), logistic.deterministic = c("X", "b"),
  linear.grouped.deterministic = c("X", "b", "group"))

# R functions for R-function nodes: wrong types and lengths, errors, nested
# runs and logp calls, seed damage, interrupts of the generator.
hostile_function <- function(env) {
  pick(list(
    function(a) a,
    function(a) as.character(a),
    function(a) NULL,
    function(a) list(a),
    function(a) numeric(0),
    function(a) rep(a, 1e5),
    function(a) NA_real_,
    function(a) Inf,
    # compact sequences, materialised by the library: of the right length,
    # one too long, and one too large to allocate
    function(a) seq_along(a),
    function(a) as.numeric(seq_len(length(a) + 1L)),
    function(a) if (runif(1) < 0.5) 1:1e10 else a,
    function(a) stop("update function fails"),
    function(a) { warning("update function warns"); a },
    function(a) { if (runif(1) < 0.3) stop("sometimes fails"); a },
    function(a) { rm(".Random.seed", envir = globalenv()); a },
    function(a) {
      assign(".Random.seed", c(10403L, 1:3), envir = globalenv())
      a
    },
    function(a) {
      inner <- tessel::normal_node(0, mu = 0, tau = 1)
      tessel::run_model(inner, iterations = 5, burn = 0, adapt = 0)
      a
    },
    function(a) {
      y <- tessel::normal_node(1, mu = 0, tau = 1, observed = TRUE)
      tessel::logp(y) + a
    },
    function(a) {
      call <- quote(model(zz))
      attr(call, "env") <- env
      .Call("runModel", call, 1L, 0L, 0L, 1L, PACKAGE = "tessel")
      a
    }
  ))
}

# A raw node object: any value with protocol attributes, some of them
# missing, NULL or wrong, parameters naming other objects of the case.
raw_node <- function(env, others) {
  kind <- if (runif(1) < 0.9) names(kinds)[sample.int(length(kinds), 1)] else
    pick(list("Normal", "", NA_character_, 1, character(0), c("normal", "x")))
  value <- if (runif(1) < 0.85) {
    pick(list(0.5, c(0.1, 0.4, 0.9), rnorm(64), matrix(0.5, 3, 2),
              numeric(1e4) + 0.5, 1, 3))
  } else {
    hostile_value()
  }
  if (is.null(value) || is.environment(value) || is.function(value) ||
      is.symbol(value) || is.call(value) || is.list(value)) {
    value <- list(value)
  }
  x <- value
  params <- if (is.character(kind) && length(kind) == 1 && !is.na(kind) &&
                kind %in% names(kinds)) kinds[[kind]] else c("mu", "tau")
  for (p in params) {
    if (runif(1) < 0.04) next  # missing
    attr(x, p) <- if (runif(1) < 0.4 && length(others) > 0) {
      as.name(pick(as.list(others)))
    } else if (p == "group") {
      pick(list(c(1L, 2L, 3L), c(0L, 1L, 1L), c(1L, 9L, 1L), c(-1L, 1L, 1L),
                c(NA, 1L, 1L), 1:10000, c(1.5, 2, 1)))
    } else if (p == "X") {
      pick(list(matrix(rnorm(6), 3, 2), matrix(rnorm(3), 3, 1),
                matrix(1:6, 3, 2), matrix(rnorm(2e4), 1e4, 2),
                hostile_value()))
    } else if (runif(1) < 0.85) {
      pick(list(0, 1, 0.5, c(1, 2), matrix(1, 3, 2), c(0.2, 0.3, 0.4), 10))
    } else {
      hostile_value()
    }
  }
  if (identical(kind, "deterministic")) {
    if (runif(1) < 0.85) attr(x, "update.method") <- hostile_function(env) else
      attr(x, "update.method") <- hostile_value()
    args <- if (length(others) > 0) lapply(others, as.name) else list(0.5)
    attr(x, "call") <- pick(list(
      as.call(c(list(quote(deterministic_node), quote(f)), args)),
      quote(deterministic_node(f)), quote(deterministic_node), NULL,
      hostile_value()))
  }
  if (runif(1) < 0.95) {
    attr(x, "observed") <- if (runif(1) < 0.8) runif(1) < 0.5 else
      pick(list(NA, NA_real_, 1, "yes", c(TRUE, FALSE), logical(0), NULL))
  }
  if (runif(1) < 0.95) attr(x, "distributed") <- kind
  attr(x, "env") <- if (runif(1) < 0.9) env else
    pick(list(NULL, 1, globalenv(), emptyenv()))
  if (runif(1) < 0.98) {
    class(x) <- if (runif(1) < 0.9) "mcmc.object" else
      pick(list(c("mcmc.object", "x"), c("x", "mcmc.object")))
  }
  x
}

# Counts that are wrong, or small. Valid huge counts are left out: they ask
# for runs of hours, not for a failure.
hostile_count <- function() {
  if (runif(1) < 0.6) return(pick(list(0L, 1L, 10L, 100L, 200L)))
  pick(list(-1L, NA_integer_, NA_real_, 1e10, 2.5, "10", c(1L, 2L),
            integer(0), NULL, 2^31, TRUE, list(1)))
}

# ---- cases ----------------------------------------------------------------

# A case is a function that does one thing to the library.
native_case <- function() {
  env <- new.env()
  n <- sample.int(4, 1)
  names <- paste0("n", seq_len(n))
  for (i in seq_len(n)) {
    assign(names[i], raw_node(env, names[seq_len(i - 1)]), envir = env)
  }
  which_call <- runif(1)
  if (which_call < 0.7) {
    args <- lapply(names, as.name)
    if (runif(1) < 0.1) args <- c(args, list(quote(undefined_zz)))
    if (runif(1) < 0.1) args <- c(args, list(1.5))
    call <- as.call(c(list(quote(model)), args))
    attr(call, "env") <- if (runif(1) < 0.9) env else hostile_value()
    if (runif(1) < 0.2) attr(call, "progress") <- pick(list(TRUE, NA, "x"))
    if (runif(1) < 0.05) call <- hostile_value()
    counts <- replicate(4, if (runif(1) < 0.8) pick(list(10L, 0L, 1L, 200L)) else
      hostile_count(), simplify = FALSE)
    function() .Call("runModel", call, counts[[1]], counts[[2]], counts[[3]],
                     counts[[4]], PACKAGE = "tessel")
  } else {
    node <- if (runif(1) < 0.9) as.name(pick(as.list(names))) else hostile_value()
    where <- if (runif(1) < 0.9) env else hostile_value()
    function() .Call("logp", node, where, PACKAGE = "tessel")
  }
}

interface_case <- function() {
  ns <- asNamespace("tessel")
  f <- function(name) get(name, envir = ns)
  arg <- function() if (runif(1) < 0.6) pick(list(0, 1, 0.5, c(1, 2, 3),
                                                  matrix(0.5, 2, 2))) else
    hostile_value()
  kind <- sample.int(6, 1)
  build <- function() {
    m <- f("normal_node")(if (runif(1) < 0.7) 0 else arg(), 0, 1)
    nodes <- list(m = m)
    pieces <- sample.int(5, sample.int(3, 1))
    for (p in pieces) {
      node <- switch(p,
        f("normal_node")(arg(), m, pick(list(1, 0.01, 1e6, arg()))),
        f("gamma_node")(pick(list(1, 0.5, arg())), 1, 1),
        f("deterministic_node")(hostile_function(environment()), m),
        f("linear_node")(matrix(rnorm(pick(list(6, 2e4))), ncol = 2),
                         f("normal_node")(c(0, 0), 0, 1)),
        f("binomial_node")(pick(list(3, c(1, 2), arg())), 10, 0.5,
                           observed = TRUE))
      nodes[[paste0("x", length(nodes))]] <- node
    }
    nodes
  }
  counts <- list(iterations = if (runif(1) < 0.8) 20 else hostile_count(),
                 burn = if (runif(1) < 0.8) 0 else hostile_count(),
                 adapt = if (runif(1) < 0.8) pick(list(0, 100, 200)) else
                   hostile_count(),
                 thin = if (runif(1) < 0.9) 1 else hostile_count())
  switch(kind,
    function() do.call(f("run_model"), c(build(), counts)),
    function() do.call(f("run_model"), c(list(build()), counts)),
    function() f("logp")(build()[[1]]),
    function() f("normal_node")(arg(), arg(), arg(), observed = arg()),
    function() f("linear_grouped_node")(arg(), arg(), arg()),
    function() f("deterministic_node")(hostile_function(environment()), arg())
  )
}

# Copies of a node's value held where a run cannot see them (an
# environment, a nested list, a closure, an attribute, an S4 slot) must keep
# their values through the run: a case returns a finding when one changed.
methods::setClass("fuzzHolder", representation(x = "numeric"))

copies_case <- function() {
  f <- function(name) get(name, envir = asNamespace("tessel"))
  n <- pick(list(64L, 65L, 200L, 1000L))
  b <- f("normal_node")(rnorm(n), mu = 0, tau = 1)
  d <- f("deterministic_node")(~ b * 2)
  y <- f("normal_node")(rnorm(n), mu = b, tau = 1, observed = TRUE)
  copy <- function(x) if (runif(1) < 0.5) unclass(x) else structure(x)
  keep <- new.env()
  keep$b <- copy(b)
  keep$d <- copy(d)
  holders <- list(
    environment = keep,
    list = list(list(list(copy(b)))),
    closure = local({ held <- copy(b); function() held }),
    attribute = structure(1, held = copy(d)),
    slot = methods::new("fuzzHolder", x = as.numeric(copy(b))))
  read <- function() list(keep$b, keep$d, holders$list[[1]][[1]][[1]],
                          holders$closure(), attr(holders$attribute, "held"),
                          holders$slot@x)
  before <- lapply(read(), function(x) as.numeric(x) + 0)
  chains <- pick(list(1L, 1L, 2L))
  sampler <- pick(list("auto", "joint"))
  function() {
    f("run_model")(b, d, y, iterations = 5, burn = 0, adapt = 0,
                   chains = chains, sampler = sampler, progress = FALSE)
    after <- lapply(read(), as.numeric)
    changed <- which(!mapply(identical, before, after))
    if (length(changed) > 0) {
      return(structure(sprintf("a run wrote into a copy held in %s",
                               paste(c("an environment", "an environment",
                                       "a nested list", "a closure",
                                       "an attribute", "an S4 slot")[changed],
                                     collapse = ", ")),
                       class = "fuzz_finding"))
    }
    invisible(TRUE)
  }
}

# One chain failing among several, run in this session: the run must end
# with an error naming that chain, keep the chains before it in `partial`
# and put the nodes back; with no failure, it returns every chain. A broken
# promise is reported as an unclear error.
chain_case <- function() {
  ns <- asNamespace("tessel")
  f <- function(name) get(name, envir = ns)
  chains <- sample(2:4, 1)
  failing <- sample.int(chains, 1)
  fail_after <- pick(list(1, 2, 5, 20, Inf))
  how <- pick(list("error", "non-finite", "wrong length"))
  sampler <- pick(list("auto", "joint"))
  iterations <- pick(list(30, 60))
  calls <- 0
  chain <- 0
  m <- f("normal_node")(0, mu = 0, tau = 1)
  # each chain starts at its number, which the function sees exactly once
  watch <- f("deterministic_node")(function(a) {
    v <- as.numeric(a)[1]
    if (v %in% seq_len(chains)) {
      chain <<- v
      calls <<- 0
    }
    calls <<- calls + 1
    if (chain == failing && calls > fail_after) {
      return(switch(how, error = stop("the chain's function fails"),
                    "non-finite" = a * NaN, "wrong length" = c(a, a)))
    }
    a
  }, m)
  y <- f("normal_node")(c(0.2, -0.1), mu = watch, tau = 1, observed = TRUE)
  broken <- function(what) stop(paste("chain failure check:", what))
  function() {
    e <- tryCatch({
      fit <- f("run_model")(m = m, watch = watch, y = y,
                            iterations = iterations, burn = 0, adapt = 0,
                            chains = chains, sampler = sampler,
                            inits = function(k) list(m = k))
      NULL
    }, error = function(e) e)
    if (!is.null(e) && !inherits(e, "tessel_chain_error")) {
      broken(paste("not reported as a chain's failure:", conditionMessage(e)))
    }
    if (is.infinite(fail_after)) {
      if (!is.null(e)) broken(conditionMessage(e))
      if (!identical(fit$settings$chains, as.integer(chains))) {
        broken("a run with no failure lost chains")
      }
      return(fit)
    }
    if (is.null(e)) broken("a failing chain was not reported")
    prefix <- sprintf("chain %d of %d: ", failing, chains)
    if (!identical(e$chain, as.integer(failing)) ||
        !startsWith(conditionMessage(e), prefix)) {
      broken(paste("the error names another chain:", conditionMessage(e)))
    }
    before <- seq_len(failing - 1)
    kept <- if (is.null(e$partial)) integer() else
      e$partial$settings$kept_chains
    if (!identical(as.integer(kept), before)) {
      broken("the chains finished before the failure are not all kept")
    }
    if (!identical(as.numeric(m), 0) || !identical(as.numeric(watch), 0)) {
      broken("the nodes were not put back")
    }
    stop(e)
  }
}

# ---- one case, with its checks -------------------------------------------

# Messages that are no clear error: internal failures of the library or R.
unclear <- c("unknown failure", "invalid node conversion", "std::",
             "stack imbalance", "protect", "unprotect", "segfault",
             "memory not mapped", "C stack", "bad_alloc", "basic_string",
             "vector::", "map::at", "chain failure check")

is_unclear <- function(msg) {
  any(vapply(unclear, grepl, logical(1), msg, fixed = TRUE))
}

probe_generator <- function() {
  # A library that believes it still holds R's generator stores its stale
  # state over .Random.seed at the next callback; logp() makes one.
  set.seed(99)
  saved <- .Random.seed
  runif(3)
  assign(".Random.seed", saved, envir = globalenv())
  env <- new.env()
  x <- structure(0.5, mu = quote(identity(0)), tau = 1, observed = TRUE,
                 distributed = "normal", env = env, class = "mcmc.object")
  .Call("logp", x, env, PACKAGE = "tessel")
  identical(.Random.seed, saved)
}

run_case <- function(seed, id) {
  set.seed((seed * 100003 + id) %% .Machine$integer.max)
  u <- runif(1)
  make <- if (u < 0.5) native_case else if (u < 0.83) interface_case else
    if (u < 0.92) copies_case else chain_case
  thunk <- tryCatch(make(), error = function(e) NULL)
  if (is.null(thunk)) return(list(outcome = "skipped", problem = NULL))
  warnings <- character()
  last_msg <- ""
  outcome <- withCallingHandlers(
    tryCatch({
      value <- NULL
      printed <- utils::capture.output(value <- thunk(), type = "message")
      # R prints (not warns) a protection-stack imbalance after .Call
      imbalance <- grep("stack imbalance", printed, value = TRUE)
      if (length(imbalance) > 0) warnings <- c(warnings, imbalance)
      # the native entry points report their failures as NULL, with the
      # message printed last
      if (inherits(value, "fuzz_finding")) {
        last_msg <- unclass(value)
        paste("finding:", last_msg)
      } else if (is.null(value)) {
        printed <- printed[nzchar(printed)]
        last_msg <- if (length(printed)) printed[length(printed)] else ""
        if (!nzchar(last_msg) || is_unclear(last_msg)) {
          paste("unclear library message:", last_msg)
        } else {
          "null"
        }
      } else {
        "value"
      }
    }, error = function(e) {
      msg <- conditionMessage(e)
      last_msg <<- msg
      if (!nzchar(msg) || is_unclear(msg)) {
        paste("unclear error:", msg)
      } else {
        "error"
      }
    }, interrupt = function(e) "interrupt"),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  problem <- NULL
  if (grepl("^(unclear|finding)", outcome) || outcome == "interrupt") {
    problem <- outcome
  }
  bad_warnings <- grep("imbalance|protect", warnings, value = TRUE)
  if (length(bad_warnings) > 0) {
    problem <- c(problem, paste("warning:", bad_warnings))
  }
  if (sink.number() != 0 || sink.number(type = "message") != 2) {
    problem <- c(problem, "a sink was left behind")
    while (sink.number() > 0) sink()
    sink(type = "message")
  }
  if (!isTRUE(tryCatch(probe_generator(), error = function(e) FALSE))) {
    problem <- c(problem, "R's generator still held by the library")
  }
  if (!identical(RNGkind()[1], "Mersenne-Twister")) RNGkind("Mersenne-Twister")
  list(outcome = if (grepl("^(unclear|finding)", outcome)) "unclear" else
         outcome,
       problem = problem, message = last_msg)
}

# ---- child and driver -----------------------------------------------------

child <- function(seed, first, n, out) {
  suppressPackageStartupMessages(library(tessel))
  con <- file(out, "w")
  on.exit(close(con))
  for (id in first:(first + n - 1)) {
    writeLines(paste("start", id), con)
    flush(con)
    res <- run_case(seed, id)
    problem <- if (is.null(res$problem)) "" else
      gsub("[\t\n]", " ", paste(res$problem, collapse = "; "))
    message <- substr(gsub("[\t\n]", " ", res$message), 1, 70)
    writeLines(paste("done", id, res$outcome, problem, message, sep = "\t"),
               con)
    flush(con)
  }
  writeLines("end", con)
}

parse_args <- function(args) {
  opts <- list(seed = 20261224, batches = 40, cases = 50, budget = 600,
               replay = NA, child = FALSE, first = 1, out = "",
               messages = 0)
  i <- 1
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (key == "child") {
      opts$child <- TRUE
      i <- i + 1
      next
    }
    opts[[key]] <- if (key == "out") args[i + 1] else as.numeric(args[i + 1])
    i <- i + 2
  }
  opts
}

driver <- function(opts) {
  script <- normalizePath(sub("^--file=", "",
                              grep("^--file=", commandArgs(FALSE), value = TRUE)))
  rscript <- file.path(R.home("bin"), "Rscript")
  started <- proc.time()[["elapsed"]]
  tally <- c(value = 0, null = 0, error = 0, skipped = 0)
  findings <- character()
  messages <- character()
  ran <- 0
  for (b in seq_len(opts$batches)) {
    if (proc.time()[["elapsed"]] - started > opts$budget) {
      cat(sprintf("time budget of %g s reached after %d batches\n",
                  opts$budget, b - 1))
      break
    }
    first <- (b - 1) * opts$cases + 1
    out <- tempfile(fileext = ".txt")
    status <- suppressWarnings(system2(
      rscript, c("--vanilla", shQuote(script), "--child", "--seed", opts$seed,
                 "--first", first, "--cases", opts$cases, "--out", shQuote(out)),
      stdout = FALSE, stderr = FALSE, timeout = 120))
    lines <- if (file.exists(out)) readLines(out) else character()
    unlink(out)
    done <- grep("^done", lines, value = TRUE)
    for (line in done) {
      part <- strsplit(line, "\t", fixed = TRUE)[[1]]
      outcome <- part[3]
      if (outcome %in% names(tally)) tally[outcome] <- tally[outcome] + 1
      if (length(part) >= 5 && nzchar(part[5])) {
        messages <- c(messages, gsub("[0-9]+", "#", part[5]))
      }
      if (length(part) >= 4 && nzchar(part[4])) {
        findings <- c(findings, sprintf("case %s: %s", part[2], part[4]))
      }
    }
    ran <- ran + length(done)
    if (!identical(status, 0L) || !("end" %in% lines)) {
      started_ids <- sub("^start ", "", grep("^start", lines, value = TRUE))
      last <- if (length(started_ids)) started_ids[length(started_ids)] else "?"
      findings <- c(findings, sprintf(
        "case %s: the child process %s (status %s)", last,
        if (identical(status, 124L)) "timed out" else "died", format(status)))
    }
  }
  cat(sprintf(paste("fuzz: seed %.0f, %d cases run (%d values, %d NULL with",
                    "the library's message, %d clear R errors, %d skipped)",
                    "in %.0f s\n"),
              opts$seed, ran, tally[["value"]], tally[["null"]],
              tally[["error"]], tally[["skipped"]],
              proc.time()[["elapsed"]] - started))
  if (length(messages) > 0 && isTRUE(opts$messages > 0)) {
    top <- sort(table(messages), decreasing = TRUE)
    top <- top[seq_len(min(length(top), opts$messages))]
    cat("fuzz: most frequent errors:\n")
    cat(sprintf("  %5d  %s", as.integer(top), names(top)), sep = "\n")
  }
  if (length(findings) == 0) {
    cat("fuzz: no findings\n")
    return(invisible(0))
  }
  cat(sprintf("fuzz: %d findings (replay with --replay ID --seed %.0f):\n",
              length(findings), opts$seed))
  cat(paste0("  ", findings), sep = "\n")
  quit(status = 1)
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (opts$child) {
  child(opts$seed, opts$first, opts$cases, opts$out)
} else if (!is.na(opts$replay)) {
  suppressPackageStartupMessages(library(tessel))
  print(run_case(opts$seed, opts$replay))
} else {
  driver(opts)
}
