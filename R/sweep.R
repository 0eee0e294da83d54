# The sweep sampler: which update each free node gets, and the description
# of the model graph handed to the library.

# Whether the library's log-densities have their element-by-element form,
# which element-wise updates read.
native_element_form <- TRUE

# Updates a user may ask for by name, and what each is.
update_names <- c(
  conjugate_normal = "exact draws from a Gaussian conditional",
  conjugate_gamma = "exact draws from a gamma conditional",
  conjugate_beta = "exact draws from a beta conditional",
  polya_gamma = "exact draws given Polya-Gamma latent variables",
  slice = "slice sampling, element by element",
  block = "adaptive block random walk",
  block_independence = "adaptive block walk, then independence proposals from the fitted posterior",
  elementwise = "random walks or slice steps on conditionally independent elements",
  bernoulli = "exact two-point draws",
  lattice = "slice sampling on the whole numbers, element by element",
  proposal = "the node's own proposal, judged on its blanket"
)

# Free scale of a node's elements: 0 none, 1 log, 2 logit, with bounds.
node_transform <- function(node) {
  kind <- node_kind(node)
  scale <- family_transform(node)
  if (!is.null(scale)) return(scale)
  if (kind == "gamma") return(list(transform = 1L, lower = 0, upper = 1))
  if (kind == "beta") return(list(transform = 2L, lower = 0, upper = 1))
  if (kind == "uniform") {
    env <- attr(node, "env", exact = TRUE)
    bounds <- lapply(c("lower", "upper"), function(name) {
      expr <- attr(node, name, exact = TRUE)
      if (length(named_nodes(expr, env)) > 0) return(NULL)
      value <- tryCatch(eval(expr, env), error = function(e) NULL)
      if (is.numeric(value) && length(value) == 1 && is.finite(value)) value
    })
    if (!is.null(bounds[[1]]) && !is.null(bounds[[2]]) &&
        bounds[[1]] < bounds[[2]]) {
      return(list(transform = 2L, lower = bounds[[1]], upper = bounds[[2]]))
    }
  }
  list(transform = 0L, lower = 0, upper = 1)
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
        patterns <- unique(nz)
        sets <- c(sets, lapply(seq_len(nrow(patterns)),
                               function(r) which(patterns[r, ])))
        mine <- max.col(nz * 1, ties.method = "first")
        mine[rowSums(nz) == 0] <- NA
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
  from[from$index %in% moving, , drop = FALSE]
}

# The exact update of free node j, if its children have exactly one of the
# structures whose full conditional is known: a list with the update's
# kind and what the library needs, or NULL (fall back).
conjugate_update <- function(j, nodes, graph, reach) {
  node <- nodes[[j]]
  kind <- node_kind(node)
  n <- length(node)
  moving <- c(j, reach$descendants)
  children <- setdiff(reach$blanket, j)
  child_kinds <- vapply(nodes[children], node_kind, character(1))
  links <- lapply(children, links_of, graph = graph, moving = moving)
  # each child reads the moving part through one parameter, plainly
  through <- function(role) {
    all(vapply(links, function(l) {
      nrow(l) > 0 && all(l$role == role) && all(l$plain) &&
        length(unique(l$index)) == 1
    }, logical(1)))
  }
  fits <- function(c) length(nodes[[c]]) == n || n == 1
  direct <- function() {
    all(vapply(links, function(l) all(l$index == j), logical(1))) &&
      all(vapply(children, fits, logical(1)))
  }
  if (kind == "normal") {
    if (length(children) == 0) {
      return(list(kind = "conjugate_normal", form = "direct",
                  children = integer()))
    }
    if (!all(child_kinds == "normal") && length(children) == 1 &&
        child_kinds %in% c("binomial", "bernoulli") && through("p")) {
      d <- links[[1]]$index[1]
      X <- plain_predictor(d, j, nodes, graph, "logistic.deterministic")
      if (!is.null(X) && is.null(dim(node)) && n == ncol(X) &&
          length(nodes[[children]]) == nrow(X)) {
        return(list(kind = "polya_gamma", children = children, predictor = d,
                    family = child_kinds))
      }
      return(NULL)
    }
    if (!all(child_kinds == "normal") || !through("mu")) return(NULL)
    if (direct()) {
      return(list(kind = "conjugate_normal", form = "direct",
                  children = children))
    }
    if (length(children) != 1) return(NULL)
    d <- links[[1]]$index[1]
    X <- plain_predictor(d, j, nodes, graph, "linear.deterministic")
    if (!is.null(X)) {
      if (!is.null(dim(node)) || n != ncol(X) ||
          length(nodes[[children]]) != nrow(X)) return(NULL)
      return(list(kind = "conjugate_normal", form = "linear",
                  children = children, predictor = d))
    }
    X <- plain_predictor(d, j, nodes, graph, "linear.grouped.deterministic")
    if (!is.null(X) && length(dim(node)) == 2 && ncol(node) == ncol(X) &&
        length(nodes[[children]]) == nrow(X)) {
      return(list(kind = "conjugate_normal", form = "grouped",
                  children = children, predictor = d))
    }
    return(NULL)
  }
  if (length(children) == 0) return(NULL)
  if (kind == "gamma" && all(child_kinds == "normal") && through("tau") &&
      direct()) {
    return(list(kind = "conjugate_gamma", children = children))
  }
  if (kind == "beta" && all(child_kinds %in% c("binomial", "bernoulli")) &&
      through("p") && direct()) {
    return(list(kind = "conjugate_beta",
                binomial = children[child_kinds == "binomial"],
                bernoulli = children[child_kinds == "bernoulli"]))
  }
  NULL
}

# The updates that apply to free node j, each as the description the
# library reads (node indices in the order of `nodes`), best first.
applicable_updates <- function(j, nodes, graph, det_order) {
  node <- nodes[[j]]
  kind <- node_kind(node)
  reach <- node_blanket(graph, nodes, j, det_order)
  base <- c(list(node = j, descendants = reach$descendants,
                 blanket = reach$blanket), node_transform(node))
  if (kind == "bernoulli") {
    return(list(bernoulli = c(list(kind = "bernoulli"), base)))
  }
  if (kind %in% count_kinds) {
    return(list(lattice = c(list(kind = "lattice"), base)))
  }
  if (kind %in% own_proposal_kinds) {
    return(list(proposal = c(list(kind = "proposal"), base)))
  }
  found <- list()
  exact <- conjugate_update(j, nodes, graph, reach)
  if (is.null(exact)) exact <- affine_update(j, nodes, graph, reach)
  if (is.null(exact)) exact <- family_update(j, nodes, graph, reach)
  if (!is.null(exact)) {
    found[[exact$kind]] <- c(exact, base[setdiff(names(base), "kind")])
  }
  scalar <- length(node) == 1
  slice <- c(list(kind = "slice"), base)
  block <- c(list(kind = "block"), base)
  if (scalar) return(c(found, list(slice = slice, block = block)))
  structure <- element_structure(j, nodes, graph, reach)
  if (is.null(structure)) {
    found <- c(found, regression_block(j, nodes, graph, reach, base))
    return(c(found, list(block = block, slice = slice)))
  }
  # conditionally independent elements: one at a time, in one pass when
  # the log-densities have their element form
  if (native_element_form) {
    found$elementwise <- c(list(kind = "elementwise"), base, structure)
  }
  c(found, list(slice = slice, block = block))
}

# Why a named update does not apply to a node, for the error message.
refusal_reason <- function(update, node) {
  switch(update,
    bernoulli = "it is not a Bernoulli node",
    lattice = "it is not a count node",
    proposal = "its kind has updates of its own",
    conjugate_normal = ,
    conjugate_gamma = ,
    conjugate_beta = ,
    polya_gamma = "its prior and children do not have that exact structure",
    elementwise = "its elements are not conditionally independent (they share a child, or a path through a node that is not a linear predictor or an expression that indexes them)",
    if (node_kind(node) == "bernoulli") "a Bernoulli node takes only \"bernoulli\""
    else if (node_kind(node) %in% count_kinds) "a count node takes only \"lattice\""
    else if (node_kind(node) %in% own_proposal_kinds) "this kind takes only \"proposal\""
    else "its structure does not allow it")
}

check_updaters <- function(updaters, free_names, fn) {
  if (is.null(updaters)) return(list())
  if (is.character(updaters)) updaters <- as.list(updaters)
  if (!is.list(updaters) || (length(updaters) > 0 &&
      (is.null(names(updaters)) || any(!nzchar(names(updaters)))))) {
    argument_error(sprintf(
      "%s: 'updaters' must be a named list, for example list(tau = \"slice\").",
      fn))
  }
  for (name in names(updaters)) {
    u <- updaters[[name]]
    if (!is.character(u) || length(u) != 1 || !(u %in% names(update_names))) {
      argument_error(sprintf(
        "%s: updaters: the update of '%s' must be one of %s.", fn, name,
        paste0("\"", names(update_names), "\"", collapse = ", ")))
    }
    if (!(name %in% free_names)) {
      argument_error(sprintf(
        "%s: updaters: '%s' is not a free node of the model.", fn, name))
    }
  }
  updaters
}

# The updates of the sweep, in the order the free nodes are given.
plan_updates <- function(nodes, node_names, det_order, updaters, fn) {
  graph <- model_graph(nodes)
  free <- which(!vapply(nodes, is_deterministic, logical(1)) &
                  !vapply(nodes, is_observed, logical(1)))
  updaters <- check_updaters(updaters, node_names[free], fn)
  plan <- list()
  for (j in free) {
    options <- applicable_updates(j, nodes, graph, det_order)
    choice <- names(options)[1]
    asked <- updaters[[node_names[j]]]
    if (!is.null(asked)) {
      if (!(asked %in% names(options))) {
        argument_error(sprintf(
          "%s: updaters: node '%s' cannot be updated by \"%s\": %s.", fn,
          node_names[j], asked, refusal_reason(asked, nodes[[j]])))
      }
      choice <- asked
    }
    item <- options[[choice]]
    item$name <- node_names[j]
    plan[[length(plan) + 1]] <- item
  }
  plan
}

# The plan with node indices moved to positions in the call, whose order
# is run_order.
plan_for_call <- function(plan, run_order) {
  at <- function(i) as.integer(match(i, run_order))
  lapply(plan, function(item) {
    item$node <- at(item$node)
    item$descendants <- at(item$descendants)
    item$blanket <- at(item$blanket)
    for (field in c("children", "predictor", "binomial", "bernoulli")) {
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
  data.frame(node = vapply(plan, `[[`, character(1), "name"),
             update = vapply(plan, `[[`, character(1), "kind"),
             acceptance = ifelse(is.nan(acceptance), NA_real_,
                                 as.numeric(acceptance)),
             stringsAsFactors = FALSE)
}
