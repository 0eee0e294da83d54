# Hostile input and failures part-way through a run: every case ends in a
# value or a clear error, and the session is left as it was.

test_that("runModel and runSweep refuse a first argument that is not a call", {
  cases <- list(
    list(value = "abc", type = "character"),
    list(value = c(1, 2, 3), type = "double"),
    list(value = list(1, 2), type = "list"),
    list(value = function() 1, type = "closure"),
    list(value = pairlist(quote(m), 1), type = "pairlist")
  )
  entries <- list(
    runModel = function(x) .Call("runModel", x, 1L, 0L, 0L, 1L,
                                 PACKAGE = "tessel"),
    runSweep = function(x) .Call("runSweep", x, 1L, 0L, 0L, 1L, list(),
                                 PACKAGE = "tessel")
  )
  m <- normal_node(0, mu = 0, tau = 1)
  for (entry in names(entries)) {
    for (case in cases) {
      x <- case$value
      attr(x, "env") <- environment()
      res <- capture_native(entries[[entry]](x))
      expect_null(res$value)
      expect_identical(res$message, paste0(
        "ERROR: the model must be a call whose arguments are the nodes; got ",
        case$type, "."), info = paste(entry, case$type))
    }
  }
  expect_identical(as.numeric(m), 0)
})

test_that("a missing 'observed' flag is refused for every kind, not taken as TRUE", {
  kinds <- list(
    list("normal", mu = 0, tau = 1),
    list("uniform", lower = 0, upper = 1),
    list("gamma", alpha = 1, beta = 1),
    list("beta", alpha = 1, beta = 1),
    list("binomial", n = 10, p = 0.5),
    list("bernoulli", p = 0.5)
  )
  for (kind in kinds) {
    for (flag in list(NA, NA_real_, NA_integer_, NaN, "no", list(TRUE))) {
      node <- do.call(raw_node, c(list(0.5 + 0), kind, list(observed = flag)))
      expect_identical(run_message(node),
                       "ERROR: 'observed' is NA or cannot be read as TRUE or FALSE.",
                       info = kind[[1]])
    }
    # what R reads as a logical keeps its meaning
    value <- if (kind[[1]] %in% c("binomial", "bernoulli")) 1 else 0.5
    for (flag in list(TRUE, 1, 1L, "TRUE", "true")) {
      node <- do.call(raw_node, c(list(value + 0), kind, list(observed = flag)))
      free <- raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE)
      out <- raw_run(free, node, iterations = 2L)
      expect_false(is.null(out), info = kind[[1]])
      expect_null(out[[2]], info = kind[[1]])
      expect_length(out[[1]], 2)
    }
  }
  node <- normal_node(0, mu = 0, tau = 1)
  attr(node, "observed") <- NA
  err <- condition_of(run_model(node, iterations = 10))
  expect_s3_class(err, "tessel_error")
  expect_match(conditionMessage(err), "'observed'", fixed = TRUE)
  res <- capture_native(raw_run(node, iterations = 1L))
  expect_null(res$value)
  expect_identical(res$message,
                   "ERROR: 'observed' is NA or cannot be read as TRUE or FALSE.")
})

test_that("runs started from an R-function node nest, with or without bars", {
  nested_run <- function(progress) {
    m <- normal_node(0, mu = 0, tau = 1)
    other <- normal_node(0, mu = 1, tau = 4)
    y <- normal_node(1, mu = other, tau = 1, observed = TRUE)
    inner <- list()
    seeds <- list()
    starts <- numeric()
    densities <- numeric()
    # calls: 1 when the node is built, 2 when run_model() first computes
    # it, then one per move of the run
    calls <- 0
    watch <- deterministic_node(function(a) {
      calls <<- calls + 1
      if (calls > 2 && length(inner) < 3) {
        seeds[[length(seeds) + 1]] <<- .Random.seed
        starts <<- c(starts, as.vector(other))
        fit <- run_model(other, y, iterations = 20, burn = 0, adapt = 0,
                         progress = progress)
        inner[[length(inner) + 1]] <<- fit$traces$other
        densities <<- c(densities, logp(y))
      }
      a
    }, m)
    set.seed(5)
    printed <- capture.output(
      fit <- run_model(m, watch, iterations = 400, burn = 0, adapt = 0,
                       progress = progress),
      type = "message")
    after <- runif(1)
    # each inner run drew from the state the outer run had stored when it
    # called back: run again from that state, it gives the same draws
    replayed <- lapply(seq_along(seeds), function(k) {
      assign(".Random.seed", seeds[[k]], envir = globalenv())
      other <<- normal_node(starts[k], mu = 1, tau = 4)
      run_model(other, y, iterations = 20, burn = 0, adapt = 0)$traces$other
    })
    list(outer = fit$traces$m, inner = inner, densities = densities,
         after = after, printed = printed, replayed = replayed)
  }
  quiet <- nested_run(FALSE)
  expect_length(quiet$outer, 400)
  expect_length(quiet$inner, 3)
  expect_true(all(lengths(quiet$inner) == 20))
  expect_true(all(is.finite(quiet$densities)))
  expect_identical(quiet$replayed, quiet$inner)
  # the inner runs continue the outer run's random stream, so a second
  # session of the same thing repeats it draw for draw
  again <- nested_run(FALSE)
  expect_identical(again[c("outer", "inner", "after")],
                   quiet[c("outer", "inner", "after")])
  with_bars <- nested_run(TRUE)
  expect_identical(with_bars[c("outer", "inner", "after")],
                   quiet[c("outer", "inner", "after")])
  # one bar, the outer run's: the inner runs draw none over it
  bar <- paste(with_bars$printed, collapse = "\n")
  expect_identical(lengths(regmatches(bar, gregexpr("0%   10", bar))), 1L)
})

test_that("a callback that damages .Random.seed fails cleanly and leaves the generator usable", {
  reference <- function() {
    m <- normal_node(0, mu = 0, tau = 1)
    set.seed(42)
    run_model(m, iterations = 50, burn = 0, adapt = 0)$traces$m
  }
  before <- reference()
  m <- normal_node(0, mu = 0, tau = 1)
  calls <- 0
  damage <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 5) {
      assign(".Random.seed", c(10403L, 1:5), envir = globalenv())
    }
    a
  }, m)
  set.seed(1)
  start <- as.vector(m)
  err <- condition_of(run_model(m, damage, iterations = 100, burn = 0,
                                adapt = 0))
  expect_match(conditionMessage(err), ".Random.seed", fixed = TRUE)
  # the generator's state was stored back, whole
  expect_length(.Random.seed, 626)
  seed <- .Random.seed
  y <- normal_node(1, mu = 0, tau = 1, observed = TRUE)
  logp(y)
  expect_identical(.Random.seed, seed)
  expect_identical(reference(), before)
  # a seed damaged before the run: refused when the sampler loads it,
  # after the model is built, with everything built released
  for (i in 1:3) {
    assign(".Random.seed", c(10403L, 1:5), envir = globalenv())
    err <- condition_of(run_model(m, y, iterations = 10, burn = 0, adapt = 0))
    expect_match(conditionMessage(err), ".Random.seed", fixed = TRUE)
  }
  expect_identical(reference(), before)
})

test_that("after a failure during adaptation deterministic nodes agree with what they read", {
  # d1 = 10 a; d2 fails once d1 passes a threshold. Per-node adaptation
  # (adapt >= 200) and the joint phase (adapt = 100) are both covered.
  for (adapt in c(1000, 100)) {
    a <- normal_node(0.23, mu = 0, tau = 1)
    d1 <- deterministic_node(function(a) 10 * a, a)
    d2 <- deterministic_node(function(d1) {
      if (d1 > 8) stop("d1 too large")
      d1 + 1
    }, d1)
    set.seed(3)
    err <- condition_of(run_model(a, d1, d2, iterations = 1e5, burn = 0,
                                  adapt = adapt))
    expect_identical(conditionMessage(err), "d1 too large")
    expect_lte(as.vector(d1), 8)
    expect_equal(as.vector(d1), 10 * as.vector(a), info = paste(adapt))
    expect_equal(as.vector(d2), as.vector(d1) + 1, info = paste(adapt))
  }
})

test_that("an elapsed time limit ends a native run with R's own condition", {
  on.exit(setTimeLimit(), add = TRUE)
  big <- normal_node(numeric(1000), mu = 0, tau = 1)
  outcome <- {
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    tryCatch(run_model(big, iterations = 1e6, burn = 0, adapt = 0,
                       thin = 1000),
             interrupt = function(e) "interrupt",
             error = function(e) conditionMessage(e))
  }
  setTimeLimit()
  expect_match(outcome, "elapsed time limit")
  # the session goes on
  expect_length(run_model(big, iterations = 10, burn = 0, adapt = 0)$traces$big,
                10 * 1000)
})

test_that("the library's message reaches R without the console being sunk", {
  m <- normal_node(0, mu = 0, tau = 1)
  sinks <- integer()
  spy <- suppressMessages(deterministic_node(function(a) {
    sinks <<- c(sinks, sink.number(type = "message"))
    message("update ", length(sinks))
    a
  }, m))
  # A kind the R interface does not know is left to the library's message.
  outside <- normal_node(c(1, 2), mu = m, tau = 1, observed = TRUE)
  attr(outside, "distributed") <- "Normal"
  sinks <- integer()
  printed <- capture.output({
    outside_sink <- sink.number(type = "message")
    err <- condition_of(run_model(m, spy, outside, iterations = 5, burn = 0,
                                  adapt = 0))
  }, type = "message")
  expect_s3_class(err, "tessel_library_error")
  expect_identical(conditionMessage(err), "unknown distribution:Normal")
  # the node was computed once before the run started, under the caller's
  # own sink, and its message reached it as printed
  expect_identical(sinks, outside_sink)
  expect_identical(printed, "update 1")
  # a failing run inside a run: each raises its own message
  inner_error <- NULL
  nest <- deterministic_node(function(a) {
    if (is.null(inner_error)) {
      inner_error <<- condition_of(run_model(m, outside, iterations = 1))
    }
    a
  }, m)
  fit <- run_model(m, nest, iterations = 5, burn = 0, adapt = 0)
  expect_identical(conditionMessage(inner_error),
                   "unknown distribution:Normal")
  expect_length(fit$traces$m, 5)
})

test_that("lazy copies of a node keep their values when the node is sampled", {
  # unclass(), structure() and `attributes<-` copy 64 or more elements
  # lazily; such a copy reads the node's storage until it is changed.
  b <- normal_node(numeric(64), mu = 0, tau = 1)
  strip <- function(x) {
    attributes(x) <- NULL
    x
  }
  by_unclass <- unclass(b)
  by_structure <- structure(b, note = "copy")
  by_attributes <- strip(b)
  in_list <- list(copy = unclass(b))
  in_frame <- local({
    copy <- unclass(b)
    run_model(b, iterations = 10, burn = 0, adapt = 0)
    copy
  })
  expect_true(any(as.vector(b) != 0))
  copies <- list(by_unclass = by_unclass, by_structure = by_structure,
                 by_attributes = by_attributes, in_list = in_list$copy,
                 in_frame = in_frame)
  for (name in names(copies)) {
    expect_true(all(as.vector(copies[[name]]) == 0), info = name)
  }
  # a node that is itself such a copy is sampled in storage of its own
  fresh <- normal_node(numeric(64), mu = 0, tau = 1)
  twin <- structure(fresh, note = "twin")
  run_model(twin, iterations = 10, burn = 0, adapt = 0)
  expect_true(all(as.vector(fresh) == 0))
  expect_true(any(as.vector(twin) != 0))
})

test_that("a model larger than R's protection stack fails with R's error and keeps nothing", {
  released <- FALSE
  local({
    env <- new.env()
    reg.finalizer(env, function(e) released <<- TRUE)
    n <- 20000  # three values each: more than the stack's 50,000 slots
    for (i in seq_len(n)) {
      assign(paste0("y", i), raw_node(c(0.1, 0.2), "normal", mu = c(0, 0),
                                      tau = c(1, 1), observed = TRUE,
                                      env = env), envir = env)
    }
    call <- as.call(c(list(quote(model)),
                      lapply(paste0("y", seq_len(n)), as.name)))
    attr(call, "env") <- env
    err <- tryCatch(.Call("runModel", call, 1L, 0L, 0L, 1L, PACKAGE = "tessel"),
                    error = function(e) conditionMessage(e))
    expect_match(err, "protection stack overflow", fixed = TRUE)
  })
  gc()
  expect_true(released)
  m <- normal_node(0, mu = 0, tau = 1)
  expect_length(run_model(m, iterations = 10, burn = 0, adapt = 0)$traces$m, 10)
})

test_that("a count whose conversion warns, under options(warn = 2), keeps nothing", {
  for (count in list(1e10, -1e10, NaN)) {
    released <- FALSE
    local({
      env <- new.env()
      reg.finalizer(env, function(e) released <<- TRUE)
      assign("m", raw_node(0 + 0, "normal", mu = 0, tau = 1, observed = FALSE,
                           env = env), envir = env)
      call <- quote(model(m))
      attr(call, "env") <- env
      old <- options(warn = 2)
      on.exit(options(old))
      outcome <- tryCatch(
        capture_native(.Call("runModel", call, count, 0L, 0L, 1L,
                             PACKAGE = "tessel"))$message,
        error = function(e) conditionMessage(e))
      expect_true(nzchar(outcome))
    })
    gc()
    expect_true(released, info = format(count))
  }
})

test_that("a run that stops early leaves its progress bar where it stopped", {
  m <- normal_node(0, mu = 0, tau = 1)
  calls <- 0
  stopper <- deterministic_node(function(a) {
    calls <<- calls + 1
    if (calls == 1000) stop("stopped at update 1000")
    a
  }, m)
  calls <- 0
  printed <- capture.output(
    err <- condition_of(run_model(m, stopper, iterations = 10000, burn = 0,
                                  adapt = 0, progress = TRUE)),
    type = "message")
  expect_identical(conditionMessage(err), "stopped at update 1000")
  bar <- paste(printed, collapse = "\n")
  stars <- lengths(regmatches(bar, gregexpr("*", bar, fixed = TRUE)))
  expect_gte(stars, 1)
  expect_lt(stars, 50)
  expect_false(grepl("*|", bar, fixed = TRUE))
})

# Runs the lines in a fresh R process with this library, then checks that
# the session is as sound as before: a restored .Random.seed survives logp()
# of a node whose parameter is computed, no run is taken as still live, and
# a later run draws its progress bar.
run_then_check_session <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tessel)",
    "node <- function(x, distributed, ...) {",
    "  attrs <- list(...)",
    "  for (name in names(attrs)) attr(x, name) <- attrs[[name]]",
    "  attr(x, 'distributed') <- distributed",
    "  attr(x, 'env') <- globalenv()",
    "  class(x) <- 'mcmc.object'",
    "  x",
    "}",
    "model <- function(...) {",
    "  call <- as.call(c(as.name('model'), as.list(substitute(list(...)))[-1]))",
    "  attr(call, 'env') <- globalenv()",
    "  call",
    "}",
    "for (attempt in 1:3) {",
    "  res <- tryCatch({",
    lines,
    "  }, error = function(e) e)",
    "}",
    "cat('outcome', if (inherits(res, 'error')) conditionMessage(res) else 'value', '\\n')",
    "set.seed(5)",
    "saved <- .Random.seed",
    "invisible(runif(1))",
    "assign('.Random.seed', saved, envir = globalenv())",
    "w <- 2",
    "z <- normal_node(1, mu = w * 1, tau = 1, observed = TRUE)",
    "lp <- logp(z)",
    "cat('seed', identical(.Random.seed, saved), '\\n')",
    "cat('logp', isTRUE(all.equal(lp, dnorm(1, 2, 1, log = TRUE))), '\\n')",
    "cat('live', .Call('stopRun', PACKAGE = 'tessel'), '\\n')",
    "cat('MARK\\n', file = stderr())",
    "b <- normal_node(0, mu = 0, tau = 1)",
    "fit <- run_model(b, iterations = 200, burn = 0, adapt = 0, progress = TRUE)",
    "cat('draws', length(fit$traces$b), '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  trimws(out)
}

test_that("R errors raised while reading compact sequences skip no C++ frame", {
  # 1:1e10 is a compact sequence: its length is known, but reaching its
  # data expands it, and 80 GB cannot be allocated.
  calls <- paste(
    "k <- 0",
    "a <- normal_node(0, mu = 0, tau = 1)",
    "f <- deterministic_node(function(a) { k <<- k + 1; if (k > 20) 1:1e10 else a }, a)",
    "y <- normal_node(c(0.1, 0.3), mu = f, tau = 1, observed = TRUE)",
    sep = "\n")
  cases <- list(
    list(name = "a checked R-function result",
         lines = c(calls, "run_model(a, f, y, iterations = 200, burn = 0, adapt = 0, progress = TRUE)"),
         outcome = "the sampler stopped",
         printed = "returned 10000000000 values (1 2 3 4 ... (10000000000 values)) for a node of 1"),
    # unchecked, the first element is taken, read without expanding the
    # rest (a rejected move puts back the value before it)
    list(name = "an unchecked R-function result",
         lines = c(calls, "set.seed(2)", paste(
           "out <- .Call('runJoint', model(a, f, y), 100L, 0L, 0L, 1L,",
           "list(strict_functions = FALSE), PACKAGE = 'tessel')"),
           "stopifnot(any(out$f == 1), all(out$f == 1 | out$f == out$a)); out"),
         outcome = "value"),
    list(name = "a parameter of a run",
         lines = c("big <- 1:1e10",
                   "p <- node(0, 'normal', mu = quote(big), tau = 1, observed = FALSE)",
                   ".Call('runModel', model(p), 10L, 0L, 0L, 1L, PACKAGE = 'tessel')"),
         outcome = "cannot allocate"),
    list(name = "a parameter of logp",
         lines = c("big <- 1:1e10",
                   "p <- node(0, 'normal', mu = quote(big), tau = 1, observed = TRUE)",
                   ".Call('logp', p, globalenv(), PACKAGE = 'tessel')"),
         outcome = "cannot allocate")
  )
  for (case in cases) {
    out <- run_then_check_session(case$lines)
    text <- paste(out, collapse = "\n")
    expect_true(any(startsWith(out, paste("outcome", case$outcome))),
                info = paste(case$name, text, sep = "\n"))
    if (!is.null(case$printed)) {
      expect_match(text, case$printed, fixed = TRUE, info = case$name)
    }
    for (line in c("seed TRUE", "logp TRUE", "live FALSE", "draws 200")) {
      expect_true(line %in% out, info = paste(case$name, line, text, sep = "\n"))
    }
    after <- out[seq_along(out) > match("MARK", out, nomatch = length(out))]
    expect_true(any(grepl("|----|", after, fixed = TRUE)),
                info = paste(case$name, "progress bar", text, sep = "\n"))
  }
})

test_that("a run writes no storage that a copy of a node kept anywhere reads", {
  methods::setClass("TesselHolder", representation(x = "numeric"),
                    where = globalenv())
  on.exit(methods::removeClass("TesselHolder", where = globalenv()), add = TRUE)
  holders <- list(
    environment = function(v) { e <- new.env(); e$copy <- v; function() e$copy },
    nested_list = function(v) { l <- list(list(copy = v)); function() l[[1]]$copy },
    closure = function(v) { copy <- v; function() copy },
    attribute = function(v) { a <- structure(1, held = v); function() attr(a, "held") },
    s4_slot = function(v) {
      s <- methods::new("TesselHolder", x = v)
      function() s@x
    }
  )
  copiers <- list(unclass = unclass,
                  structure = function(b) unclass(structure(b, note = "copy")))
  for (chains in c(1, 2)) {
    b <- normal_node(numeric(64), mu = 0, tau = 1)
    y <- normal_node(rep(1, 64), mu = b, tau = 1, observed = TRUE)
    reads <- list()
    for (h in names(holders)) for (c in names(copiers)) {
      reads[[paste(h, c)]] <- holders[[h]](copiers[[c]](b))
    }
    fit <- run_model(b, y, iterations = 10, burn = 0, adapt = 0,
                     chains = chains)
    for (name in names(reads)) {
      expect_true(all(reads[[name]]() == 0),
                  info = paste(name, chains, "chains"))
    }
    # the node variable holds the last state, where a second run carries on
    expect_true(any(as.vector(b) != 0), info = chains)
    expect_identical(as.vector(b), as.vector(fit$last[[1]]$b), info = chains)
  }
})

test_that("the run's own copies of the nodes stay linked and reach the caller", {
  set.seed(11)
  nodes <- list(m = normal_node(0, mu = 0, tau = 1e-4))
  m <- nodes$m
  scale <- 2
  # an R function that reads the node as a global, not through an argument
  doubled <- deterministic_node(function(s) m * s, scale)
  y <- normal_node(c(9.8, 10.3, 10.1), mu = doubled, tau = 4, observed = TRUE)
  fit <- run_model(nodes, doubled, y, iterations = 400, burn = 100,
                   adapt = 100)
  # the list passed holds the last state, and so does the name the
  # function reads
  expect_identical(as.vector(nodes$m), fit$last[[1]]$m)
  expect_identical(as.vector(m), fit$last[[1]]$m)
  expect_equal(as.vector(doubled), 2 * as.vector(m))
  expect_equal(fit$traces$doubled, 2 * fit$traces$m)
  # y ~ N(2 m, sd 0.5) with a flat prior: m ~ N(ybar / 2, 0.25 / sqrt(3));
  # 4 MCSE with at least 40 effective draws of 300
  expect_lt(abs(mean(fit$traces$m) - mean(c(9.8, 10.3, 10.1)) / 2),
            4 * 0.25 / sqrt(3) / sqrt(40))
  # nodes passed from an environment or a list, read by no other node
  e <- new.env()
  e$b <- normal_node(0, mu = 0, tau = 1)
  holder <- list(c = normal_node(0, mu = 0, tau = 1))
  fit <- run_model(b = e$b, c = holder[["c"]], iterations = 5, burn = 0,
                   adapt = 0)
  expect_identical(as.vector(e$b), fit$last[[1]]$b)
  expect_identical(as.vector(holder$c), fit$last[[1]]$c)
})

test_that("preparing a run touches no variable of the workspace it does not read", {
  # A scan of the environments where the nodes were built would force this
  # promise; the data left out are still found and named.
  e <- new.env()
  local({
    forced <- FALSE
    delayedAssign("lazy", {
      assign("forced", TRUE, envir = e)
      1
    })
    m <- normal_node(0, mu = 0, tau = 1)
    y <- normal_node(c(0.2, 0.4), mu = m, tau = 1, observed = TRUE)
    kept <- y
    unrelated <- normal_node(1, mu = 0, tau = 1, observed = TRUE)
  }, envir = e)
  warnings <- character()
  withCallingHandlers(
    run_model(m = e$m, iterations = 10, burn = 0, adapt = 0),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_false(e$forced)
  left_out <- grep("is not passed", warnings, value = TRUE)
  expect_length(left_out, 2)
  expect_match(left_out[1], "the observed node 'kept' reads the model's nodes",
               fixed = TRUE)
  expect_match(left_out[2], "the observed node 'y' reads the model's nodes",
               fixed = TRUE)
})
