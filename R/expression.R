# Expression nodes: a one-sided formula over nodes and data, compiled once
# into a small program that the library evaluates natively.

# What the language computes, for messages; every operation a formula can
# name is in it (a test checks).
expression_supported <- paste(
  "An expression holds numbers, nodes and data; + - * / ^ and unary minus;",
  "exp, log, log1p, expm1, sqrt, abs, plogis, qlogis, pnorm, lgamma, pmin,",
  "pmax; indexing by integer codes, a factor or a node of whole values",
  "(alpha[g], B[g, 2], mu_k[z]); %*%;",
  "sum and mean; c() and cbind(). For anything else use the R-function form,",
  "deterministic_node(function(a) ..., a), which calls R at every update."
)

# deterministic_node(~ expression): the node's value and program.
expression_node <- function(formula, fn) {
  if (length(formula) != 2) {
    argument_error(sprintf(
      "%s: the formula must be one-sided (~ expression), not %s.", fn,
      short_deparse(formula, 40)))
  }
  env <- environment(formula)
  if (!is.environment(env)) env <- parent.frame(2)
  tree <- compile_expression(formula[[2]], env, fn)
  if (isTRUE(tree$factor)) {
    term_error(fn, tree$expr, "a factor can only index a node.")
  }
  value <- tree$value
  d <- dim(value)
  attrs <- list(formula = formula, expression = expression_program(tree))
  new_node(as.double(value), if (length(d) == 2) d, "expression.deterministic",
           env, attrs)
}

term_text <- function(expr) {
  paste(deparse(expr, width.cutoff = 500L), collapse = " ")
}

term_error <- function(fn, expr, what) {
  argument_error(sprintf("%s: in '%s', %s", fn, term_text(expr), what))
}

# Whether expr reads a node, seen from env. The name after $ or @ is not a
# variable.
reads_node <- function(expr, env) {
  vars <- expression_vars(expr)
  for (var in vars) {
    value <- tryCatch(get0(var, envir = env, inherits = TRUE),
                      error = function(e) NULL)
    if (is_node(value)) return(TRUE)
  }
  FALSE
}

expression_vars <- function(expr) {
  if (is.symbol(expr)) {
    return(if (is_missing_arg(expr)) character() else as.character(expr))
  }
  if (!is.call(expr)) return(character())
  parts <- as.list(expr)
  if (is.symbol(parts[[1]]) && as.character(parts[[1]]) %in% c("$", "@")) {
    parts <- parts[1:2]
  }
  unique(unlist(lapply(parts[-1], expression_vars)))
}

# The expression's tree: terms of type "node", "data", "codes",
# "node_codes", "missing" or "op", each with its R expression and its value
# now.
compile_expression <- function(expr, env, fn) {
  # While a plan is made the nodes hold still, and several rules compile
  # the same expression node: each tree is compiled once (fn names only
  # the caller in messages, and a failure is not kept).
  trees <- structure_cache$trees
  if (is.null(trees)) return(compile_term(expr, env, fn))
  for (hit in trees) {
    if (identical(hit$env, env) && identical(hit$expr, expr)) return(hit$tree)
  }
  tree <- compile_term(expr, env, fn)
  structure_cache$trees[[length(trees) + 1]] <- list(expr = expr, env = env,
                                                     tree = tree)
  tree
}

compile_term <- function(expr, env, fn) {
  if (is_missing_arg(expr)) {
    argument_error(sprintf("%s: the expression has an empty argument.", fn))
  }
  if (is.call(expr) && identical(expr[[1]], as.name("("))) {
    return(compile_term(expr[[2]], env, fn))
  }
  if (!reads_node(expr, env)) return(data_term(expr, env, fn))
  if (is.symbol(expr)) {
    value <- get(as.character(expr), envir = env)
    return(list(type = "node", expr = expr, name = as.character(expr),
                value = unclass_node(value)))
  }
  head <- expr[[1]]
  name <- if (is.symbol(head)) as.character(head) else ""
  args <- as.list(expr)[-1]
  if (!is.null(names(args)) && any(nzchar(names(args)))) {
    term_error(fn, expr, sprintf(
      "arguments are matched by position; drop the name '%s'. %s",
      names(args)[nzchar(names(args))][1], expression_supported))
  }
  arity <- length(args)
  if (name %in% c("+", "-") && arity == 1) {
    arg <- compile_term(args[[1]], env, fn)
    if (name == "+") return(arg)
    return(op_term("neg", expr, list(arg), fn))
  }
  class <- expression_call_class(name)
  if (!is.na(class)) {
    term <- expression_classes[[class]](name, expr, args, env, fn)
    if (!is.null(term)) return(term)
  }
  what <- if (nzchar(name)) sprintf("%s() with %d argument%s", name, arity,
                                    if (arity == 1) "" else "s")
          else "this call"
  term_error(fn, expr, sprintf("%s cannot be computed by an expression node. %s",
                               what, expression_supported))
}

# A part that reads no node: R evaluates it at the start of every run.
data_term <- function(expr, env, fn) {
  value <- tryCatch(eval(expr, env), error = function(e) {
    argument_error(sprintf("%s: cannot evaluate '%s': %s", fn,
                           term_text(expr), conditionMessage(e)))
  })
  if (is_node(value)) {
    argument_error(sprintf(
      "%s: '%s' reaches a node through an expression rather than by its name; assign the node to a variable and use that name, so that the expression follows it.",
      fn, term_text(expr)))
  }
  check_data(value, expr, fn)
  if (is.factor(value)) {
    return(list(type = "data", expr = expr, factor = TRUE, value = value))
  }
  input <- if (is.numeric(expr) || is.logical(expr)) {
    as.double(expr)
  } else if (is.double(value)) {
    expr
  } else {
    as.call(list(quote(base::`+`), expr, 0))
  }
  real <- value
  storage.mode(real) <- "double"
  attributes(real) <- if (length(dim(value)) == 2) list(dim = dim(value))
  list(type = "data", expr = expr, input = input, value = real)
}

check_data <- function(value, expr, fn) {
  text <- term_text(expr)
  if (!(is.numeric(value) || is.logical(value) || is.factor(value))) {
    argument_error(sprintf(
      "%s: '%s' is %s; an expression reads numeric data and nodes.", fn, text,
      class(value)[1]))
  }
  if (length(value) == 0) {
    argument_error(sprintf("%s: '%s' has no elements.", fn, text))
  }
  if (anyNA(value)) {
    argument_error(sprintf("%s: '%s' has missing values (%s); %s.", fn, text,
                           missing_rows_text(value), covariate_advice))
  }
  if (length(dim(value)) > 2) {
    argument_error(sprintf("%s: '%s' has more than two dimensions.", fn, text))
  }
}

op_term <- function(op, expr, args, fn) {
  for (arg in args) {
    if (isTRUE(arg$factor)) {
      term_error(fn, expr, sprintf(
        "'%s' is a factor, which can only index a node (as in alpha[%s]).",
        term_text(arg$expr), term_text(arg$expr)))
    }
  }
  values <- lapply(args, `[[`, "value")
  sizes <- lengths(values)
  class <- expression_op_class(op)
  if (class %in% c("arithmetic", "pairwise") &&
      sizes[1] != sizes[2] && min(sizes) != 1) {
    term_error(fn, expr, sprintf(
      "the operands have %d and %d elements; only a single value is recycled.",
      sizes[1], sizes[2]))
  }
  if (class == "product") {
    d <- dim(values[[1]])
    right <- if (is.null(dim(values[[2]]))) sizes[2] else nrow(values[[2]])
    if (length(d) != 2 || d[2] != right) {
      term_error(fn, expr, paste(
        "%*% needs a matrix on the left with as many columns as the right",
        "has elements (or rows)."))
    }
  }
  if (op == "cbind") {
    rows <- vapply(values, function(v) {
      if (length(dim(v)) == 2) nrow(v) else length(v)
    }, numeric(1))
    long <- unique(rows[rows != 1 | vapply(values, is.matrix, logical(1))])
    if (length(long) > 1) {
      term_error(fn, expr, sprintf(
        "the columns have %s rows; cbind() here takes equal lengths (or single values).",
        paste(long, collapse = " and ")))
    }
  }
  value <- tryCatch(suppressWarnings(do.call(expression_functions[[op]], values)),
                    error = function(e) term_error(fn, expr, conditionMessage(e)))
  list(type = "op", op = op, expr = expr, args = args, value = value)
}

index_term <- function(expr, env, fn) {
  target <- compile_term(expr[[2]], env, fn)
  if (isTRUE(target$factor)) {
    term_error(fn, expr, "a factor cannot be indexed here.")
  }
  two <- length(expr) == 4
  d <- dim(target$value)
  if (two && length(d) != 2) {
    term_error(fn, expr, sprintf("'%s' is not a matrix.",
                                 term_text(expr[[2]])))
  }
  extents <- if (two) d else length(target$value)
  what <- if (two) c("row", "column") else "element"
  codes <- list()
  for (k in seq_along(extents)) {
    # An empty index (B[, 2]) cannot even be held in a variable.
    codes[[k]] <- if (is_missing_arg(expr[[k + 2]])) {
      list(type = "missing", expr = quote(expr = ))
    } else {
      codes_term(expr[[k + 2]], extents[k], what[k], expr, env, fn)
    }
  }
  if (!two && codes[[1]]$type == "missing") {
    term_error(fn, expr, "the index is empty.")
  }
  lens <- vapply(codes, function(code) {
    if (code$type == "missing") NA_real_ else length(code$value)
  }, numeric(1))
  lens[is.na(lens)] <- extents[is.na(lens)]
  if (two && all(lens > 1)) {
    term_error(fn, expr, paste(
      "only one of the two indices may pick several rows or columns;",
      "each element of the result comes from one code."))
  }
  picks <- lapply(seq_along(codes), function(k) {
    if (codes[[k]]$type == "missing") seq_len(extents[k]) else codes[[k]]$value
  })
  value <- if (two) {
    target$value[picks[[1]], picks[[2]]]
  } else {
    target$value[picks[[1]]]
  }
  attributes(value) <- NULL
  list(type = "op", op = if (two) "index2" else "index", expr = expr,
       args = c(list(target), codes), value = value)
}

codes_term <- function(index, extent, what, expr, env, fn) {
  if (reads_node(index, env)) {
    return(node_codes_term(index, extent, what, expr, env, fn))
  }
  value <- tryCatch(eval(index, env), error = function(e) {
    argument_error(sprintf("%s: cannot evaluate '%s': %s", fn,
                           term_text(index), conditionMessage(e)))
  })
  text <- term_text(index)
  if (is.character(value)) {
    term_error(fn, expr, sprintf(
      "'%s' holds text; index by a factor or by integer codes.", text))
  }
  if (is.logical(value)) {
    term_error(fn, expr, sprintf(
      "'%s' is logical; index by integer codes (which() gives them).", text))
  }
  check_data(value, index, fn)
  if (length(dim(value)) > 1) {
    term_error(fn, expr, sprintf("the index '%s' must be a vector.", text))
  }
  codes <- if (is.factor(value)) as.integer(value) else value
  if (!is.factor(value) && any(codes != round(codes))) {
    term_error(fn, expr, sprintf("'%s' must hold whole numbers.", text))
  }
  codes <- as.integer(codes)
  bad <- codes < 1 | codes > extent
  if (any(bad)) {
    term_error(fn, expr, sprintf(
      "'%s' holds %d, outside the %ss 1 to %d.", text, codes[bad][1], what,
      extent))
  }
  input <- if (is.numeric(index)) {
    codes
  } else if (is.integer(value) && is.null(dim(value))) {
    index
  } else {
    as.call(list(quote(base::as.integer), index))
  }
  list(type = "codes", expr = index, input = input, value = codes)
}

# Supports of the kinds whose values are whole numbers, which may index.
index_supports <- c("categories", "counts", "binary")

# An index that a node holds (alpha[z] with z a categorical node): read
# again at every update, and checked for range each time.
node_codes_term <- function(index, extent, what, expr, env, fn) {
  text <- term_text(index)
  while (is.call(index) && identical(index[[1]], as.name("("))) {
    index <- index[[2]]
  }
  if (!is.symbol(index)) {
    term_error(fn, expr, sprintf(
      "the index '%s' computes with a node; an index that moves must be a node itself, named plainly (alpha[z]): give the computed index a node of its own.",
      text))
  }
  node <- get(as.character(index), envir = env)
  kind <- node_kind(node)
  support <- kind_info(kind)$support
  if (is_deterministic(node)) {
    term_error(fn, expr, sprintf(
      "the index '%s' is a deterministic node; a node that indexes must be a categorical, Poisson, binomial, negative binomial or Bernoulli node (or the index data).",
      text))
  }
  if (is.null(support) || !(support %in% index_supports)) {
    term_error(fn, expr, sprintf(
      "the index '%s' is a %s node, whose values are not whole numbers; a node that indexes must be a categorical, Poisson, binomial, negative binomial or Bernoulli node (or the index data).",
      text, kind_label(kind)))
  }
  value <- unclass_node(node)
  if (length(dim(value)) > 1) {
    term_error(fn, expr, sprintf("the index '%s' must be a vector.", text))
  }
  codes <- as.integer(value)
  bad <- is.na(codes) | codes < 1 | codes > extent
  if (any(bad)) {
    term_error(fn, expr, sprintf(
      "the index node '%s' holds %s now, outside the %ss 1 to %d.", text,
      format(value[bad][1]), what, extent))
  }
  list(type = "node_codes", expr = index, name = as.character(index),
       input = index, value = codes)
}

# The plain lists the library reads: inputs (expressions forced when a run
# starts), their kinds (0 values, 1 integer codes, 2 a node's codes) and
# labels, then one step per operation with its 1-based operand slots
# (inputs first, then earlier steps; 0 is an absent index) and its term's
# text.
expression_program <- function(tree) {
  acc <- new.env(parent = emptyenv())
  acc$inputs <- list()
  acc$keys <- character()
  acc$kinds <- integer()
  acc$labels <- character()
  acc$ops <- integer()
  acc$args <- list()
  acc$terms <- character()
  input_ref <- function(key, input, kind, label) {
    k <- match(key, acc$keys)
    if (is.na(k)) {
      acc$keys <- c(acc$keys, key)
      acc$inputs[length(acc$keys)] <- list(input)
      acc$kinds <- c(acc$kinds, kind)
      acc$labels <- c(acc$labels, label)
      k <- length(acc$keys)
    }
    k
  }
  # Inputs as positive references, steps as negative until numbered.
  emit <- function(term) {
    switch(term$type,
      node = input_ref(paste0("node:", term$name), term$expr, 0L, term$name),
      data = input_ref(paste0("data:", term_text(term$input)), term$input, 0L,
                       term_text(term$expr)),
      codes = input_ref(paste0("codes:", term_text(term$input)), term$input,
                        1L, term_text(term$expr)),
      node_codes = input_ref(paste0("node_codes:", term$name), term$input,
                             2L, term$name),
      missing = 0L,
      op = {
        refs <- vapply(term$args, emit, numeric(1))
        acc$ops <- c(acc$ops, expression_op_code(term$op))
        acc$args[[length(acc$ops)]] <- refs
        acc$terms <- c(acc$terms, term_text(term$expr))
        -length(acc$ops)
      })
  }
  top <- emit(tree)
  if (top > 0) {
    acc$ops <- c(acc$ops, expression_op_code("copy"))
    acc$args[[length(acc$ops)]] <- top
    acc$terms <- c(acc$terms, term_text(tree$expr))
  }
  n_inputs <- length(acc$keys)
  args <- lapply(acc$args, function(refs) {
    as.integer(ifelse(refs < 0, n_inputs - refs, refs))
  })
  list(inputs = acc$inputs, kinds = acc$kinds, labels = acc$labels,
       ops = unname(acc$ops), args = args, terms = acc$terms)
}
