// The baseline: a bare Qt Widgets window of the same size, ending at its first frame.
#include "firstframe.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    FirstFrameExit exitAtFirstFrame;
    app.installEventFilter(&exitAtFirstFrame);
    QWidget window;
    window.setFixedSize(450, 660);
    window.show();
    return app.exec();
}
