\name{plot.velmora_tsp}
\alias{plot.velmora_tsp}
\alias{plot.velmora_tst}
\title{Draw a classifier}
\description{
  The content of the command line's \code{--plot} figure in R graphics. A pair
  classifier: one panel per voting pair, every sample's own value of gene1 (x)
  against gene2 (y), class 0 as blue circles and class 1 as orange triangles,
  the line y = x, which side of it votes which class, and the pair's primary
  and secondary scores and its own leave-one-out error. A triplet classifier:
  each class's six ordering probabilities as bars side by side.
}
\usage{
\method{plot}{velmora_tsp}(x, k = NULL, newx = NULL, newy = NULL, ...)
\method{plot}{velmora_tst}(x, ...)
}
\arguments{
  \item{x}{a classifier.}
  \item{k}{the pairs drawn (default: the voting pairs).}
  \item{newx, newy}{other samples to draw, and their classes (0/1, logical, or
    the classifier's class names; NA or missing: drawn as grey crosses). A
    classifier read by \code{\link{readModel}} holds no samples of its own.}
  \item{...}{passed to \code{plot} (a pair panel) or \code{barplot}.}
}
\value{\code{x}, invisibly.}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
plot(tsp(t$x, t$y, N = 200, k = 3))
}
