/*
 * Runs the program, then finishes the cluster before returning the status.
 */
#include "cluster/Cluster.h"
#include "main/Driver.h"

int main(int argc, char** argv)
{
    const int status = velmora::runVelmora(argc, argv);
    velmora::Cluster::get().finish();
    return status;
}
