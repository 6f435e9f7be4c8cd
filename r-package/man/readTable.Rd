\name{readTable}
\alias{readTable}
\title{Read a table file of the velmora command line}
\description{
  Reads a table as \code{velmora FILE ...} reads it (its own reader): comma- or
  TAB-delimited, the first data line the class label of every sample, every
  further line one gene; values as single-precision floats.
}
\usage{
readTable(file, names = TRUE)
}
\arguments{
  \item{file}{the file name (gzip-compressed too).}
  \item{names}{whether the first field of every line is a name (the command
    line's \code{-p}).}
}
\value{A list: \code{x}, the genes by samples matrix (row names the gene
  names when \code{names}), and \code{y}, the label line.}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
dim(t$x)
table(t$y)
}
