/*
 * The entry point hands its arguments to run and returns run's status.
 */
#include "run.h"

int main(int argc, char **argv)
{
    return jiyu::app::run(argc, argv);
}
