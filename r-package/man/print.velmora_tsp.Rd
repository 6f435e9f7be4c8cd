\name{print.velmora_tsp}
\alias{print.velmora_tsp}
\alias{print.velmora_tst}
\title{Print a classifier's figures}
\description{
  The figures of the command line's report, readably: the training table and
  filter, the best pair (or triplet) with its scores and rule, the
  leave-one-out error, the selected pairs, the k-TSP choice, the external
  cross-validation and the permutation test.
}
\usage{
\method{print}{velmora_tsp}(x, ...)
\method{print}{velmora_tst}(x, ...)
}
\arguments{
  \item{x}{a classifier.}
  \item{...}{not used.}
}
\value{\code{x}, invisibly.}
