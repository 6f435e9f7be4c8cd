\name{predict.velmora_tsp}
\alias{predict.velmora_tsp}
\alias{predict.velmora_tst}
\title{Call new samples with a classifier}
\description{
  Each of the first \code{k} pairs votes its learned class when gene1 is below
  gene2 in the sample, the other class when above, half a vote each when they
  are equal; a triplet votes the class of the sample's ordering. A mean vote
  below 0.5 is class 0, above it class 1, exactly 0.5 undecided (NA): the
  calls of \code{velmora NEW predict --model FILE}.
}
\usage{
\method{predict}{velmora_tsp}(object, newx, k = NULL, type = c("class", "vote"), ...)
\method{predict}{velmora_tst}(object, newx, k = NULL, type = c("class", "vote"), ...)
}
\arguments{
  \item{object}{a classifier from \code{\link{tsp}}, \code{\link{tst}} or
    \code{\link{readModel}}.}
  \item{newx}{the new samples, in any form \code{\link{tsp}} takes. A
    classifier trained with gene names finds its genes by name (a missing
    name is an error naming it); one trained without, by number (the gene
    count must match).}
  \item{k}{the pairs that vote: 1 to the pairs selected (default: the
    classifier's K). A triplet classifier votes with 1.}
  \item{type}{\code{"class"}: a factor of the class names, NA where
    undecided; \code{"vote"}: the mean votes, from 0 (class 0) to 1.}
  \item{...}{not used.}
}
\value{A factor or a numeric vector, one value per sample, named after the
  columns of \code{newx}.}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
even <- seq(2, 128, by = 2)
fit <- tsp(t$x[, even], t$y[even], N = 200)
table(predicted = predict(fit, t$x[, -even]), label = t$y[-even])
}
