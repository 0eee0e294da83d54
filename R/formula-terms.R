# The parts of a regression formula, read by lme4's parser where it has
# group terms and by stats' model frames where it has none: the response,
# the fixed-effects design, the offset and, per group term, the grouping
# codes and the columns the term's coefficients multiply.

glm_families <- c("gaussian", "binomial", "poisson", "negbin")

# The family and link asked for, checked against those the front end has.
glm_family <- function(family, fn) {
  if (is.character(family) && length(family) == 1) {
    family <- if (family %in% c("negbin", "negative_binomial")) {
      negative_binomial()
    } else if (family %in% c("ordered", "cumulative")) {
      cumulative()
    } else {
      tryCatch(get(family, mode = "function", envir = parent.frame(2))(),
               error = function(e) {
                 argument_error(sprintf("%s: there is no family '%s'.", fn,
                                        family))
               })
    }
  }
  if (is.function(family)) family <- family()
  if (!is.list(family) || is.null(family$family) || is.null(family$link)) {
    argument_error(sprintf(
      "%s: 'family' must be a family such as gaussian(), binomial(), poisson() or negative_binomial().",
      fn))
  }
  links <- list(gaussian = "identity", binomial = c("logit", "probit"),
                poisson = "log", negbin = "log",
                ordered = c("logit", "probit"))
  name <- family$family
  if (!(name %in% names(links))) {
    argument_error(sprintf(
      "%s: the family '%s' is not available; the families are gaussian (identity link), binomial (logit or probit), poisson (log) and negative_binomial() (log).",
      fn, name))
  }
  if (!(family$link %in% links[[name]])) {
    argument_error(sprintf(
      "%s: the %s family takes the %s link, not '%s'.", fn, name,
      paste(sprintf("'%s'", links[[name]]), collapse = " or "), family$link))
  }
  list(family = name, link = family$link)
}

#' Negative binomial family for tessel_glm()
#'
#' The negative binomial regression of counts with a log link: mean `mu`
#' and size (reciprocal dispersion) `size`, variance `mu + mu^2 / size`,
#' the size a free node with its own prior (see [tessel_prior()]).
#'
#' @param link the link; only `"log"`.
#' @return A list with `family = "negbin"` and `link`, for `tessel_glm()`'s
#'   `family`.
#' @export
negative_binomial <- function(link = "log") {
  list(family = "negbin", link = link)
}

# The response, design, offset and group terms of formula over data.
glm_terms <- function(formula, data, family, fn) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    argument_error(sprintf("%s: 'formula' must be a two-sided formula (y ~ x).",
                           fn))
  }
  if (!is.data.frame(data)) {
    argument_error(sprintf("%s: 'data' must be a data frame.", fn))
  }
  # (a formula with no bar has no group term: lme4's parser is not asked)
  bars <- if (!any(c("|", "||") %in% all.names(formula))) {
    NULL
  } else if (requireNamespace("lme4", quietly = TRUE)) {
    lme4::findbars(formula)
  } else if (any(grepl("|", deparse(formula), fixed = TRUE))) {
    argument_error(sprintf(
      "%s: group terms such as (1 | g) are read by the lme4 package, which is not installed.",
      fn))
  }
  check_formula_terms(formula, fn)
  if (length(bars) == 0) {
    frame <- stats::model.frame(formula, data, na.action = stats::na.pass,
                                drop.unused.levels = TRUE)
    check_complete(frame, fn)
    X <- stats::model.matrix(formula, frame)
    groups <- list()
  } else {
    parse <- if (family$family == "gaussian") {
      function(...) lme4::lFormula(...)
    } else {
      # the parser reads only the family's name (its test of the family
      # against gaussian() by all.equal() costs milliseconds on a whole
      # family object)
      function(...) lme4::glFormula(..., family = list(family = "poisson"))
    }
    parsed <- tryCatch(
      parse(formula, data, na.action = stats::na.pass,
            control = lme4::lmerControl(check.nobs.vs.nlev = "ignore",
                                        check.nobs.vs.nRE = "ignore",
                                        check.nlev.gtr.1 = "ignore",
                                        check.nobs.vs.rankZ = "ignore",
                                        check.rankX = "ignore",
                                        check.scaleX = "ignore")),
      error = function(e) {
        argument_error(sprintf("%s: %s", fn, conditionMessage(e)))
      })
    frame <- parsed$fr
    check_complete(frame, fn)
    X <- parsed$X
    groups <- group_terms(parsed$reTrms)
  }
  offset <- stats::model.offset(frame)
  if (is.null(offset)) offset <- numeric(0)
  fixed <- stats::terms(if (length(bars) == 0) formula
                        else lme4_free_formula(formula), data = data)
  list(response = stats::model.response(frame), X = X, offset = offset,
       groups = groups, terms = fixed,
       xlevels = stats::.getXlevels(fixed, frame), n = nrow(frame))
}

# Terms of other packages' formula languages (smooths, measurement
# error, autocorrelation) that a design matrix does not hold.
special_terms <- c("s", "te", "ti", "t2", "gp", "mo", "me", "mi", "cs", "ar",
                   "arma", "car", "gr", "mm")

check_formula_terms <- function(formula, fn) {
  called <- called_functions(formula[[3]])
  bad <- intersect(called, special_terms)
  if (length(bad) > 0) {
    argument_error(sprintf(
      "%s: the term %s() is not available: the formula takes fixed effects, offset() and lme4's group terms ((x | g), (x || g), (1 | a/b)); write other models with nodes (see ?run_model).",
      fn, bad[1]))
  }
}

called_functions <- function(expr) {
  if (!is.call(expr)) return(character())
  head <- if (is.name(expr[[1]])) as.character(expr[[1]])
  c(head, unlist(lapply(as.list(expr)[-1], called_functions)))
}

# Missing values in what the formula reads from the data: predictors and
# groups are data, not nodes, so they cannot be imputed.
check_complete <- function(frame, fn) {
  response <- attr(attr(frame, "terms"), "response")
  columns <- setdiff(seq_along(frame), if (response > 0) response)
  for (j in columns) {
    missing_rows <- which(is.na(frame[[j]]))
    if (is.matrix(frame[[j]])) missing_rows <- which(rowSums(is.na(frame[[j]])) > 0)
    if (length(missing_rows) > 0) {
      shown <- utils::head(missing_rows, 10)
      argument_error(sprintf(
        "%s: '%s' has missing values (rows %s%s); a missing predictor needs a model of its own (a node), or drop those rows.",
        fn, names(frame)[j], paste(shown, collapse = ", "),
        if (length(missing_rows) > length(shown)) ", ..." else ""))
    }
  }
}

# The formula without its group terms, for the fixed part of new data.
lme4_free_formula <- function(formula) {
  if (!requireNamespace("lme4", quietly = TRUE) ||
      length(lme4::findbars(formula)) == 0) {
    return(formula)
  }
  fixed <- lme4::nobars(formula)
  if (length(fixed) == 2) fixed <- stats::update(fixed, . ~ 1)
  fixed
}

# One entry per group term of lme4's parse: the grouping factor, its
# level codes per row, the names of the term's columns and their values
# per row (read from the term's block of the transposed random-effects
# design, whose rows run level by level, the term's columns within).
group_terms <- function(re) {
  assign <- attr(re$flist, "assign")
  lapply(seq_along(re$Ztlist), function(k) {
    factor <- re$flist[[assign[k]]]
    columns <- re$cnms[[k]]
    q <- length(columns)
    Zt <- methods::as(re$Ztlist[[k]], "TsparseMatrix")
    values <- matrix(0, ncol(Zt), q, dimnames = list(NULL, columns))
    values[cbind(Zt@j + 1L, Zt@i %% q + 1L)] <- Zt@x
    label <- names(re$Ztlist)[k]
    list(label = label, group = names(re$flist)[assign[k]],
         lhs = sub(" \\|.*$", "", label), codes = as.integer(factor),
         levels = levels(factor), columns = columns, values = values)
  })
}
