# Checks that run_model() makes before the library sees a model, so that a
# mistake is refused (or warned about) in words that name the node and say
# what to do, instead of sampling the wrong model in silence or failing
# with the library's own message.
#
# check_model() runs before the deterministic nodes are computed: names,
# the model's links and the `fixed` argument. check_start() runs after:
# values, shapes and the starting log-density.

model_warning <- function(message) {
  warning(structure(class = c("tessel_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# Runs expr and puts R's random stream back as it was: the checks evaluate
# user expressions that the run evaluates again, and must not change its
# draws.
keep_seed <- function(expr) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    if (is.null(seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", seed, envir = globalenv())
    }
  }, add = TRUE)
  expr
}

# A few values of x, for messages.
short_values <- function(x, k = 4) {
  if (!(is.numeric(x) || is.logical(x))) {
    return(sprintf("a %s", class(x)[1]))
  }
  v <- as.numeric(x)
  if (length(v) == 0) return("nothing")
  text <- paste(format(utils::head(v, k), digits = 4), collapse = " ")
  if (length(v) > k) text <- sprintf("%s ... (%d values)", text, length(v))
  text
}

quoted <- function(x) paste0("'", x, "'", collapse = ", ")

# Shape as the library sees it: a value of length 1 without dimensions is a
# scalar; other vectors are columns.
value_shape <- function(x) {
  d <- dim(x)
  if (length(d) == 2) return(list(scalar = FALSE, dim = as.integer(d)))
  n <- length(x)
  list(scalar = n == 1 && is.null(d), dim = c(n, 1L))
}

shape_text <- function(x) {
  s <- value_shape(x)
  if (s$scalar) return("a single value")
  if (length(dim(x)) == 2) return(sprintf("a %d x %d matrix", s$dim[1], s$dim[2]))
  # a long vector's length is beyond %d
  sprintf("a vector of %s", format(s$dim[1], scientific = FALSE))
}

# Integer codes (groups, indices) are read as R integers: a longer vector,
# such as a compact sequence 1:3e9, has more elements than they can count.
too_long_for_codes <- function(x) length(x) > .Machine$integer.max

# Which element of a value, in words: "element 3" or "row 2, column 1".
element_text <- function(x, i) {
  d <- dim(x)
  if (length(d) == 2) {
    return(sprintf("row %d, column %d", (i - 1) %% d[1] + 1, (i - 1) %/% d[1] + 1))
  }
  sprintf("element %d", i)
}

# Evaluates a parameter expression as the library does (a name or a call
# is evaluated until it is a value). A failure names the variable that does
# not exist when that is the cause.
eval_param <- function(expr, env) {
  value <- expr
  failure <- NULL
  for (k in 1:10) {
    if (!(is.symbol(value) || is.call(value))) break
    value <- tryCatch(suppressWarnings(eval(value, env)), error = function(e) {
      failure <<- e
      NULL
    })
    if (!is.null(failure)) break
  }
  if (is.null(failure)) return(list(ok = TRUE, value = value))
  source <- expr
  vars <- if (is.symbol(source)) as.character(source) else all.vars(source)
  message <- conditionMessage(failure)
  missing <- Filter(function(v) {
    !exists(v, envir = env, inherits = TRUE) &&
      (is.symbol(source) || grepl(v, message, fixed = TRUE))
  }, vars)
  list(ok = FALSE, missing = utils::head(missing, 1), message = message)
}

# What a node reads, with a label for each expression.
node_inputs <- function(node) {
  links <- node_links(node)
  params <- links$params
  args <- links$arguments
  labels <- c(
    vapply(names(params), function(p) {
      sprintf("%s = %s", p, short_deparse(params[[p]], 40))
    }, character(1)),
    vapply(args, function(a) {
      sprintf("the argument %s of its function", short_deparse(a, 40))
    }, character(1))
  )
  list(exprs = c(unname(params), args), labels = unname(labels),
       params = names(params), n_params = length(params))
}

# Normalises run_model()'s `fixed`: a character vector of node names, a
# node, or a list of nodes and names.
fixed_entries <- function(fixed, fn) {
  if (is.null(fixed)) return(list())
  if (is_node(fixed)) fixed <- list(fixed)
  if (is.character(fixed)) fixed <- as.list(fixed)
  ok <- is.list(fixed) && all(vapply(fixed, function(f) {
    is_node(f) || (is.character(f) && length(f) == 1 && !is.na(f))
  }, logical(1)))
  if (!ok) {
    argument_error(sprintf(
      "%s: 'fixed' must list the nodes held at their values, as nodes or names: fixed = list(tau) or fixed = \"tau\".",
      fn))
  }
  fixed
}

fixed_match <- function(fixed, var, node) {
  for (k in seq_along(fixed)) {
    f <- fixed[[k]]
    if (if (is.character(f)) identical(f, var) else same_node(f, node)) {
      return(k)
    }
  }
  0L
}

fixed_label <- function(f) if (is.character(f)) sprintf("'%s'", f) else "a node"

# The attributes every reading of a node starts from: its kind and the
# environment its parameters are read in. Without them nothing else can
# be said of the node (and the library would only be told of it later).
check_node_attributes <- function(nodes, node_names, fn, need_env = TRUE) {
  rebuild <- "build the node again with its constructor (normal_node(), deterministic_node() and the others) instead of changing its attributes."
  for (i in seq_along(nodes)) {
    kind <- attr(nodes[[i]], "distributed", exact = TRUE)
    if (!is.character(kind) || length(kind) == 0 || is.na(kind[1])) {
      what <- if (is.null(kind)) {
        "no 'distributed' attribute"
      } else if (is.character(kind)) {
        "a missing (NA) or empty 'distributed' attribute"
      } else {
        sprintf("a 'distributed' attribute of %s", short_values(kind))
      }
      argument_error(sprintf(
        "%s: node '%s' has %s, so what kind of node it is is unknown; %s",
        fn, node_names[i], what, rebuild))
    }
    env <- attr(nodes[[i]], "env", exact = TRUE)
    if (!is.environment(env) && (need_env || !is.null(env))) {
      what <- if (is.null(env)) "no 'env' attribute" else
        sprintf("an 'env' attribute of %s, not an environment", short_values(env))
      argument_error(sprintf(
        "%s: node '%s' has %s, so where it reads its parameters is unknown; %s",
        fn, node_names[i], what, rebuild))
    }
  }
  invisible()
}

check_model <- function(nodes, node_names, fixed, fn) {
  for (i in seq_along(nodes)) {
    flag <- attr(nodes[[i]], "observed", exact = TRUE)
    if (!is.null(flag) && !(is.logical(flag) && length(flag) == 1 &&
                              !is.na(flag))) {
      argument_error(sprintf(
        "%s: node '%s' has an 'observed' attribute that is not TRUE or FALSE; build it again with observed = TRUE or FALSE.",
        fn, node_names[i]))
    }
  }
  fixed <- fixed_entries(fixed, fn)
  for (k in seq_along(fixed)) {
    f <- fixed[[k]]
    passed <- if (is.character(f)) match(f, node_names, 0L) else match_node(f, nodes)
    if (passed > 0) {
      argument_error(sprintf(
        "%s: node '%s' is both passed and in 'fixed'; pass it to sample it, or list it in 'fixed' to hold it at its value, not both.",
        fn, node_names[passed]))
    }
  }
  # Codes first: the messages below show the inputs, and a code vector too
  # long to count cannot be shown.
  keep_seed(for (i in seq_along(nodes)) {
    check_group(nodes[[i]], node_names[i], fn)
    check_expression_codes(nodes[[i]], node_names[i], fn)
  })
  inputs <- lapply(nodes, node_inputs)
  values <- keep_seed(check_names(nodes, node_names, inputs, fn))
  read <- check_reads(nodes, node_names, inputs, fixed, fn)
  checked <- list(nodes = nodes, names = node_names, inputs = inputs,
                  values = values, fn = fn)
  # Shapes now, before the library computes with them; the values of
  # deterministic nodes are checked once they are computed.
  keep_seed(for (i in seq_along(nodes)) {
    check_inputs(checked, i, computed = FALSE)
  })
  warn_unpassed_data(nodes, fn)
  warn_unread(nodes, node_names, read, fn)
  warn_no_data(nodes, node_names, fn)
  checked
}

# A grouped predictor's groups, as they are now: one whole number for
# every row.
check_group <- function(node, name, fn) {
  if (!identical(node_kind(node), "linear.grouped.deterministic")) {
    return(invisible())
  }
  group <- attr(node, "group", exact = TRUE)
  if (too_long_for_codes(group)) {
    argument_error(sprintf(
      "%s: in node '%s', group holds %s values, more than integer codes can count (%d); it needs one group per row of X: build the node again with linear_grouped_node().",
      fn, name, format(length(group)), .Machine$integer.max))
  }
  if (!is.numeric(group) || is.factor(group)) {
    argument_error(sprintf(
      "%s: in node '%s', group is %s, not the row numbers of b; build the node again with linear_grouped_node().",
      fn, name, short_values(group)))
  }
  bad <- which(is.na(group) | group < 1 |
                 (is.double(group) & group != round(group)))
  if (length(bad) > 0) {
    argument_error(sprintf(
      "%s: in node '%s', group is %s at %s; every row needs the number of its row of b: drop the row or give it a group, then build the node again.",
      fn, name, format(group[bad[1]]), element_text(group, bad[1])))
  }
  invisible()
}

# An expression's indices are read again when the run starts, from the data
# they name, which may have changed since the node was built: each must
# still be whole numbers (truncating 1.5 to 1 would read the wrong element).
check_expression_codes <- function(node, name, fn) {
  program <- attr(node, "expression", exact = TRUE)
  if (!identical(node_kind(node), "expression.deterministic") ||
      !is.list(program)) {
    return(invisible())
  }
  env <- attr(node, "env", exact = TRUE)
  for (k in which(program$kinds == 1L)) {
    expr <- program$inputs[[k]]
    if (is.call(expr) && identical(expr[[1]], quote(base::as.integer))) {
      expr <- expr[[2]]
    }
    if (!(is.symbol(expr) || is.call(expr))) next
    v <- tryCatch(suppressWarnings(eval(expr, env)), error = function(e) NULL)
    if (too_long_for_codes(v)) {
      argument_error(sprintf(
        "%s: in node '%s', the index '%s' holds %s values, more than integer codes can count (%d); index by a shorter vector of whole numbers.",
        fn, name, program$labels[k], format(length(v)), .Machine$integer.max))
    }
    if (is.factor(v)) v <- as.integer(v)
    if (!is.numeric(v)) next
    if (anyNA(v)) {
      argument_error(sprintf(
        "%s: in node '%s', the index '%s' has a missing value at element %d; every element needs an index (a whole number from 1): drop the element or give it one.",
        fn, name, program$labels[k], which(is.na(v))[1]))
    }
    bad <- if (is.double(v)) which(v != round(v)) else integer()
    if (length(bad) > 0) {
      argument_error(sprintf(
        "%s: in node '%s', the index '%s' holds %s at element %d, not a whole number; an index must hold whole numbers (1, 2, ...): correct the data, or round them on purpose with round(%s).",
        fn, name, program$labels[k], format(v[bad[1]]), bad[1],
        program$labels[k]))
    }
  }
  invisible()
}

# Every name a node reads must exist; returns the evaluated inputs. They
# are evaluated together under one handler (one per input costs more than
# most evaluations), and one at a time, for the message, only when one
# fails.
check_names <- function(nodes, node_names, inputs, fn) {
  values <- tryCatch(suppressWarnings(lapply(seq_along(nodes), function(i) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    exprs <- inputs[[i]]$exprs
    lapply(seq_along(exprs), function(k) {
      value <- exprs[[k]]
      for (step in 1:10) {
        if (!(is.symbol(value) || is.call(value))) break
        value <- eval(value, env)
      }
      value
    })
  })), error = function(e) NULL)
  if (!is.null(values)) return(values)
  lapply(seq_along(nodes), function(i) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    lapply(seq_along(inputs[[i]]$exprs), function(k) {
      res <- eval_param(inputs[[i]]$exprs[[k]], env)
      if (res$ok) return(res$value)
      where <- inputs[[i]]$labels[k]
      if (length(res$missing) == 1) {
        argument_error(sprintf(
          "%s: in node '%s', %s: '%s' is not a node or a variable; check the spelling, or create it before running the model.",
          fn, node_names[i], where, res$missing))
      }
      argument_error(sprintf("%s: in node '%s', %s could not be evaluated: %s",
                             fn, node_names[i], where, res$message))
    })
  })
}

# A free node that the model reads must be passed (to be sampled) or be
# listed in `fixed`. Returns which passed nodes some passed node reads.
check_reads <- function(nodes, node_names, inputs, fixed, fn) {
  read <- logical(length(nodes))
  used <- logical(length(fixed))
  for (i in seq_along(nodes)) {
    env <- attr(nodes[[i]], "env", exact = TRUE)
    for (k in seq_along(inputs[[i]]$exprs)) {
      refs <- named_nodes(inputs[[i]]$exprs[[k]], env)
      for (var in names(refs)) {
        ref <- refs[[var]]
        j <- match_node(ref, nodes)
        if (j > 0) {
          if (j != i) read[j] <- TRUE
          next
        }
        f <- fixed_match(fixed, var, ref)
        if (f > 0) {
          used[f] <- TRUE
          next
        }
        if (!is_deterministic(ref) && !is_observed(ref)) {
          argument_error(sprintf(
            "%s: node '%s' reads the free node '%s' (%s), which is not passed, so it would stay at its value (%s) instead of being sampled; pass it to sample it, or hold it on purpose with fixed = list(%s).",
            fn, node_names[i], var, inputs[[i]]$labels[k], short_values(ref),
            var))
        }
      }
    }
  }
  if (any(!used)) {
    argument_error(sprintf(
      "%s: 'fixed' lists %s, which no node of the model reads; list only free nodes that the passed nodes read.",
      fn, fixed_label(fixed[[which(!used)[1]]])))
  }
  read
}

# The nodes that node reads, followed through deterministic nodes that are
# not passed; the first passed node reached, or 0.
reaches_model <- function(node, nodes, seen = list()) {
  env <- attr(node, "env", exact = TRUE)
  for (expr in node_inputs(node)$exprs) {
    for (ref in named_nodes(expr, env)) {
      j <- match_node(ref, nodes)
      if (j > 0) return(j)
      if (is_deterministic(ref) && match_node(ref, seen) == 0) {
        j <- reaches_model(ref, nodes, c(seen, list(ref)))
        if (j > 0) return(j)
      }
    }
  }
  0L
}

# Observed nodes left out of the run, where the user keeps them: bound in
# the environment they were built in, one of those the passed nodes were
# built in. The candidates are the observed nodes alive in the session
# (registered as they are built), so no environment is searched unless one
# of them reads the model.
warn_unpassed_data <- function(nodes, fn) {
  envs <- list()
  for (node in nodes) {
    env <- attr(node, "env", exact = TRUE)
    if (is.environment(env) &&
        !any(vapply(envs, identical, logical(1), env))) {
      envs[[length(envs) + 1]] <- env
    }
  }
  left_out <- character()
  for (obj in .Call("observedNodes", PACKAGE = "tessel")) {
    env <- attr(obj, "env", exact = TRUE)
    if (!is_observed(obj) || !is.environment(env) ||
        !any(vapply(envs, identical, logical(1), env)) ||
        match_node(obj, nodes) > 0 || reaches_model(obj, nodes) == 0) {
      next
    }
    left_out <- c(left_out, .Call("namesBoundTo", env, obj, PACKAGE = "tessel"))
  }
  for (var in sort(unique(left_out))) {
    model_warning(sprintf(
      "%s: the observed node '%s' reads the model's nodes but is not passed, so its data take no part in the run; pass it too if it is data of this model.",
      fn, var))
  }
}

# A free node that nothing reads is drawn from its prior alone; when it is
# as large as the data it was most likely meant to be data.
warn_unread <- function(nodes, node_names, read, fn) {
  observed <- vapply(nodes, is_observed, logical(1))
  if (!any(observed)) return(invisible())
  largest <- max(vapply(nodes[observed], length, integer(1)))
  for (j in seq_along(nodes)) {
    node <- nodes[[j]]
    if (read[j] || observed[j] || is_deterministic(node)) next
    if (length(node) >= largest) {
      model_warning(sprintf(
        "%s: the free node '%s' (%d elements) is read by no other node, so it is drawn from its prior alone; if it holds data, build it with observed = TRUE.",
        fn, node_names[j], length(node)))
    }
  }
}

# Without an observed node nothing is conditioned on: the run draws from
# the prior. Data left as a free node is the usual cause, and the largest
# free node the likeliest one.
warn_no_data <- function(nodes, node_names, fn) {
  if (any(vapply(nodes, is_observed, logical(1)))) return(invisible())
  free <- which(!vapply(nodes, is_deterministic, logical(1)))
  if (length(free) == 0) return(invisible())
  sizes <- vapply(nodes[free], length, integer(1))
  j <- free[which.max(sizes)]
  model_warning(sprintf(
    "%s: a model with no observed node samples its prior, as nothing in it is conditioned on data. If the free node '%s' (%d element%s, the largest) holds data, build it with observed = TRUE.",
    fn, node_names[j], length(nodes[[j]]),
    if (length(nodes[[j]]) == 1) "" else "s"))
}

# After the deterministic nodes are computed: every value the library will
# read, then each node's starting log-density (unless logp is FALSE: a
# chain whose start was seen to give every node a finite one). With shapes
# FALSE (a later chain) the inputs that are data, checked for the first
# chain, are not checked again.
check_start <- function(checked, logp = TRUE, shapes = TRUE) {
  keep_seed({
    # What the function returned is in the node now; calling it again here
    # would repeat whatever else it does.
    for (i in seq_along(checked$nodes)) {
      reads <- kind_info(node_kind(checked$nodes[[i]]))$reads
      if (identical(reads, "call")) {
        check_function_node(checked$nodes[[i]], checked$names[i], checked$fn,
                            result = unclass_node(checked$nodes[[i]]))
      } else if (identical(reads, "expression")) {
        check_expression_node(checked$nodes[[i]], checked$names[i],
                              checked$fn)
      }
    }
    for (i in seq_along(checked$nodes)) {
      check_inputs(checked, i, shapes = shapes)
    }
  })
  if (logp) check_start_logp(checked)
  invisible()
}

# Computes the deterministic nodes; when the library refuses an R
# function's result, says which node and why.
compute_checked <- function(checked, compute) {
  tryCatch(compute, tessel_library_error = function(e) {
    keep_seed(for (i in seq_along(checked$nodes)) {
      if (identical(kind_info(node_kind(checked$nodes[[i]]))$reads, "call")) {
        check_function_node(checked$nodes[[i]], checked$names[i], checked$fn)
      }
    })
    stop(e)
  })
}

# computed: deterministic nodes hold their values for this run; na: refuse
# missing values (logp() reports them as a NaN log-density instead);
# shapes: check everything, else (a later chain of a run whose first chain
# passed) only the values of the inputs that are nodes, the only ones a
# chain's start changes.
check_inputs <- function(checked, i, computed = TRUE, na = TRUE,
                         shapes = TRUE) {
  node <- checked$nodes[[i]]
  name <- checked$names[i]
  fn <- checked$fn
  inputs <- checked$inputs[[i]]
  values <- checked$values[[i]]
  kind <- node_kind(node)
  info <- kind_info(kind)
  # A kind the package does not know is left to the library's message.
  if (is.null(info)) return(invisible())
  for (k in seq_len(inputs$n_params)) {
    v <- values[[k]]
    if (!shapes && !is_node(v)) next
    param <- inputs$params[k]
    where <- inputs$labels[k]
    # An expression's inputs are not parameters of its kind.
    if (identical(unname(info$params[param]), "group")) next
    if (is.factor(v) || !(is.numeric(v) || is.logical(v))) {
      argument_error(sprintf(
        "%s: in node '%s', %s is %s, not numbers; the parameters of a node must be numeric.",
        fn, name, where, short_values(v)))
    }
    # (data with missing values read by a node: refused by
    # check_missing_readers(), which says why)
    if (na && (computed || !is_deterministic(v)) && anyNA(v) &&
        !(is_node(v) && is_observed(v))) {
      bad <- which(is.na(v))
      argument_error(sprintf(
        "%s: in node '%s', %s has %d missing or NaN value%s (the first at %s), in %s; %s.",
        fn, name, where, length(bad), if (length(bad) == 1) "" else "s",
        element_text(v, bad[1]), missing_rows_text(v), covariate_advice))
    }
    # A count of trials that is not whole is scored by some updates and
    # refused by others: one rule, here, for every sampler.
    if (identical(unname(info$params[param]), "counts") && !anyNA(v) &&
        is.double(v) && length(v) <= max(1, length(node)) &&
        (computed || !is_deterministic(v))) {
      bad <- which(as.numeric(v) != round(as.numeric(v)) | as.numeric(v) < 0)
      if (length(bad) > 0) {
        shown <- if (is.numeric(inputs$exprs[[k]]) && length(v) == 1) {
          where
        } else {
          sprintf("%s is %s%s", where, format(as.numeric(v)[bad[1]]),
                  if (length(v) > 1) paste0(" at ", element_text(v, bad[1]))
                  else "")
        }
        argument_error(sprintf(
          "%s: in node '%s', %s, not a whole number of 0 or more; a count of trials must be whole: correct it, or round it on purpose.",
          fn, name, shown))
      }
    }
    if (!is_node(v) && (is.integer(v) || is.logical(v))) {
      argument_error(sprintf(
        "%s: in node '%s', %s holds integer data, which the node takes as real numbers only when they exist as it is built; build the node after '%s', or write %s = as.numeric(%s).",
        fn, name, where, short_deparse(node_links(node)$params[[k]]),
        param, short_deparse(node_links(node)$params[[k]])))
    }
  }
  if (!shapes) return(invisible())
  if (info$deterministic) {
    check_predictor(node, name, kind, values, fn)
  } else if (!is.null(info$shapes)) {
    get(info$shapes, mode = "function")(node, name, inputs, values, fn)
  } else {
    for (k in seq_len(inputs$n_params)) {
      check_param_shape(node, name, inputs$labels[k], values[[k]], fn)
    }
  }
}

# A parameter is a single value or has the node's shape.
check_param_shape <- function(node, name, where, v, fn) {
  s <- value_shape(v)
  n <- value_shape(node)
  ok <- s$scalar || (n$scalar && length(v) == 1) || identical(s$dim, n$dim)
  if (!ok) {
    argument_error(sprintf(
      "%s: in node '%s', %s is %s but the node is %s; a parameter must be a single value or have the node's shape.",
      fn, name, where, shape_text(v), shape_text(node)))
  }
}

check_predictor <- function(node, name, kind, values, fn) {
  params <- kind_params(kind)
  if (!all(c("X", "b") %in% params)) return(invisible())
  X <- values[[match("X", params)]]
  b <- values[[match("b", params)]]
  if (!is.matrix(X)) return(invisible())
  if (nrow(X) != length(node)) {
    argument_error(sprintf(
      "%s: in node '%s', X has %d rows but the node was built for %d; build the node again after changing X.",
      fn, name, nrow(X), length(node)))
  }
  if (kind == "linear.grouped.deterministic") {
    if (!is.matrix(b)) return(invisible())
    if (ncol(b) != ncol(X)) {
      argument_error(sprintf(
        "%s: in node '%s', X has %d columns but b has %d; b needs one row per group and one column per column of X.",
        fn, name, ncol(X), ncol(b)))
    }
    group <- attr(node, "group", exact = TRUE)
    if (max(group) > nrow(b)) {
      argument_error(sprintf(
        "%s: in node '%s', group has %d groups but b has %d rows; b needs one row per group.",
        fn, name, max(group), nrow(b)))
    }
    return(invisible())
  }
  if (length(b) != ncol(X)) {
    argument_error(sprintf(
      "%s: in node '%s', X has %d column%s but b has %d element%s; b needs one element per column of X.",
      fn, name, ncol(X), if (ncol(X) == 1) "" else "s", length(b),
      if (length(b) == 1) "" else "s"))
  }
}

# What an R-function node's inputs hold now, for messages.
function_inputs <- function(node) {
  env <- attr(node, "env", exact = TRUE)
  args <- node_links(node)$arguments
  parts <- vapply(args, function(a) {
    v <- tryCatch(suppressWarnings(eval(a, env)), error = function(e) NULL)
    sprintf("%s = %s", short_deparse(a, 30), short_values(v))
  }, character(1))
  paste(parts, collapse = ", ")
}

# An R function's result must be numeric, of the node's length and shape,
# and finite.
check_function_node <- function(node, name, fn, result = NULL) {
  env <- attr(node, "env", exact = TRUE)
  fun <- attr(node, "update.method", exact = TRUE)
  args <- node_links(node)$arguments
  if (is.null(result)) {
    result <- tryCatch(
      suppressWarnings(eval(as.call(c(list(fun), args)), env)),
      error = function(e) e)
  }
  start <- sprintf("%s: the function of deterministic node '%s'", fn, name)
  inputs <- function_inputs(node)
  if (inherits(result, "error")) {
    argument_error(sprintf("%s failed with %s: %s", start, inputs,
                           conditionMessage(result)))
  }
  problem <- function_result_problem(result, node)
  if (!is.null(problem)) {
    argument_error(sprintf("%s returned %s with %s; %s", start,
                           problem$returned, inputs, problem$advice))
  }
}

# Whether every value of a numeric or logical vector is finite: min() and
# max() read the values in place (range() and is.finite() would allocate
# vectors of their size), so only a value that is not finite is searched
# element by element.
all_finite <- function(x) {
  length(x) == 0 || (is.finite(min(x)) && is.finite(max(x)))
}

# An expression's value, just computed, must be finite, as an R function's
# result must: a NaN would otherwise be recorded at every draw.
check_expression_node <- function(node, name, fn) {
  if (all_finite(node)) return(invisible())
  value <- unclass_node(node)
  bad <- which(!is.finite(value))
  if (length(bad) == 0) return(invisible())
  env <- attr(node, "env", exact = TRUE)
  program <- attr(node, "expression", exact = TRUE)
  # Named inputs only, as the run's own check shows them.
  named <- which(vapply(program$inputs, is.symbol, logical(1)))
  inputs <- vapply(named, function(k) {
    v <- tryCatch(suppressWarnings(eval(program$inputs[[k]], env)),
                  error = function(e) NULL)
    sprintf("%s = %s", program$labels[k], short_values(unclass_node(v)))
  }, character(1))
  argument_error(sprintf(
    "%s: deterministic node '%s' (%s) computed %s at %s of %d%s; it must compute finite values for every value its inputs can take: restrict the inputs' priors, or guard the expression.",
    fn, name,
    paste("~", short_deparse(attr(node, "formula", exact = TRUE)[[2]], 60)),
    format(value[bad[1]]), element_text(node, bad[1]), length(value),
    if (length(inputs) > 0) paste0(" with ", paste(inputs, collapse = ", "))
    else ""))
}

function_result_problem <- function(result, node) {
  n <- length(node)
  if (is.factor(result)) {
    return(list(returned = "a factor",
                advice = "it must return numbers: as.numeric(as.character(x)) gives a factor's labels as numbers, as.integer(x) its codes."))
  }
  if (!(is.numeric(result) || is.logical(result))) {
    return(list(returned = sprintf("a %s", class(result)[1]),
                advice = "it must return numbers."))
  }
  if (length(result) != n) {
    return(list(
      returned = sprintf("%d value%s (%s) for a node of %d",
                         length(result), if (length(result) == 1) "" else "s",
                         short_values(result), n),
      advice = sprintf("it must return exactly %d value%s, one per element of the node.",
                       n, if (n == 1) "" else "s")))
  }
  d <- dim(node)
  if (length(d) == 2 && length(dim(result)) == 2 &&
      !identical(as.integer(dim(result)), as.integer(d))) {
    return(list(
      returned = sprintf("a %d x %d matrix for a %d x %d node",
                         nrow(result), ncol(result), d[1], d[2]),
      advice = "it must return the node's shape."))
  }
  if (all_finite(result)) return(NULL)
  bad <- which(!is.finite(as.numeric(result)))
  if (length(bad) > 0) {
    return(list(
      returned = sprintf("%s at %s of %d",
                         format(as.numeric(result)[bad[1]]),
                         element_text(node, bad[1]), n),
      advice = "it must return finite values for every value its inputs can take: restrict the inputs' priors, or guard the function."))
  }
  NULL
}

# A model whose starting log-density is not finite cannot start; say which
# nodes and why.
check_start_logp <- function(checked) {
  lines <- character()
  worst <- NULL
  for (i in seq_along(checked$nodes)) {
    node <- checked$nodes[[i]]
    if (is_deterministic(node) || is.null(kind_info(node_kind(node)))) next
    env <- attr(node, "env", exact = TRUE)
    lp <- tryCatch(keep_seed(native_logp_node(node, env, list())),
                   error = function(e) NA_real_)
    if (!is.numeric(lp) || is.finite(lp)) next
    worst <- c(worst, format(lp))
    lines <- c(lines, sprintf("  node '%s' (%s, %s): %s", checked$names[i],
                              kind_label(node_kind(node)),
                              if (is_observed(node)) "observed" else "free",
                              start_reason(node, checked$values[[i]],
                                           checked$inputs[[i]])))
  }
  if (length(lines) > 0) {
    argument_error(paste0(sprintf(
      "%s: the model cannot start: its log-density at the starting values is %s in %s:\n",
      checked$fn, worst[1],
      if (length(lines) == 1) "this node" else "these nodes"),
      paste(lines, collapse = "\n")))
  }
}

# Why a node's log-density is not finite: a value outside the support or
# a parameter outside its domain.
start_reason <- function(node, values, inputs) {
  info <- kind_info(node_kind(node))
  x <- unclass_node(node)
  what <- if (is_observed(node)) "its data" else "its starting value"
  advice <- if (is_observed(node)) {
    "check the data and the parameters."
  } else {
    "give it a starting value inside."
  }
  param_value <- function(p) values[[match(p, inputs$params)]]
  at <- function(v, i) {
    if (length(v) == 1) format(v[1]) else
      sprintf("%s at %s", format(v[i]), element_text(v, i))
  }
  for (k in seq_len(inputs$n_params)) {
    domain <- info$params[[inputs$params[k]]]
    v <- values[[k]]
    bad <- which(outside_domain(v, domain))
    if (length(bad) > 0) {
      expr <- inputs$exprs[[k]]
      shown <- if (length(all.vars(expr)) > 0) {
        sprintf("%s is %s", inputs$labels[k], at(v, bad[1]))
      } else if (length(v) == 1) {
        inputs$labels[k]
      } else {
        sprintf("%s is %s", inputs$params[k], at(v, bad[1]))
      }
      return(sprintf("%s, outside its domain (%s); correct the parameter.",
                     shown, domain_label(domain)))
    }
  }
  lower <- info$bounds[1]
  upper <- info$bounds[2]
  if (!is.na(lower) && !is.na(upper)) {
    lo <- param_value(lower)
    hi <- param_value(upper)
    n <- max(length(x), length(lo), length(hi))
    width <- rep_len(as.numeric(hi), n) - rep_len(as.numeric(lo), n)
    if (any(width <= 0)) {
      return(sprintf("%s must be below %s (%s and %s); correct the bounds.",
                     lower, upper, short_values(lo), short_values(hi)))
    }
  }
  if (!identical(info$support, "bounded")) {
    bad <- which(outside_domain(x, info$support))
    if (length(bad) > 0) {
      return(sprintf("%s %s is outside the support (%s); %s", what,
                     at(x, bad[1]), domain_label(info$support), advice))
    }
  }
  if (!is.na(upper)) {
    hi <- rep_len(as.numeric(param_value(upper)), length(x))
    bad <- which(x > hi)
    if (length(bad) > 0) {
      return(sprintf("%s %s is above %s = %s; %s", what, at(x, bad[1]),
                     upper, format(hi[bad[1]]), advice))
    }
  }
  if (!is.na(lower)) {
    lo <- rep_len(as.numeric(param_value(lower)), length(x))
    bad <- which(x < lo)
    if (length(bad) > 0) {
      return(sprintf("%s %s is below %s = %s; %s", what, at(x, bad[1]),
                     lower, format(lo[bad[1]]), advice))
    }
  }
  sprintf("%s and its parameters give a log-density of %s; check both.",
          what, "-Inf")
}

# logp()'s checks of one node: its names and shapes.
check_node <- function(node, name, fn) {
  # logp() reads a node without an environment from its caller's.
  check_node_attributes(list(node), name, fn, need_env = FALSE)
  inputs <- list(node_inputs(node))
  values <- keep_seed(check_names(list(node), name, inputs, fn))
  checked <- list(nodes = list(node), names = name, inputs = inputs,
                  values = values, fn = fn)
  keep_seed(check_inputs(checked, 1, na = FALSE))
  invisible()
}

# A grouped predictor needs a row of b for every group; b is checked here
# when it exists already (else at the start of the run).
check_group_rows <- function(group, codes, b_expr, env, fn) {
  b <- tryCatch(keep_seed(suppressWarnings(eval(b_expr, env))),
                error = function(e) NULL)
  if (!is.matrix(b)) return(invisible())
  if (is.character(group)) group <- factor(group)
  groups <- if (is.factor(group)) nlevels(group) else max(codes)
  what <- if (is.factor(group)) "levels" else "groups"
  if (groups > nrow(b)) {
    argument_error(sprintf(
      "%s: 'group' has %d %s but 'b' has %d row%s; b needs one row per group.",
      fn, groups, what, nrow(b), if (nrow(b) == 1) "" else "s"))
  }
}
