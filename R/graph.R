# The model graph: which node reads which, in what role, and what each free
# node's update touches.

# Expressions through which a node reads other nodes: its parameters
# (evaluated once per run) and an R function's arguments (evaluated at
# every update).
node_links <- function(node) {
  kind <- node_kind(node)
  if (identical(kind_info(kind)$reads, "call")) {
    call <- attr(node, "call", exact = TRUE)
    args <- if (is.call(call)) as.list(call)[-(1:2)] else list()
    return(list(params = list(), arguments = args))
  }
  if (identical(kind_info(kind)$reads, "expression")) {
    # Nodes enter as plain names; every other input read no node when the
    # node was built.
    program <- attr(node, "expression", exact = TRUE)
    names <- vapply(program$inputs, is.symbol, logical(1)) &
      program$kinds == 0L
    params <- program$inputs[names]
    names(params) <- program$labels[names]
    return(list(params = params, arguments = list()))
  }
  params <- list()
  for (name in kind_params(kind)) {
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

# Who reads whom. For every node i, parents[[i]] is a data frame of the
# passed nodes it reads (index, the role through which it reads them: a
# parameter name or "argument", and whether that expression is the plain
# name of the node); children[[j]] is the same seen from the node read.
model_graph <- function(nodes) {
  n <- length(nodes)
  empty <- data.frame(index = integer(), role = character(),
                      plain = logical(), stringsAsFactors = FALSE)
  parents <- rep(list(empty), n)
  children <- rep(list(empty), n)
  for (i in seq_len(n)) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    links <- node_links(nodes[[i]])
    roles <- c(names(links$params), rep("argument", length(links$arguments)))
    exprs <- c(links$params, links$arguments)
    envs <- rep(list(env), length(exprs))
    # An R function may also read nodes that are not its arguments, from its
    # own environment; an update of such a node must recompute it too.
    fun <- attr(nodes[[i]], "update.method", exact = TRUE)
    if (is.function(fun) && !is.primitive(fun)) {
      free_vars <- setdiff(all.vars(body(fun)), names(formals(fun)))
      exprs <- c(exprs, lapply(free_vars, as.name))
      envs <- c(envs, rep(list(environment(fun)), length(free_vars)))
      roles <- c(roles, rep("argument", length(free_vars)))
    }
    for (k in seq_along(exprs)) {
      for (ref in named_nodes(exprs[[k]], envs[[k]])) {
        j <- match_node(ref, nodes)
        if (j == 0 || j == i) next
        edge <- data.frame(index = j, role = roles[k],
                           plain = is_plain_name(exprs[[k]]),
                           stringsAsFactors = FALSE)
        parents[[i]] <- rbind(parents[[i]], edge)
        edge$index <- i
        children[[j]] <- rbind(children[[j]], edge)
      }
    }
  }
  list(parents = parents, children = children)
}

# What an update of free node j touches: the deterministic nodes computed
# from it, directly or through other deterministic nodes (in the order
# given, a dependency order), and the stochastic nodes whose log-density
# reads it directly or through those (its own included): its Markov
# blanket.
node_blanket <- function(graph, nodes, j, det_order) {
  descendants <- integer()
  blanket <- j
  queue <- j
  while (length(queue) > 0) {
    k <- queue[1]
    queue <- queue[-1]
    for (c in unique(graph$children[[k]]$index)) {
      if (is_deterministic(nodes[[c]])) {
        if (!(c %in% descendants)) {
          descendants <- c(descendants, c)
          queue <- c(queue, c)
        }
      } else if (!(c %in% blanket)) {
        blanket <- c(blanket, c)
      }
    }
  }
  list(descendants = det_order[det_order %in% descendants],
       blanket = blanket)
}
