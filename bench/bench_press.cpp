// How soon the preview answers a press: the real view and its real pipeline
// in a window on the X server given by DISPLAY, showing a pair the media
// reader verified, as the app shows it (the movie plays once after
// verification, then the still comes back). Then, PRESSES times: press the
// left button on the preview, note when the view paints its first picture of
// the movie, hold for a while, let go, and idle before the next press.
//   bench_press PHOTO MOVIE [PRESSES]
// Prints one line "press-ms X" per press and exits non-zero when a press
// showed no movie frame within two seconds.
#include "app/heappolicy.h"
#include "media/livephotoreader.h"
#include "preview/playerlivephotoview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>


#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Sees each repaint of the window through: the widgets paint and the window
// system gets the result, then the pixels on the X server are read back. A
// picture other than the still is the movie's.
class PaintWatch final : public QObject {
public:
    PaintWatch(QWidget *window, QWidget *view, QElapsedTimer *clock) : window_(window), view_(view), clock_(clock)
    {
        window->installEventFilter(this);
        view->installEventFilter(this);
    }

    void takeStill() { still_ = shown(); }
    void pressed() { pressedAt_ = clock_->nsecsElapsed(), firstMovieAt_ = -1; }
    qint64 firstMovieAt() const { return firstMovieAt_; }
    qint64 pressedAt() const { return pressedAt_; }
    bool showsMovie() const { return showsMovie_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == view_ && event->type() == QEvent::MouseButtonPress) {
            pressed();
        } else if (watched == window_ && event->type() == QEvent::UpdateRequest && !repainting_) {
            repainting_ = true;
            QCoreApplication::sendEvent(window_, event);
            repainting_ = false;
            const qint64 now = clock_->nsecsElapsed();
            showsMovie_ = shown() != still_;
            if (showsMovie_ && firstMovieAt_ < 0)
                firstMovieAt_ = now;
            return true;
        }
        return false;
    }

private:
    QImage shown() const
    {
        return window_->screen()->grabWindow(window_->winId(), 0, 0, view_->width(), view_->height()).toImage();
    }

    QWidget *window_;
    QWidget *view_;
    QElapsedTimer *clock_;
    QImage still_;
    qint64 pressedAt_ = -1;
    qint64 firstMovieAt_ = -1;
    bool showsMovie_ = false;
    bool repainting_ = false;
};

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void idle(int ms)
{
    waitFor([] { return false; }, ms);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_press PHOTO MOVIE [PRESSES]\n");
        return 2;
    }
    jiyu::app::setHeapPolicy(); // as the app's entry point does
    QApplication app(argc, argv);
    const int presses = argc > 3 ? std::atoi(argv[3]) : 15;

    const jiyu::platform::LivePhotoPtr livePhoto = jiyu::media::readLivePhoto(argv[1], argv[2]);
    if (!livePhoto) {
        std::fprintf(stderr, "bench_press: the pair is not verified\n");
        return 1;
    }
    // As the app does once its window has drawn.
    jiyu::preview::PlayerLivePhotoView::preparePlayback();

    QWidget window;
    window.setFixedSize(380, 360);
    auto *view = new jiyu::preview::PlayerLivePhotoView(&window);
    view->setGeometry(0, 0, 380, 360);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "bench_press: the window is not shown\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    PaintWatch watch(&window, view, &clock);

    // Verified: the still, then the movie once by itself, as the controller
    // asks for it.
    view->setLivePhoto(livePhoto);
    idle(100);
    watch.takeStill();
    watch.pressed();
    view->startPlaybackWithStyle(jiyu::platform::LivePhotoViewPlaybackStyle::full);
    if (!waitFor([&] { return watch.firstMovieAt() >= 0; }, 5000)
        || !waitFor([&] { return !watch.showsMovie(); }, 15000)) {
        std::fprintf(stderr, "bench_press: the movie did not play after verification\n");
        return 1;
    }
    idle(1000);

    const QPoint centre(190, 180);
    for (int i = 0; i < presses; ++i) {
        QTest::mousePress(view, Qt::LeftButton, {}, centre);
        if (!waitFor([&] { return watch.firstMovieAt() >= 0; }, 2000)) {
            std::fprintf(stderr, "bench_press: press %d showed no movie frame\n", i + 1);
            return 1;
        }
        std::printf("press-ms %.3f\n", double(watch.firstMovieAt() - watch.pressedAt()) / 1e6);
        std::fflush(stdout);
        idle(400);
        QTest::mouseRelease(view, Qt::LeftButton, {}, centre);
        if (!waitFor([&] { return !watch.showsMovie(); }, 2000)) {
            std::fprintf(stderr, "bench_press: the still did not come back after press %d\n", i + 1);
            return 1;
        }
        idle(700);
    }
    return 0;
}
