# Several normal nodes behind one plogis() of an expression affine in them
# over data (plogis(X %*% b + u[herd]), plogis(b0 + b1 * x)), read by one
# binomial or Bernoulli node: moved as one block by independence proposals
# from a t fitted at their joint conditional mode (the count regression's
# update with its logit family), in place of Polya-Gamma draws.

# The most elements such a block may hold, and the fewest trials per
# element of a member each row reads one element of (random effects).
# Members whose prior moves (random effects under a free precision) keep
# Polya-Gamma unless the block is asked for by name: the fit is then made
# anew every sweep, and measured (random intercepts, 21 groups, one to four
# rows each, precision free) the block gave 0.17 to 0.42 times Polya-Gamma's
# min ESS/s with 20 to 90 trials per effect, and 1.2 to 1.8 times with 80
# to 150 trials in one row per effect (1.4 to 1.7 times on cbpp).
logistic_block_limit <- 48
logistic_block_trials <- 20

rule_logistic_block <- list(
  name = "logistic_block",
  description = sprintf("independence proposals from a t fitted at the joint conditional mode of the normal nodes behind one plogis() (up to %d elements, %d trials per random effect, priors that do not move)", logistic_block_limit, logistic_block_trials),
  applies = function(ctx) {
    block <- link_block_update(ctx, "plogis",
                               c(binomial = "p", bernoulli = "p"),
                               "logistic_block", logistic_block_limit,
                               logistic_block_trials, fixed_priors = TRUE)
    if (is.character(block)) return(block)
    block_item(block, ctx)
  })
