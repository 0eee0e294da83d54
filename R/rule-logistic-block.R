# Several normal nodes behind one plogis() of an expression affine in them
# over data (plogis(X %*% b + u[herd]), plogis(b0 + b1 * x)), read by one
# binomial or Bernoulli node: moved as one block by independence proposals
# from a t fitted at their joint conditional mode (the count regression's
# update with its logit family), in place of Polya-Gamma draws.

# The most elements such a block may hold, and the fewest trials per
# element of a member each row reads one element of (random effects).
logistic_block_limit <- 48
logistic_block_trials <- 20

# Members whose prior moves (random effects under a free precision) need a
# new fit every sweep: there the block takes elliptical slice steps about a
# Gaussian fit, made after adaptation from one expansion of the data's
# log-likelihood under the priors of the sweep, in place of independence
# proposals from a t fitted anew to convergence with a check of its tails.
# Measured on cbpp (4 coefficients, 15 herd effects; whole runs of four
# chains): 3,486 effective draws in 0.19 s against Polya-Gamma's 1,509 in
# 1.2 s and the independence proposals' 1,995 in 0.94 s; random intercepts,
# 21 groups of one row (20 to 60 trials each) under a vague precision:
# 0.46 s against Polya-Gamma's 2.6 s at the same min ESS of the
# coefficients.
rule_logistic_block <- list(
  name = "logistic_block",
  description = sprintf("independence proposals from a t fitted at the joint conditional mode of the normal nodes behind one plogis(), or elliptical slice steps about it where a member's prior moves (up to %d elements, %d trials per random effect)", logistic_block_limit, logistic_block_trials),
  applies = function(ctx) {
    block <- link_block_update(ctx, "plogis",
                               c(binomial = "p", bernoulli = "p"),
                               "logistic_block", logistic_block_limit,
                               logistic_block_trials)
    if (is.character(block)) return(block)
    moving <- vapply(as.integer(block$members), function(k) {
      length(ctx$graph$parents[[k]]$index) > 0
    }, logical(1))
    if (any(moving)) block$move <- "elliptical"
    block_item(block, ctx)
  })
