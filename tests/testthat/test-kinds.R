# The R half's kind table and the library's agree on what each kind is.

test_that("every kind of the R table is one the library dispatches", {
  for (kind in names(tessel:::node_kinds)) {
    node <- raw_node(0, kind)
    res <- capture_native(raw_logp(node))
    # Built or refused by its own factory, never unknown to the dispatcher.
    expect_false(grepl("unknown distribution", res$message, fixed = TRUE),
                 info = kind)
  }
  res <- capture_native(raw_logp(raw_node(0, "expression")))
  expect_equal(res$message, "unknown distribution:expression")
})

test_that("each row names an exported constructor and its parameters", {
  ns <- asNamespace("tessel")
  for (kind in names(tessel:::node_kinds)) {
    info <- tessel:::node_kinds[[kind]]
    ctor <- get(info$constructor, envir = ns)
    expect_true(info$constructor %in% getNamespaceExports("tessel"),
                info = kind)
    # Stochastic constructors take exactly the table's parameters after x.
    if (!info$deterministic) {
      expect_identical(setdiff(names(formals(ctor)), c("x", "observed")),
                       names(info$params), info = kind)
      expect_false(is.na(info$support), info = kind)
    }
  }
})
