# Several normal nodes behind one plogis() of an expression affine in them
# over data (plogis(X %*% b + u[herd]), plogis(b0 + b1 * x)), read by one
# binomial or Bernoulli node: moved as one block by independence proposals
# from a t fitted at their joint conditional mode (the count regression's
# update with its logit family), in place of Polya-Gamma draws.

# The most elements such a block may hold, and the fewest trials per
# element of a member each row reads one element of (random effects) where
# the priors do not move (there are none where they move, below).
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
# coefficients; Bernoulli random intercepts, 30 groups of 20, 10 and 5
# rows: 4.6, 1.8 and 1.4 times Polya-Gamma's min ESS/s of the coefficients
# and 2.5 and 1.5 times that of the precision at 10 and 5 rows. So with
# moving priors the block is used whatever the trials per effect.
rule_logistic_block <- list(
  name = "logistic_block",
  description = sprintf("independence proposals from a t fitted at the joint conditional mode of the normal nodes behind one plogis(), or elliptical slice steps about it where a member's prior moves (up to %d elements, %d trials per random effect where none moves)", logistic_block_limit, logistic_block_trials),
  applies = function(ctx) {
    block <- link_block_update(ctx, "plogis",
                               c(binomial = "p", bernoulli = "p"),
                               "logistic_block", logistic_block_limit,
                               logistic_block_trials, per_moving = 0)
    if (is.character(block)) return(block)
    if (block_priors_move(block$members, ctx)) block$move <- "elliptical"
    block_item(block, ctx)
  })
