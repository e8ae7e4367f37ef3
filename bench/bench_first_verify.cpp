// The first verification a user meets: a fresh app process, built as the
// app's entry point builds it, draws its window's first frame, starts what
// the entry point starts after that frame, idles one second, and then asks
// the app's own loader about a pair, as choosing a folder does.
//   bench_first_verify PHOTO MOVIE
// Prints "first-verify-ms X": from the request to the loader's answer,
// measured inside the process. Exits non-zero when the pair is not verified.
#include "app/application.h"
#include "app/linuxservices.h"
#include "core/kelvane.h"
#include "platform/livephoto.h"

#include <QSize>
#include <QTimer>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_first_verify PHOTO MOVIE\n");
        return 2;
    }
    const std::vector<std::filesystem::path> files{argv[1], argv[2]};
    ::mallopt(M_ARENA_MAX, 1);  // as the app's entry point does

    jiyu::app::Application app(argc, argv);
    jiyu::app::LinuxServices services;
    jiyu::core::Kelvane controller(services.services());
    app.setDelegate(&controller);
    QObject::connect(&app, &jiyu::app::Application::firstFrameShown, &app, [&] {
        services.prepareAfterFirstFrame();
        QTimer::singleShot(1000, &app, [&] {
            const Clock::time_point start = Clock::now();
            services.services().loader->requestLivePhoto(
                files, nullptr, QSize(), jiyu::platform::ImageContentMode::aspectFit,
                [start](jiyu::platform::LivePhotoPtr live, const QVariantMap &) {
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    if (live)
                        std::printf("first-verify-ms %.3f\n", ms);
                    else
                        std::printf("first-verify: not verified\n");
                    std::fflush(stdout);
                    std::_Exit(live ? 0 : 1);
                });
        });
    });
    return app.exec();
}
