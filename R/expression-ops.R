# The expression language's operations: the library's table (name, code,
# class) read once from the library, and what R knows of each.

# The R function that gives each operation's value (and so its shape) when
# a node is built. Every operation of the library's table has one, and
# none other: expression_op_table() refuses a difference.
expression_functions <- list(
  copy = function(x) x, "+" = base::`+`, "-" = base::`-`, "*" = base::`*`,
  "/" = base::`/`, "^" = base::`^`, neg = function(x) -x, exp = base::exp,
  log = base::log, log1p = base::log1p, expm1 = base::expm1,
  sqrt = base::sqrt, abs = base::abs, plogis = stats::plogis,
  qlogis = stats::qlogis, pnorm = stats::pnorm, lgamma = base::lgamma,
  pmin = base::pmin, pmax = base::pmax,
  index = function(x, i) x[i], index2 = function(x, i, j) x[i, j],
  "%*%" = base::`%*%`, sum = base::sum, mean = base::mean, c = base::c,
  cbind = function(...) unname(base::cbind(...))
)

# Operations the compiler writes itself: a formula reaches them through
# syntax (unary minus, [), never by their name.
expression_internal <- c("copy", "neg", "index", "index2")

expression_op_cache <- new.env(parent = emptyenv())

# The library's table as list(code, class), each named by operation,
# checked against the R half on first use.
expression_op_table <- function() {
  table <- expression_op_cache$table
  if (is.null(table)) {
    raw <- .Call("expressionOps", PACKAGE = "tessel")
    table <- check_expression_ops(raw)
    expression_op_cache$table <- table
  }
  table
}

check_expression_ops <- function(raw) {
  problems <- character()
  name <- raw$name
  if (anyDuplicated(name) || anyDuplicated(raw$code)) {
    problems <- c(problems, "names or codes repeat")
  }
  only <- function(a, b) paste(setdiff(a, b), collapse = ", ")
  if (length(setdiff(name, names(expression_functions)))) {
    problems <- c(problems, sprintf(
      "only the library has %s", only(name, names(expression_functions))))
  }
  if (length(setdiff(names(expression_functions), name))) {
    problems <- c(problems, sprintf(
      "only R has %s", only(names(expression_functions), name)))
  }
  unknown <- setdiff(raw$class, names(expression_classes))
  if (length(unknown)) {
    problems <- c(problems, sprintf(
      "R cannot compile the class %s", paste(unknown, collapse = ", ")))
  }
  if (length(problems)) {
    stop(sprintf("tessel's expression operations differ between R and the library: %s.",
                 paste(problems, collapse = "; ")), call. = FALSE)
  }
  list(code = stats::setNames(raw$code, name),
       class = stats::setNames(raw$class, name))
}

expression_op_code <- function(op) expression_op_table()$code[[op]]

expression_op_class <- function(op) expression_op_table()$class[[op]]

# The class of the operation a call named `name` compiles to, or NA for a
# name the language does not know.
expression_call_class <- function(name) {
  if (name == "[") return("index")
  classes <- expression_op_table()$class
  if (!(name %in% names(classes)) || name %in% expression_internal) {
    return(NA_character_)
  }
  classes[[name]]
}

# Each class's compiler: the call's term, or NULL when the call has a number
# of arguments the class does not take.
expression_classes <- list(
  unary = function(name, expr, args, env, fn) {
    if (length(args) != 1) return(NULL)
    op_term(name, expr, compile_args(args, env, fn), fn)
  },
  arithmetic = function(name, expr, args, env, fn) {
    if (length(args) != 2) return(NULL)
    op_term(name, expr, compile_args(args, env, fn), fn)
  },
  # pmin(a, b, c) is pmin(pmin(a, b), c).
  pairwise = function(name, expr, args, env, fn) {
    arity <- length(args)
    if (arity < 1) return(NULL)
    terms <- compile_args(args, env, fn)
    out <- terms[[1]]
    for (k in seq_along(terms)[-1]) {
      sub <- if (k == arity) expr else as.call(c(expr[[1]], args[seq_len(k)]))
      out <- op_term(name, sub, list(out, terms[[k]]), fn)
    }
    out
  },
  index = function(name, expr, args, env, fn) {
    if (!(length(args) %in% c(2, 3))) return(NULL)
    index_term(expr, env, fn)
  },
  product = function(name, expr, args, env, fn) {
    if (length(args) != 2) return(NULL)
    op_term(name, expr, compile_args(args, env, fn), fn)
  },
  reduction = function(name, expr, args, env, fn) {
    if (length(args) != 1) return(NULL)
    op_term(name, expr, compile_args(args, env, fn), fn)
  },
  combine = function(name, expr, args, env, fn) {
    if (length(args) < 1) return(NULL)
    op_term(name, expr, compile_args(args, env, fn), fn)
  }
)

compile_args <- function(args, env, fn) {
  lapply(args, compile_term, env = env, fn = fn)
}
