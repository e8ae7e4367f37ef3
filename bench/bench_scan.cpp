// Whole-process folder scan: prints the outcome so the work can't be skipped.
#include "domain/folderscan.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_scan FOLDER\n");
        return 2;
    }
    const auto result = jiyu::domain::findLivePair(argv[1]);
    std::printf("%d\n", static_cast<int>(result.outcome));
    return 0;
}
