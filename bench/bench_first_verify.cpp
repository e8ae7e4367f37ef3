// The first verification a user meets: a fresh app process, built as the
// app's entry point builds it, draws its window's first frame, starts what
// the entry point starts after that frame, idles one second, and then asks
// the app's own loader about a pair, as choosing a folder does.
//   bench_first_verify PHOTO MOVIE
// Prints "first-verify-ms X": from the request to the loader's answer,
// measured inside the process. Exits non-zero when the pair is not verified.
#include "app/linuxservices.h"
#include "app/run.h"
#include "platform/livephoto.h"

#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_first_verify PHOTO MOVIE\n");
        return 2;
    }
    const jiyu::platform::LivePair pair{argv[1], argv[2]};

    // The app's own run; after its first frame (and what it starts then),
    // one idle second, then the verifier the controller uses.
    jiyu::app::RunHooks hooks;
    hooks.afterFirstFrame = [pair](jiyu::app::LinuxServices &services, jiyu::controller::Kelvane &) {
        QTimer::singleShot(1000, [pair, &services] {
            const Clock::time_point start = Clock::now();
            services.services().verifier->verify(pair, [start](jiyu::platform::Verification answer) {
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (answer.livePhoto)
                    std::printf("first-verify-ms %.3f\n", ms);
                else
                    std::printf("first-verify: not verified\n");
                std::fflush(stdout);
                std::_Exit(answer.livePhoto ? 0 : 1);
            });
        });
    };
    return jiyu::app::run(argc, argv, hooks);
}
