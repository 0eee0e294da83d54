# Observed data with missing values. The missing elements of an observed
# node become free elements of that node: the sweep draws them every
# iteration from the node's own distribution given its parameters (the
# "impute" update, after every free node's), and every other update reads
# the completed data. That draw is exact only when no other node reads the
# data, so a node with missing values that another node reads is refused.
# The run works on a copy of the node; the user's node keeps its NA.

# The kinds whose missing elements the library can draw.
imputable_kinds <- c("normal", "lognormal", "student.t", "uniform", "gamma",
                     "beta", "exponential", "bernoulli", "binomial",
                     "poisson", "negbin", "negbin.mean")

# Positions (from 1) of the missing elements of observed node `node`:
# those marked on the run's copy, else its NA; none for other nodes.
missing_positions <- function(node) {
  at <- attr(node, "tessel.missing", exact = TRUE)
  if (!is.null(at)) return(at)
  if (!is_observed(node) || is_deterministic(node)) return(integer())
  which(is.na(as.vector(unclass_node(node))))
}

# "elements 3, 7 and 12" or "rows 3, 7, ... (40 in all)", for messages.
positions_text <- function(at, what = "element", shown = 6) {
  n <- length(at)
  label <- if (n == 1) what else paste0(what, "s")
  listed <- if (n <= shown) {
    if (n == 1) format(at)
    else paste(paste(at[-n], collapse = ", "), "and", at[n])
  } else {
    sprintf("%s, ... (%d in all)", paste(at[seq_len(shown)], collapse = ", "),
            n)
  }
  paste(label, listed)
}

# Refuses missing values the sweep cannot impute and gives each observed
# node with missing values a copy of its own for the run, its missing
# elements filled with values of finite density (the library puts the
# distribution's mean at its starting parameters there before the first
# sweep). Returns the nodes and the checked model with the copies in place.
prepare_missing <- function(nodes, node_names, checked, sampler, fn) {
  for (i in seq_along(nodes)) {
    at <- missing_positions(nodes[[i]])
    if (length(at) == 0) next
    node <- nodes[[i]]
    kind <- node_kind(node)
    if (!(kind %in% imputable_kinds)) {
      argument_error(sprintf(
        "%s: node '%s' (%s data) has missing values at %s; missing values are imputed only in data of the kinds %s: remove those elements.",
        fn, node_names[i], kind_label(kind), positions_text(at),
        imputable_labels()))
    }
    if (sampler != "auto") {
      argument_error(sprintf(
        "%s: node '%s' has missing values at %s; the joint sampler does not impute them: use sampler = \"auto\" (the default), or remove them.",
        fn, node_names[i], positions_text(at)))
    }
    copy <- fresh_storage(node)
    attr(copy, "tessel.missing") <- as.integer(at)
    values <- as.vector(unclass_node(node))
    values[at] <- missing_fill(values[-at], kind)
    set_node_values(copy, values)
    nodes[[i]] <- copy
    checked$nodes[[i]] <- copy
  }
  list(nodes = nodes, checked = checked)
}

# A value inside the support of every kind that can be imputed: the
# observed elements' mean where the support is continuous, none where it
# is counts.
missing_fill <- function(observed, kind) {
  support <- kind_info(kind)$support
  centre <- if (length(observed) > 0) mean(observed) else NA_real_
  switch(support,
         real = if (is.finite(centre)) centre else 0,
         positive = if (is.finite(centre) && centre > 0) centre else 1,
         unit = 0.5,
         bounded = if (is.finite(centre)) centre else 0.5,
         0)
}

# Refuses a node with missing values that another node reads: its missing
# elements would then need the update of a free node, not a draw from
# their own distribution.
check_missing_readers <- function(nodes, node_names, graph, fn) {
  for (i in seq_along(nodes)) {
    at <- missing_positions(nodes[[i]])
    if (length(at) == 0) next
    readers <- setdiff(graph$children[[i]]$index, i)
    if (length(readers) > 0) {
      argument_error(sprintf(
        "%s: node '%s' has missing values at %s and node '%s' reads it; missing values are imputed only in data that no other node reads (a response), not in data that other nodes read (a covariate): drop those rows.",
        fn, node_names[i], positions_text(at), node_names[readers[1]]))
    }
  }
  invisible()
}

# The impute updates of the sweep, one per observed node with missing
# values, after the free nodes' updates. `recorded` names the nodes whose
# traces are kept.
impute_items <- function(nodes, node_names, recorded = character()) {
  items <- list()
  for (i in seq_along(nodes)) {
    at <- missing_positions(nodes[[i]])
    if (length(at) == 0) next
    kind <- node_kind(nodes[[i]])
    item <- list(kind = "impute", node = i, descendants = integer(),
                 blanket = integer(), transform = 0L, lower = 0, upper = 1,
                 family = kind, params = kind_params(kind),
                 missing = as.integer(at),
                 record = as.numeric(node_names[i] %in% recorded),
                 name = node_names[i])
    attr(item, "why") <- sprintf(
      "%s (%d missing value%s of observed data)", rule_impute$description,
      length(at), if (length(at) == 1) "" else "s")
    items[[length(items) + 1]] <- item
  }
  items
}

# How many values of each observed node a run imputed, by node name.
imputed_counts <- function(nodes, node_names) {
  counts <- vapply(nodes, function(node) length(missing_positions(node)),
                   integer(1))
  stats::setNames(counts[counts > 0], node_names[counts > 0])
}

# The traces of imputed values, labelled by the positions they fill.
label_imputed <- function(traces, nodes, node_names) {
  for (i in seq_along(nodes)) {
    name <- node_names[i]
    at <- missing_positions(nodes[[i]])
    if (length(at) == 0 || is.null(traces[[name]])) next
    trace <- traces[[name]]
    if (length(dim(trace)) != 2) {
      trace <- matrix(as.numeric(trace), ncol = length(at))
    }
    colnames(trace) <- element_labels(name, nodes[[i]])[at]
    traces[[name]] <- trace
  }
  traces
}

# Drops the log-likelihood columns of imputed elements: only data are
# scored.
observed_log_lik <- function(ll, nodes, names, observed, counts) {
  keep <- unlist(lapply(seq_along(observed), function(k) {
    at <- missing_positions(nodes[[observed[k]]])
    keep <- rep(TRUE, counts[k])
    if (length(at) > 0) keep[at] <- FALSE
    keep
  }))
  if (all(keep)) return(ll)
  ll[, , keep, drop = FALSE]
}

# `updaters` (or a plan's rows) without the "impute" rows of observed nodes
# with missing values, which the sweep adds itself.
without_imputes <- function(updaters, nodes, node_names) {
  if (is.character(updaters)) updaters <- as.list(updaters)
  if (is.null(updaters) || !is.list(updaters) || is.null(names(updaters))) {
    return(updaters)
  }
  has_missing <- node_names[vapply(nodes, function(node) {
    length(missing_positions(node)) > 0
  }, logical(1))]
  drop <- names(updaters) %in% has_missing &
    vapply(updaters, identical, logical(1), "impute")
  if (!any(drop)) return(updaters)
  kept <- updaters[!drop]
  attr(kept, "complete") <- attr(updaters, "complete", exact = TRUE)
  kept
}

# One line: how many values each observed node had imputed.
print_imputed <- function(imputed) {
  if (length(imputed) == 0) return(invisible())
  cat(strwrap(paste0("imputed: ", paste0(
    names(imputed), " ", imputed, " value", ifelse(imputed == 1, "", "s"),
    collapse = ", "), " (drawn every sweep; monitor them to keep their draws)"),
    exdent = 2), sep = "\n")
  invisible()
}

# What to do about missing values in data that no distribution describes.
covariate_advice <- paste(
  "data that are no stochastic node cannot be imputed: a missing covariate",
  "or index needs a model of its own (a node with a distribution); drop",
  "those rows")

# Where data miss values: the rows of a matrix, else the elements.
missing_rows_text <- function(v, what = "element") {
  bad <- which(is.na(v))
  d <- dim(v)
  if (length(d) == 2) {
    return(positions_text(unique((bad - 1) %% d[1] + 1), "row"))
  }
  positions_text(bad, what)
}

imputable_labels <- function() {
  paste(unique(vapply(imputable_kinds, kind_label, character(1))),
        collapse = ", ")
}
