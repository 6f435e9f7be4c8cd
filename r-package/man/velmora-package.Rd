\name{velmora-package}
\alias{velmora-package}
\alias{velmora}
\docType{package}
\title{velmora: exhaustive rank-based two-class classifiers}
\description{
  The top-scoring pair (TSP, with k-TSP voting) and top-scoring triplet (TST)
  classifiers of a gene-expression table, found by velmora's exhaustive search:
  the C++ core of the velmora command line, compiled into this package from the
  checkout it sits in, running on all CPU cores (or on an NVIDIA GPU when the
  package was built with the CUDA toolkit and a GPU is present). The package
  calls that core directly: no file passes between R and it.

  \code{\link{tsp}} and \code{\link{tst}} train, with the leave-one-out error,
  an external cross-validation that learns every fold again, and a permutation
  test of the best score; \code{\link[=predict.velmora_tsp]{predict}},
  \code{\link[=print.velmora_tsp]{print}} and
  \code{\link[=plot.velmora_tsp]{plot}} apply, report and draw a classifier;
  \code{\link{writeModel}} and \code{\link{readModel}} exchange classifiers with
  the command line in its JSON model format; \code{\link{readTable}} reads its
  table files.
}
\details{
  Install it from the top of a velmora checkout with
  \code{R CMD INSTALL r-package}. Its results are those of the command line
  on the same table, bit for bit: the values are taken as single-precision
  floats (as the command line reads them), ranked within each sample, and
  searched with the same code.

  Environment variables: \code{VELMORA_THREADS} lowers the default number of
  threads; \code{VELMORA_BACKEND=host} keeps to the CPU in a build with the
  CUDA backend; \code{CUDA_DEVICE} names the GPU.

  Attaching the package masks \code{stats::tsp} (the time-series attribute);
  call that one as \code{stats::tsp}.
}
\seealso{\code{\link{tsp}}, \code{\link{tst}}}
\keyword{package}
