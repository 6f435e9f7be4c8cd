\name{tst}
\alias{tst}
\title{Train a top-scoring triplet classifier}
\description{
  Searches every triplet of genes for the one whose six orderings within a
  sample are spread most differently over the two classes: what
  \code{velmora FILE tst} does with the same options. The search is cubic in
  the genes: filter with \code{N}.
}
\usage{
tst(x, y, N = 0, cv = 0, repeats = 1, seed = 1, permutations = 0,
    threads = NULL)
}
\arguments{
  \item{x, y, N, cv, repeats, seed, permutations, threads}{as for
    \code{\link{tsp}}.}
}
\value{
  An object of class \code{velmora_tst}:
  \item{genes}{a data.frame of the triplet's three genes i, j, k:
    \code{gene} (names) and \code{index} (gene numbers).}
  \item{score}{its primary score, (sum of the six absolute differences + 2) / 4.}
  \item{probabilities}{a 2 x 6 matrix: each class's share of samples in the
    orderings i<=j<=k, i<=k<=j, j<=i<=k, j<=k<=i, k<=i<=j, k<=j<=i.}
  \item{ordering_votes}{the class each ordering votes for (0.5: neither).}
  \item{triplets}{every triplet the search returned, best first.}
  \item{cv, permutation}{as for \code{\link{tsp}}.}
  and \code{classes}, \code{samples}, \code{n_genes}, \code{names_read},
  \code{filter}, \code{backend}, \code{version}, \code{input}, \code{call},
  \code{json} as for \code{\link{tsp}}.
}
\seealso{\code{\link{tsp}}, \code{\link{predict.velmora_tst}}}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
fit <- tst(t$x, t$y, N = 40)
fit$genes
fit$probabilities
}
