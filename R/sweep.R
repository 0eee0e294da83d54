# The sweep sampler: which update each free node gets, and the description
# of the model graph handed to the library.

# Free scale of a node's elements: 0 none, 1 log, 2 logit, with bounds.
node_transform <- function(node) {
  info <- kind_info(node_kind(node))
  identity <- list(transform = 0L, lower = 0, upper = 1)
  scale <- if (is.null(info)) "identity" else info$scale
  if (scale == "log") {
    lower <- 0
    upper <- Inf
  } else if (scale == "logit") {
    lower <- scale_bound(node, info$bounds[1], 0)
    upper <- scale_bound(node, info$bounds[2], 1)
    if (is.null(lower) || is.null(upper) || !(lower < upper)) return(identity)
  } else {
    return(identity)
  }
  # A start on a bound has no free value: the identity scale moves it.
  v <- as.numeric(node)
  if (!all(v > lower & v < upper)) return(identity)
  if (is.finite(lower) && is.finite(upper)) {
    return(list(transform = 2L, lower = lower, upper = upper))
  }
  if (is.finite(lower)) return(list(transform = 1L, lower = lower, upper = 1))
  identity
}

# One bound of a node's free scale: the parameter `name` when it is a single
# number that names no node (bounds per element, or that move, leave the
# identity scale, where the density itself refuses what lies outside), the
# kind's fixed bound when the kind names none, NULL otherwise.
scale_bound <- function(node, name, fixed) {
  if (is.na(name)) return(fixed)
  env <- attr(node, "env", exact = TRUE)
  expr <- attr(node, name, exact = TRUE)
  if (length(named_nodes(expr, env)) > 0) return(NULL)
  value <- tryCatch(eval(expr, env), error = function(e) NULL)
  if (is.numeric(value) && length(value) == 1 && !is.na(value)) {
    as.double(value)
  }
}

# Union-find over 1..n, merging the sets of elements that one child element
# reads; representative labels 1..n.
merge_elements <- function(parent, sets) {
  find <- function(a) {
    while (parent[a] != a) a <- parent[a]
    a
  }
  for (s in sets) {
    if (length(s) < 2) next
    roots <- vapply(s, find, numeric(1))
    top <- min(roots)
    parent[roots] <- top
  }
  vapply(seq_along(parent), find, numeric(1))
}

# For a vector or matrix node j whose elements are conditionally
# independent given the rest of the model, the unit of each element (0 to
# U - 1, more than one unit) and, for every log-density of its blanket, the
# unit each of its elements reads (-1 for none). NULL when the structure is
# not recognised exactly: only direct element-wise parameters and linear,
# logistic or grouped predictors over data are understood.
# The X %*% b kinds whose element reach the sweep understands; other
# predictors (offsets, other links) are left to the generic updates.
predictor_kinds <- c("linear.deterministic", "logistic.deterministic",
                     "linear.grouped.deterministic", offset_predictor_kinds)

element_structure <- function(j, nodes, graph, reach) {
  node <- nodes[[j]]
  n <- length(node)
  if (n < 2) return(NULL)
  # every descendant must be a predictor reading j as its b, over data
  predictors <- list()
  for (d in reach$descendants) {
    dnode <- nodes[[d]]
    kind <- node_kind(dnode)
    if (is_expression_node(dnode)) {
      seen <- expression_reads(d, j, nodes, graph, c(j, reach$descendants))
      if (is.null(seen)) return(NULL)
      predictors[[as.character(d)]] <- list(kind = kind, reads = seen)
      next
    }
    if (!(kind %in% predictor_kinds)) return(NULL)
    from <- graph$parents[[d]]
    if (!predictor_reads_only_b(from, j, reach$descendants)) return(NULL)
    X <- design_of(dnode)
    if (is.null(X)) return(NULL)
    predictors[[as.character(d)]] <- list(kind = kind, X = X,
                                          group = attr(dnode, "group",
                                                       exact = TRUE))
  }
  # what each element of each child reads of j: one representative element
  # (NA for none), and the sets of elements that must share a unit
  parent <- seq_len(n)
  reads <- list()
  sets <- list()
  join <- function(rep_el, mine) {
    both <- !is.na(rep_el) & !is.na(mine) & rep_el != mine
    if (any(both)) sets <<- c(sets, Map(c, rep_el[both], mine[both]))
    ifelse(is.na(rep_el), mine, rep_el)
  }
  for (c in setdiff(reach$blanket, j)) {
    from <- graph$parents[[c]]
    len <- length(nodes[[c]])
    rep_el <- rep(NA_real_, len)
    for (r in seq_len(nrow(from))) {
      k <- from$index[r]
      via <- as.character(k)
      if (k != j && !(via %in% names(predictors))) next
      if (!from$plain[r]) return(NULL)
      if (k == j) {
        if (len != n) return(NULL)
        rep_el <- join(rep_el, seq_len(n))
        next
      }
      p <- predictors[[via]]
      if (!is.null(p$reads)) {
        if (length(p$reads$mine) != len) return(NULL)
        sets <- c(sets, p$reads$sets)
        rep_el <- join(rep_el, p$reads$mine)
        next
      }
      X <- p$X
      if (nrow(X) != len) return(NULL)
      if (p$kind == "linear.grouped.deterministic") {
        G <- nrow(node)
        if (is.null(G) || ncol(node) != ncol(X)) return(NULL)
        if (ncol(X) > 1) {
          sets <- c(sets, lapply(seq_len(G),
                                 function(g) g + G * (seq_len(ncol(X)) - 1)))
        }
        mine <- as.numeric(p$group)
      } else {
        nz <- X != 0 | is.na(X)
        if (all(nz)) {
          # dense: every row reads every element (unique() over the rows
          # would compare N rows of p)
          sets <- c(sets, list(seq_len(ncol(X))))
          mine <- rep(1L, nrow(X))
        } else {
          patterns <- unique(nz)
          sets <- c(sets, lapply(seq_len(nrow(patterns)),
                                 function(r) which(patterns[r, ])))
          mine <- max.col(nz * 1, ties.method = "first")
          mine[rowSums(nz) == 0] <- NA
        }
      }
      rep_el <- join(rep_el, mine)
    }
    reads[[as.character(c)]] <- rep_el
  }
  roots <- merge_elements(parent, sets)
  labels <- match(roots, unique(roots)) - 1L
  if (max(labels) == 0) return(NULL)
  terms <- list(list(node = j, map = labels))
  for (c in names(reads)) {
    r <- reads[[c]]
    terms[[length(terms) + 1]] <- list(
      node = as.integer(c),
      map = ifelse(is.na(r), -1L, labels[ifelse(is.na(r), 1, r)]))
  }
  structure <- list(units = labels, terms = terms)
  # Through an expression the scale of an element's conditional is unknown
  # in advance: slice steps find it.
  if (any(vapply(predictors, function(p) !is.null(p$reads), logical(1)))) {
    structure$method <- "slice"
  }
  structure
}


# A predictor node (linear, logistic or grouped) that reads free node j as
# its b and nothing else, over a real data matrix X: its X, else NULL.
plain_predictor <- function(d, j, nodes, graph, kinds) {
  dnode <- nodes[[d]]
  if (!(node_kind(dnode) %in% kinds)) return(NULL)
  from <- graph$parents[[d]]
  if (nrow(from) == 0 || !all(from$index == j) || !all(from$role == "b") ||
      !all(from$plain)) {
    return(NULL)
  }
  design_of(dnode)
}

# A predictor of kind `kind` with an offset, link(X b + offset), that reads
# free node j plainly as its b over a real data matrix, and whose offset is
# data or nodes that do not move with j: "fixed" when the offset cannot
# change during the run (data or observed nodes), "moving" when it reads
# free nodes (it must then hold one value per row); NULL otherwise.
predictor_offset <- function(d, j, nodes, graph, descendants, kind) {
  dnode <- nodes[[d]]
  if (node_kind(dnode) != kind) return(NULL)
  from <- graph$parents[[d]]
  if (!predictor_reads_only_b(from, j, descendants)) return(NULL)
  X <- design_of(dnode)
  if (is.null(X) || any(from$role[from$index != j] != "offset")) return(NULL)
  others <- unique(from$index[from$index != j])
  moving <- !all(vapply(nodes[others], is_observed, logical(1)))
  value <- tryCatch(eval(attr(dnode, "offset", exact = TRUE),
                         attr(dnode, "env", exact = TRUE)),
                    error = function(e) NULL)
  if (!is.numeric(value) || !(length(value) %in% c(1, nrow(X))) ||
      (moving && length(value) != nrow(X))) {
    return(NULL)
  }
  if (moving) "moving" else "fixed"
}

# The data matrix X of a predictor node, or NULL when X names a node (its
# value could move) or is not a real matrix.
design_of <- function(dnode) {
  env <- attr(dnode, "env", exact = TRUE)
  expr <- attr(dnode, "X", exact = TRUE)
  if (length(named_nodes(expr, env)) > 0) return(NULL)
  X <- tryCatch(eval(expr, env), error = function(e) NULL)
  if (!is.matrix(X) || !is.double(X) || anyNA(X) || is_node(X)) return(NULL)
  X
}

# How child c reads j or what is computed from it: the rows of its parents
# among `moving` (j and its descendants).
links_of <- function(c, graph, moving) {
  from <- graph$parents[[c]]
  keep <- from$index %in% moving
  if (!identical(names(from), c("index", "role", "plain"))) {
    return(from[keep, , drop = FALSE])
  }
  # the rows of an edge frame as `[` gives them, without its cost (the
  # rules ask for these links again and again while a plan is made)
  at <- which(keep)
  structure(list(index = from$index[at], role = from$role[at],
                 plain = from$plain[at]),
            class = "data.frame", row.names = attr(from, "row.names")[at])
}

# How the children of free node j read it, for the exact updates: the
# children, their kinds, the rows of their parents that move with j, and
# two tests: whether every child reads the moving part through one
# parameter `role`, plainly, and whether every child reads j itself
# (element by element, or all sharing a scalar j).
child_view <- function(ctx) {
  j <- ctx$j
  n <- length(ctx$node)
  moving <- c(j, ctx$reach$descendants)
  children <- setdiff(ctx$reach$blanket, j)
  kinds <- vapply(ctx$nodes[children], node_kind, character(1))
  links <- lapply(children, links_of, graph = ctx$graph, moving = moving)
  through <- function(role) {
    all(vapply(links, function(l) {
      nrow(l) > 0 && all(l$role == role) && all(l$plain) &&
        length(unique(l$index)) == 1
    }, logical(1)))
  }
  fits <- function(c) length(ctx$nodes[[c]]) == n || n == 1
  direct <- function() {
    all(vapply(links, function(l) all(l$index == j), logical(1))) &&
      all(vapply(children, fits, logical(1)))
  }
  list(children = children, kinds = kinds, links = links, through = through,
       direct = direct)
}

check_updaters <- function(updaters, free_names, fn, label = "updaters") {
  if (is.null(updaters)) return(list())
  if (is.character(updaters)) updaters <- as.list(updaters)
  if (!is.list(updaters) || (length(updaters) > 0 &&
      (is.null(names(updaters)) || any(!nzchar(names(updaters)))))) {
    argument_error(sprintf(
      "%s: 'updaters' must be a named list, for example list(tau = \"slice\").",
      fn))
  }
  known <- names(update_rules())
  for (name in names(updaters)) {
    u <- updaters[[name]]
    if (!is.character(u) || length(u) != 1 || !(u %in% known)) {
      argument_error(sprintf(
        "%s: %s: the update of '%s' must be one of %s.", fn, label, name,
        paste0("\"", known, "\"", collapse = ", ")))
    }
    if (!(name %in% free_names)) {
      argument_error(sprintf(
        "%s: %s: '%s' is not a free node of the model.", fn, label, name))
    }
  }
  updaters
}

# The updates of the sweep, in the order the free nodes are given: for each
# free node the first rule that applies, or the one `updaters` names. Each
# item carries the node's name and, in `why`, the rule's description and
# why the rules tried before it refused.
plan_updates <- function(nodes, node_names, det_order, updaters, fn,
                         graph = model_graph(nodes), recorded = character()) {
  free <- which(!vapply(nodes, is_deterministic, logical(1)) &
                  !vapply(nodes, is_observed, logical(1)))
  complete <- isTRUE(attr(updaters, "complete", exact = TRUE))
  label <- if (complete) "plan" else "updaters"
  updaters <- without_imputes(updaters, nodes, node_names)
  updaters <- check_updaters(updaters, node_names[free], fn, label)
  if (complete) {
    missing <- setdiff(node_names[free], names(updaters))
    if (length(missing) > 0) {
      argument_error(sprintf(
        "%s: plan: free node '%s' has no row (make the plan with sweep_plan() on the same nodes).",
        fn, missing[1]))
    }
  }
  rules <- update_rules()
  end_cache <- start_structure_cache(nodes)
  on.exit(end_cache(), add = TRUE)
  # a node given another update by name stays out of any block (a block
  # update asked for by name is the block's)
  pinned <- free[vapply(node_names[free], function(name) {
    !is.null(updaters[[name]]) &&
      !(updaters[[name]] %in% c("conjugate_normal", "logistic_block"))
  }, logical(1))]
  plan <- list()
  for (j in free) {
    asked <- updaters[[node_names[j]]]
    if (is.null(asked)) {
      chosen <- choose_rule(j, nodes, graph, det_order, node_names, pinned)
      item <- chosen$item
      refused <- chosen$refused
    } else {
      item <- ask_rule(asked, j, nodes, graph, det_order, node_names, pinned)
      if (!is.list(item)) {
        argument_error(sprintf(
          "%s: %s: node '%s' cannot be updated by \"%s\": %s.", fn, label,
          node_names[j], asked, item))
      }
      refused <- c(asked = "asked for")
    }
    item$name <- node_names[j]
    attr(item, "why") <- paste0(plan_why(rules[[item$kind]]$description,
                                         refused), block_note(item, j,
                                                              node_names))
    plan[[length(plan) + 1]] <- item
  }
  # the imputations come last, after every free node, and a predictor is
  # deferred only where nothing that moves reads it
  defer_predictors(c(plan, impute_items(nodes, node_names, recorded)), nodes,
                   graph)
}

# For a node drawn in one block with others, which: "" otherwise.
block_note <- function(item, j, node_names) {
  with <- switch(if (is.null(item$form)) "" else item$form,
                 block = setdiff(item$members, j),
                 member = item$leader,
                 integer())
  if (length(with) == 0) return("")
  sprintf(" (in one block with %s)",
          paste0("'", node_names[with], "'", collapse = ", "))
}

# The why of a plan row: the chosen rule's description, then each rule
# tried before it and its refusal, the nearest miss first.
plan_why <- function(description, refused) {
  if (identical(names(refused), "asked")) {
    return(paste0(description, " (asked for)"))
  }
  if (length(refused) == 0) return(description)
  refused <- rev(refused)
  paste0(description, "; not ",
         paste0(names(refused), ": ", refused, collapse = "; not "))
}

# The plan with node indices moved to positions in the call, whose order
# is run_order.
plan_for_call <- function(plan, run_order) {
  at <- function(i) as.integer(match(i, run_order))
  lapply(plan, function(item) {
    item$node <- at(item$node)
    item$descendants <- at(item$descendants)
    item$blanket <- at(item$blanket)
    for (field in c("children", "predictor", "binomial", "bernoulli",
                    "members", "leader", "deferred", "coefficients", "sources")) {
      if (!is.null(item[[field]])) item[[field]] <- at(item[[field]])
    }
    if (!is.null(item$terms)) {
      item$terms <- lapply(item$terms, function(t) {
        t$node <- at(t$node)
        t$map <- as.integer(t$map)
        t
      })
      item$units <- as.integer(item$units)
    }
    item
  })
}

updater_table <- function(plan, acceptance) {
  plain_frame(node = vapply(plan, `[[`, character(1), "name"),
              update = vapply(plan, `[[`, character(1), "kind"),
              acceptance = ifelse(is.nan(acceptance), NA_real_,
                                  as.numeric(acceptance)))
}
