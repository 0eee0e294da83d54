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
      program$kinds %in% c(0L, 2L)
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

# A list of nodes made before a run holds them as they were: the run binds
# the variables through which the nodes read one another to its own copies
# (see own_storage()), and a list passed element by element
# (do.call(run_model, nodes)) is no variable it can rebind. A passed node
# that a passed node reads as a later copy of it (the same serial number,
# another object) is replaced by that copy: the model samples the node its
# readers read, from where the last run left it.
current_copies <- function(nodes) {
  serial <- function(node) {
    id <- attr(node, "tessel.id", exact = TRUE)
    if (is.numeric(id) && length(id) == 1) as.numeric(id) else NA_real_
  }
  ids <- vapply(nodes, serial, numeric(1))
  for (i in seq_along(nodes)) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    links <- node_links(nodes[[i]])
    for (expr in c(links$params, links$arguments)) {
      for (ref in named_nodes(expr, env)) {
        id <- serial(ref)
        j <- if (is.na(id)) NA_integer_ else match(id, ids)
        if (!is.na(j) && j != i && !same_object(ref, nodes[[j]])) {
          nodes[[j]] <- ref
        }
      }
    }
  }
  nodes
}

# The node objects that the variables of expr name, seen from env.
named_nodes <- function(expr, env) {
  found <- list()
  if (!is.environment(env)) return(found)
  vars <- all.vars(expr)
  # A variable that cannot be read (an active binding or a promise that
  # fails) names no node; one handler serves all the variables, as the
  # checks ask this of every input of every node, run after run.
  i <- 0L
  while (i < length(vars)) {
    tryCatch(while (i < length(vars)) {
      i <- i + 1L
      value <- get0(vars[i], envir = env, inherits = TRUE)
      if (is_node(value)) found[[vars[i]]] <- value
    }, error = function(e) NULL)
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
  check_node_attributes(nodes, node_names, fn)
  check_function_assigns(nodes, node_names, fn)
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
deterministic_order <- function(nodes, det, node_names, fn,
                                graph = model_graph(nodes)) {
  reads <- lapply(det, function(i) {
    setdiff(intersect(graph$parents[[i]]$index, det), i)
  })
  placed <- integer()
  while (length(placed) < length(det)) {
    ready <- which(!(det %in% placed) &
                     vapply(reads, function(d) all(d %in% placed), logical(1)))
    if (length(ready) == 0) {
      check_acyclic(graph, node_names, fn, within = setdiff(det, placed))
    }
    placed <- c(placed, det[ready[1]])
  }
  placed
}

# The first cycle of reads among the nodes within: their indices in the
# order they read each other (each reads the next, the last the first), or
# integer() when they form none. Iterative, so a long chain of nodes does
# not exhaust R's stack.
find_cycle <- function(reads, within = seq_along(reads)) {
  state <- rep(2L, length(reads))  # 0 unseen, 1 on the path, 2 done
  state[within] <- 0L
  for (s in within) {
    if (state[s] != 0L) next
    path <- s
    at <- 1L
    state[s] <- 1L
    while (length(path) > 0) {
      top <- length(path)
      edges <- reads[[path[top]]]
      if (at[top] > length(edges)) {
        state[path[top]] <- 2L
        path <- path[-top]
        at <- at[-top]
        next
      }
      j <- edges[at[top]]
      at[top] <- at[top] + 1L
      if (state[j] == 1L) return(path[match(j, path):top])
      if (state[j] == 0L) {
        state[j] <- 1L
        path <- c(path, j)
        at <- c(at, 1L)
      }
    }
  }
  integer()
}

# "node 'p' reads 'q', which reads 'p'"
cycle_text <- function(cycle, node_names) {
  if (length(cycle) == 1) {
    return(sprintf("node '%s' reads itself", node_names[cycle]))
  }
  around <- node_names[c(cycle, cycle[1])]
  paste0(sprintf("node '%s' reads '%s'", around[1], around[2]),
         paste0(sprintf(", which reads '%s'", around[-(1:2)]), collapse = ""))
}

# A model is a directed acyclic graph: a node that reads itself, directly
# or through other nodes, has no joint density (a stochastic cycle is an
# improper random walk; a deterministic one has no value). Refuses the
# first cycle among the nodes within, naming its nodes in order.
check_acyclic <- function(graph, node_names, fn,
                          within = seq_along(node_names)) {
  reads <- lapply(seq_along(graph$parents), function(i) {
    c(if (isTRUE(graph$self[i])) i, unique(graph$parents[[i]]$index))
  })
  cycle <- find_cycle(reads, within)
  if (length(cycle) == 0) return(invisible())
  argument_error(sprintf(
    "%s: the model reads in a cycle: %s. A node cannot depend on itself, directly or through other nodes; break the cycle by giving one of these nodes a value, a variable or an earlier node where it reads the next one.",
    fn, cycle_text(cycle, node_names)))
}

# Who reads whom. For every node i, parents[[i]] is a data frame of the
# passed nodes it reads (index, the role through which it reads them: a
# parameter name or "argument", and whether that expression is the plain
# name of the node); children[[j]] is the same seen from the node read;
# self[i] says whether node i reads itself.
# The edges are those the library binds when it builds the model, and for
# R-function nodes also the nodes their code can be seen to reach.
# A data frame of edges (index, role, plain), built directly: a run builds
# one per node and data.frame() costs more than the rest of the graph.
edge_frame <- function(index, role, plain) {
  structure(list(index = index, role = as.character(role),
                 plain = as.logical(plain)),
            class = "data.frame", row.names = seq_along(index))
}

model_graph <- function(nodes) {
  n <- length(nodes)
  env <- new.env(parent = emptyenv())
  slots <- paste0("node", seq_len(n))
  for (i in seq_len(n)) assign(slots[i], nodes[[i]], envir = env)
  bound <- tryCatch(
    native_call(.Call("modelEdges", model_call(slots, env), env,
                      PACKAGE = "tessel")),
    # A model the library cannot build fails the run itself, with this
    # message, after its deterministic nodes are computed, as it always has.
    tessel_library_error = function(e) NULL)
  if (is.null(bound)) {
    bound <- rep(list(list(index = integer(), role = character(),
                           plain = logical())), n)
  }
  # A node's reads of itself are kept apart: they are no edge of the
  # blankets, only a cycle to refuse.
  self <- vapply(seq_len(n), function(i) i %in% bound[[i]]$index, logical(1))
  parents <- lapply(seq_len(n), function(i) {
    edges <- bound[[i]]
    keep <- edges$index != i
    edge_frame(edges$index[keep], edges$role[keep], edges$plain[keep])
  })
  for (i in seq_len(n)) {
    if (!identical(kind_info(node_kind(nodes[[i]]))$reads, "call")) next
    seen <- parents[[i]]$index
    reached <- function_reads(nodes[[i]], nodes)
    # A list that holds the node (say nodes$tau) is no read of it by itself.
    if (i %in% attr(reached, "direct")) self[i] <- TRUE
    for (j in setdiff(reached, c(seen, i))) {
      parents[[i]] <- rbind(parents[[i]],
                            edge_frame(j, "argument", FALSE))
    }
  }
  # children[[j]]: the edges into j seen from j, in the order of the
  # readers and their reads
  from <- rep(seq_len(n), vapply(parents, nrow, integer(1)))
  # the columns of all the edges, one reader after the other (as rbind()
  # would give them, without its cost per frame)
  edge_column <- function(name) unlist(lapply(parents, `[[`, name))
  index <- edge_column("index")
  role <- edge_column("role")
  plain <- edge_column("plain")
  children <- lapply(seq_len(n), function(j) {
    at <- which(index == j)
    edge_frame(from[at], role[at], plain[at])
  })
  list(parents = parents, children = children, self = self)
}

# Indices of the passed nodes an R-function node can be seen to read
# without evaluating any of its code: those its arguments name, and the
# free variables of its function and of every closure these reach
# (through the closures' own environments). Functions of packages are not
# entered. A read this cannot see (by get(), eval() or a computed name) is
# left to the check of the first sweeps. The closures walked are in the
# attribute "closures", and the nodes reached by name, not as elements of
# a list, in "direct".
function_reads <- function(node, nodes) {
  env <- attr(node, "env", exact = TRUE)
  call <- attr(node, "call", exact = TRUE)
  queue <- list(attr(node, "update.method", exact = TRUE))
  if (is.call(call) && is.environment(env)) {
    args <- as.list(call)[-(1:2)]
    for (k in seq_along(args)) {
      if (is.symbol(args[[k]]) || is_plain_name(args[[k]])) next
      wrapper <- function() NULL
      body(wrapper) <- args[[k]]
      environment(wrapper) <- env
      queue[[length(queue) + 1]] <- wrapper
    }
  }
  found <- integer()
  direct <- integer()  # reached by a name bound to the node, not in a list
  walked <- list()
  note <- function(value) {
    if (is_node(value)) {
      found <<- union(found, match_node(value, nodes))
      direct <<- union(direct, match_node(value, nodes))
    } else if (is.function(value)) {
      queue[[length(queue) + 1]] <<- value
    } else if (is.list(value) && !is.object(value)) {
      for (v in value) if (is_node(v)) found <<- union(found, match_node(v, nodes))
    }
  }
  while (length(queue) > 0) {
    f <- queue[[1]]
    queue <- queue[-1]
    if (!is.function(f) || is.primitive(f) || !walkable_closure(f)) next
    if (any(vapply(walked, identical, logical(1), f))) next
    walked[[length(walked) + 1]] <- f
    fenv <- environment(f)
    for (name in codetools::findGlobals(f)) note(bound_value(name, fenv))
  }
  structure(setdiff(found, 0L), closures = walked,
            direct = setdiff(direct, 0L))
}

# The names an R function's code assigns outside itself, where that is
# plain: `name <<- value` (also `name[i] <<- value`), and assign("name", ...)
# with an environment given. Each as list(name, text).
function_assigns <- function(f) {
  found <- list()
  target <- function(lhs) {
    while (is.call(lhs) && length(lhs) >= 2) lhs <- lhs[[2]]
    if (is.symbol(lhs)) as.character(lhs) else NULL
  }
  walk <- function(e) {
    if (!is.call(e)) return()
    head <- e[[1]]
    if (identical(head, as.name("<<-")) && length(e) == 3) {
      name <- target(e[[2]])
      if (!is.null(name)) {
        found[[length(found) + 1]] <<- list(name = name,
                                             text = short_deparse(e, 40))
      }
    } else if ((identical(head, as.name("assign")) ||
                identical(head, quote(base::assign))) && length(e) >= 3 &&
               is.character(e[[2]]) && length(e[[2]]) == 1 &&
               (length(e) >= 4 || any(c("envir", "pos") %in% names(e)))) {
      found[[length(found) + 1]] <<- list(name = e[[2]],
                                           text = short_deparse(e, 40))
    }
    parts <- as.list(e)[-1]
    for (k in seq_along(parts)) if (is.call(parts[[k]])) walk(parts[[k]])
  }
  walk(body(f))
  found
}

# An R-function node whose code, or a closure of the user's that it calls,
# assigns one of the model's nodes replaces that node in the user's
# workspace at every update: refused, naming both nodes.
check_function_assigns <- function(nodes, node_names, fn) {
  for (i in seq_along(nodes)) {
    if (!identical(kind_info(node_kind(nodes[[i]]))$reads, "call")) next
    for (f in attr(function_reads(nodes[[i]], nodes), "closures")) {
      for (a in function_assigns(f)) {
        j <- match_node(bound_value(a$name, environment(f)), nodes)
        if (j == 0) next
        argument_error(sprintf(
          "%s: the function of deterministic node '%s' assigns the node '%s' (%s); a node's function must only compute its value from its arguments: remove the assignment, and pass what it needs as an argument.",
          fn, node_names[i], node_names[j], a$text))
      }
    }
  }
}

# The same refusal when the node is built, before its function is first
# called (which would make the assignment): the node has no name yet.
check_assigns_built <- function(fun, fn) {
  if (!walkable_closure(fun)) return(invisible())
  for (a in function_assigns(fun)) {
    if (is_node(bound_value(a$name, environment(fun)))) {
      argument_error(sprintf(
        "%s: the function assigns the node '%s' (%s); a node's function must only compute its value from its arguments: remove the assignment, and pass what it needs as an argument.",
        fn, a$name, a$text))
    }
  }
  invisible()
}

# A closure of the user's: not one defined in a package or in base R.
walkable_closure <- function(f) {
  env <- environment(f)
  is.environment(env) && !isNamespace(env) && !identical(env, baseenv()) &&
    !startsWith(environmentName(env), "package:")
}

# The value name is bound to, seen from env, without forcing anything that
# runs code (active bindings are passed over); NULL when unbound.
bound_value <- function(name, env) {
  while (is.environment(env) && !identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) {
      if (bindingIsActive(name, env)) return(NULL)
      return(tryCatch(get(name, envir = env, inherits = FALSE),
                      error = function(e) NULL))
    }
    if (isNamespace(env) || identical(env, baseenv())) return(NULL)
    env <- parent.env(env)
  }
  NULL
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

# The part of a blanket that a density can see: the descendants read,
# directly or through other descendants, by a stochastic node. A computed
# node that only reports (say a coefficient on another scale) is still
# recomputed at every move but does not change which update is exact.
live_reach <- function(graph, nodes, reach) {
  live <- integer()
  for (d in rev(reach$descendants)) {
    readers <- unique(graph$children[[d]]$index)
    stochastic <- !vapply(nodes[readers], is_deterministic, logical(1))
    if (any(stochastic) || any(readers %in% live)) live <- c(live, d)
  }
  reach$descendants <- reach$descendants[reach$descendants %in% live]
  reach
}
