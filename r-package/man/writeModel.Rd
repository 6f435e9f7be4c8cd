\name{writeModel}
\alias{writeModel}
\alias{readModel}
\title{Classifier files of the velmora command line}
\description{
  \code{writeModel} writes a classifier as the command line's JSON model
  document (format \code{velmora-model}, version 1), which
  \code{velmora NEW predict --model FILE} applies; \code{readModel} reads one,
  written by either (gzip-compressed too), as the same R object that
  \code{\link{tsp}} or \code{\link{tst}} returns, without the training samples'
  values. The class names of a classifier made in R travel in the file
  (\code{training.class_names}, by which the command line's predict calls).
}
\usage{
writeModel(fit, file)
readModel(file)
}
\arguments{
  \item{fit}{a classifier.}
  \item{file}{the file name. \code{writeModel} writes a temporary file beside
    it and renames it over the target once complete.}
}
\value{\code{writeModel}: \code{file}, invisibly. \code{readModel}: a
  \code{velmora_tsp} or \code{velmora_tst} object.}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
fit <- tsp(t$x, t$y, N = 200)
file <- tempfile(fileext = ".json")
writeModel(fit, file)
identical(predict(readModel(file), t$x), predict(fit, t$x))
unlink(file)
}
