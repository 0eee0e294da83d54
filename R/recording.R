# What a run records: the monitored nodes, the memory their traces take, and
# the draws kept when the user interrupts the run.

# Names of the nodes to record: those asked for, or by default every free
# stochastic node and every deterministic node but the predictors, whose
# traces hold one value per data row: the predictor nodes, and expressions
# or R functions that observed data read with one value per element.
monitor_names <- function(monitor, nodes, node_names, fn) {
  if (is.null(monitor)) {
    rows <- per_element_predictors(nodes)
    keep <- vapply(seq_along(nodes), function(i) {
      !is_observed(nodes[[i]]) && !rows[i] &&
        !identical(kind_info(node_kind(nodes[[i]]))$trace, "rows")
    }, logical(1))
    return(node_names[keep])
  }
  if (!is.character(monitor) || anyNA(monitor)) {
    argument_error(sprintf(
      "%s: 'monitor' must be the names of nodes to record, for example monitor = c(\"b\", \"tau\").",
      fn))
  }
  unknown <- setdiff(monitor, node_names)
  if (length(unknown) > 0) {
    argument_error(sprintf("%s: 'monitor' names '%s', which is not a node of the model; the nodes are %s.",
                           fn, unknown[1],
                           paste0("'", node_names, "'", collapse = ", ")))
  }
  # Observed nodes have no trace, but for their imputed values.
  observed <- node_names[vapply(nodes, function(node) {
    is_observed(node) && length(missing_positions(node)) == 0
  }, logical(1))]
  data <- intersect(monitor, observed)
  if (length(data) > 0) {
    argument_error(sprintf("%s: 'monitor' names '%s', which is observed data and has no trace.",
                           fn, data[1]))
  }
  node_names[node_names %in% monitor]
}

# Which nodes are expressions or R functions that an observed node of
# several elements reads, as a parameter of one value per element, with
# as many elements as it has: predictors written by hand.
per_element_predictors <- function(nodes) {
  rows <- logical(length(nodes))
  computed <- c("expression.deterministic", "deterministic")
  for (node in nodes) {
    kind <- node_kind(node)
    info <- kind_info(kind)
    n <- length(node)
    if (!is_observed(node) || is_deterministic(node) || n < 2 ||
        !isTRUE(info$element_form)) next
    env <- attr(node, "env", exact = TRUE)
    # (a categorical's weights and the cutpoints are not one per element)
    params <- names(info$params)[info$params != "weights" &
                                   names(info$params) != "cutpoints"]
    for (param in params) {
      expr <- attr(node, param, exact = TRUE)
      if (is.null(expr) || !is_plain_name(expr)) next
      for (ref in named_nodes(expr, env)) {
        j <- match_node(ref, nodes)
        if (j > 0 && node_kind(nodes[[j]]) %in% computed &&
            length(nodes[[j]]) == n) {
          rows[j] <- TRUE
        }
      }
    }
  }
  rows
}

# Bytes R lets this session allocate for vectors (R_MAX_VSIZE,
# mem.maxVSize()). Memory other processes hold now says nothing about what
# an allocation will get: the allocation itself reports its failure, with
# the size of the trace.
allocatable_bytes <- function() {
  max_vsize <- tryCatch(mem.maxVSize(), error = function(e) Inf)
  if (is.finite(max_vsize)) max_vsize * 2^20 else Inf
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}

# Refuses, before the run, traces that R cannot allocate: a trace longer
# than R's longest vector, or more memory in all than R's limit allows.
check_trace_size <- function(nodes, node_names, draws, fn) {
  cells <- vapply(nodes, function(node) as.numeric(length(node)), numeric(1)) *
    draws
  if (length(cells) == 0) return(invisible())
  longest <- which.max(cells)
  describe <- sprintf("%.0f draws of '%s' (%.0f values)", draws,
                      node_names[longest], length(nodes[[longest]]))
  if (cells[longest] > 2^52 || draws > .Machine$integer.max) {
    argument_error(sprintf(
      "%s: the trace of %s would hold %.4g values, more than an R vector can hold; thin more, run fewer iterations or record fewer nodes ('monitor').",
      fn, describe, cells[longest]))
  }
  bytes <- 8 * sum(cells)
  limit <- allocatable_bytes()
  if (bytes > limit) {
    argument_error(sprintf(
      "%s: the traces would take %s (%.4g values; the largest is %s), more than this R session can allocate (%s); thin more, run fewer iterations or record fewer nodes ('monitor').",
      fn, format_bytes(bytes), sum(cells), describe, format_bytes(limit)))
  }
  invisible()
}

# Evaluates a native run so that the user's first interrupt ends it at the
# next iteration with the draws kept so far; a second one ends it at once.
stop_on_interrupt <- function(expr) {
  asked <- FALSE
  withCallingHandlers(expr, interrupt = function(cond) {
    if (!asked && !is.null(findRestart("resume")) &&
        isTRUE(.Call("stopRun", PACKAGE = "tessel"))) {
      asked <<- TRUE
      invokeRestart("resume")
    }
  })
}

# Draws held by the traces of an interrupted run.
kept_draws <- function(raw) {
  for (trace in raw) {
    if (is.null(trace)) next
    return(if (is.null(dim(trace))) length(trace) else dim(trace)[1])
  }
  0L
}

# The chains a run returns, given what each holds (NULL for a chain that
# never started, list(lost = TRUE) for one stopped on its worker). Unless
# some chain was cut short, that is all of them. Otherwise every chain kept
# must have as many draws as the others (summaries and diagnostics compare
# chains draw by draw), so the result keeps the chains and the common
# length that hold the most draws, each cut to its first draws, and warns
# saying what it holds.
kept_chains <- function(outs, counts, fn) {
  asked <- counts$iterations %/% counts$thin
  held <- vapply(outs, function(out) {
    if (is.null(out) || isTRUE(out$lost)) NA_real_ else as.numeric(out$draws)
  }, numeric(1))
  lost <- vapply(outs, function(out) isTRUE(out$lost), logical(1))
  cut <- vapply(outs, function(out) isTRUE(out$interrupted), logical(1))
  if (!anyNA(held) && !any(cut)) return(outs)
  ran <- which(!is.na(held))
  by_size <- ran[order(-held[ran], ran)]
  totals <- held[by_size] * seq_along(by_size)
  # Ties go to more chains.
  best <- max(which(totals == max(totals)))
  keep <- sort(by_size[seq_len(best)])
  draws <- as.integer(min(held[keep]))
  kept <- lapply(outs[keep], first_draws, draws)
  interrupted_warning(fn, draws, asked, keep, held, lost)
  structure(kept, interrupted = TRUE, draws = draws, kept_chains = keep)
}

# A chain's output cut to its first draws.
first_draws <- function(out, draws) {
  if (out$draws == draws) return(out)
  out$raw[] <- lapply(out$raw, function(trace) {
    if (is.null(trace)) return(NULL)
    d <- dim(trace)
    if (is.null(d)) return(trace[seq_len(draws)])
    rows <- seq_len(draws)
    trace <- switch(length(d), trace[rows], trace[rows, , drop = FALSE],
                    trace[rows, , , drop = FALSE])
    trace
  })
  if (!is.null(out$log_lik)) {
    out$log_lik <- out$log_lik[seq_len(draws), , , drop = FALSE]
  }
  out$draws <- draws
  out
}

interrupted_warning <- function(fn, draws, asked, keep = 1L, held = draws,
                                lost = FALSE) {
  if (length(held) == 1) {
    text <- sprintf(
      "%s: the run was interrupted; the result holds the %d draws recorded before it stopped (of %d).",
      fn, draws, asked)
  } else {
    left <- setdiff(seq_along(held), keep)
    text <- sprintf(
      "%s: the run was interrupted; the result holds the %d draws of chain%s %s recorded before it stopped (of %d per chain)",
      fn, draws, if (length(keep) > 1) "s" else "",
      paste(keep, collapse = ", "), asked)
    cut <- keep[held[keep] > draws]
    if (length(cut) > 0) {
      text <- paste0(text, sprintf(", cutting chain%s %s to as many",
                                   if (length(cut) > 1) "s" else "",
                                   paste(cut, collapse = ", ")))
    }
    if (length(left) > 0) {
      text <- paste0(text, "; left out: ", paste(vapply(left, function(k) {
        if (lost[k]) sprintf("chain %d (stopped on its worker)", k)
        else if (is.na(held[k])) sprintf("chain %d (not run)", k)
        else sprintf("chain %d (%d draws)", k, as.integer(held[k]))
      }, character(1)), collapse = ", "))
    }
    text <- paste0(text, ".")
  }
  warning(structure(
    class = c("tessel_interrupted", "warning", "condition"),
    list(message = text, call = NULL)
  ))
}

# A draws x rows x 1 trace as draws x rows. The library's traces are shared
# only by its result list, so the dimensions change in place: `dim<-` would
# copy a trace that can be the largest object of the session.
drop_trace_column <- function(trace) {
  .Call("dropTraceColumn", trace, PACKAGE = "tessel")
}
