\name{tsp}
\alias{tsp}
\title{Train a top-scoring pair (k-TSP) classifier}
\description{
  Searches every pair of genes for the one whose ordering within a sample
  differs most between the two classes, selects up to 10 gene-disjoint best
  pairs, chooses how many of them vote, and estimates the error: what
  \code{velmora FILE tsp} does with the same options.
}
\usage{
tsp(x, y, N = 0, k = 1, tieBreak = c("index", "secondary"), cv = 0,
    repeats = 1, seed = 1, permutations = 0, threads = NULL)
}
\arguments{
  \item{x}{the table, genes by samples: a numeric matrix (its row names are
    the gene names), a data.frame of numeric columns, an \code{ExpressionSet}
    (its \code{exprs}) or a \code{SummarizedExperiment} (its first assay).
    Without row names the genes go by number and are named \code{probe2},
    \code{probe3}, \ldots as the command line names them. NA, NaN or an
    infinite value is an error naming the gene and the sample.}
  \item{y}{the class of each sample: 0/1 numbers, logical values, a factor
    of two levels (the first level is class 0, and the level names become the
    class names), a character vector (made a factor, levels in sorted order),
    or the name of a column of the sample data of an \code{ExpressionSet}
    (\code{pData}) or \code{SummarizedExperiment} (\code{colData}).}
  \item{N}{keep the \code{N} genes with the largest rank-sum |z| before the
    search (0 or less: every gene; more than the genes: all of them).}
  \item{k}{the voting pairs: an odd number K (the first K pairs vote), or a
    range \code{c(A, B)} from whose odd values K is chosen by the largest
    vote statistic on the training samples.}
  \item{tieBreak}{how pairs of equal primary score are ranked:
    \code{"index"}, the search's own order (the command line's default), or
    \code{"secondary"}, the larger secondary score first.}
  \item{cv}{external cross-validation: the number of stratified folds, from 2
    to the number of samples (0: none). On every fold the filter, the search,
    the choice of K and the rules are learned again on the other folds.}
  \item{repeats}{repetitions of the cross-validation on other folds.}
  \item{seed}{the seed of the folds and permutations: a whole number from 0
    to 2^53, or a string of digits up to 2^64 - 1. The same seed gives the
    command line's folds and permutations.}
  \item{permutations}{permutations of the labels for a permutation test of
    the best primary score (0: none).}
  \item{threads}{CPU threads (default: every core this process may run on).
    Results do not depend on it.}
}
\value{
  An object of class \code{velmora_tsp}:
  \item{pairs}{a data.frame of the selected pairs in report order, with
    \code{gene1}, \code{gene2} (names), \code{index1}, \code{index2} (gene
    numbers, the rows of \code{x}), \code{primary} (the difference between the
    classes in the share of samples with gene1 < gene2), \code{secondary} (the
    difference of the mean rank gaps), \code{class0_fraction},
    \code{class1_fraction} (each class's share with gene1 < gene2) and
    \code{learned_class} (the class a sample with gene1 < gene2 votes for; 0.5
    when the shares are equal).}
  \item{error}{the leave-one-out error rate of the best pair (the pair kept,
    its rule learned again without each sample; undecided samples not
    counted). \code{loo} holds it with the decided and misclassified counts.}
  \item{k}{the voting pairs: \code{k} (K, the first K rows of \code{pairs}
    vote), \code{error} (the leave-one-out error at K), and for a range
    \code{range} and \code{tried} (a data.frame of each odd K tried with its
    leave-one-out error and vote statistic).}
  \item{cv}{NULL, or the external cross-validation: \code{folds},
    \code{repeats}, \code{seed}, \code{error}, its spread over the repeats
    (\code{error_sd}, \code{error_min}, \code{error_max}),
    \code{sensitivity}, \code{specificity}, \code{balanced_accuracy} (class 1
    the positive class), \code{auc} (of the out-of-fold mean votes),
    \code{decided}, \code{misclassified}, \code{undecided}, \code{votes} and
    \code{calls} (every sample's out-of-fold mean vote and class, samples by
    repeats; NA undecided) and \code{fold_k} (the K each fold chose, folds by
    repeats).}
  \item{permutation}{NULL, or the permutation test: \code{permutations},
    \code{seed}, \code{observed}, \code{p_value} (1 + the permutations at
    least as good, over the permutations + 1), \code{null_median},
    \code{null_95} (the nearest-rank 95th percentile), \code{at_least} and
    \code{null} (every permutation's best score, in order).}
  Besides: \code{classes} (the two class names), \code{samples} (each class's
  count), \code{n_genes}, \code{names_read} (whether genes are found by name),
  \code{filter} (the \code{N} asked and the genes kept), \code{backend},
  \code{version}, \code{input}, \code{call}, \code{json} (the model document
  that \code{\link{writeModel}} writes) and \code{data} (the samples' values
  of the pairs' genes, for \code{plot}).
}
\seealso{\code{\link{predict.velmora_tsp}}, \code{\link{plot.velmora_tsp}},
  \code{\link{writeModel}}, \code{\link{tst}}}
\examples{
t <- readTable(system.file("extdata", "all_bt_example.tsv", package = "velmora"))
fit <- tsp(t$x, t$y, N = 200, k = c(1, 9), cv = 5)
fit
fit$pairs[1:3, ]
table(predict(fit, t$x), t$y)
}
