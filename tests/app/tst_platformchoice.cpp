// Which Qt platform the app asks for in which session: Xwayland first on
// GNOME's Wayland session, where Qt 6.4's Wayland platform misses the text
// scale, the chooser's parent and GNOME's frame; every other session and any
// platform the user chose left alone.
#include "app/platformchoice.h"

#include <QTest>

using jiyu::app::preferredPlatform;
using jiyu::app::SessionEnvironment;

// The rows feed preferredPlatform directly, with no environment involved, while
// choiceLeavesNoTrace drives the pair choosePlatform and platformTaken through the test process's
// real environment.
class TestPlatformChoice final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row holds the user's own platform, the desktop list, the session type, the Wayland
    // socket, the X display and the expected result, in the order choice() passes them to
    // SessionEnvironment. An empty expected result means the app asks for nothing and Qt decides.
    void choice_data()
    {
        QTest::addColumn<QString>("qtPlatform");
        QTest::addColumn<QString>("desktop");
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("chosen");

        // Qt reads a semicolon-separated platform list as an order of fallbacks, so xcb is tried
        // first and wayland is used when xcb cannot start.
        const QString xwayland = QStringLiteral("xcb;wayland");
        // GNOME on Wayland, as Debian 12 starts it, and its variants.
        QTest::newRow("gnome wayland") << ""
                                       << "GNOME"
                                       << "wayland"
                                       << "wayland-0"
                                       << ":0" << xwayland;
        // The desktop value is a colon-separated list, and GNOME counts when it is any one entry
        // of it, not only the whole value.
        QTest::newRow("ubuntu's gnome") << ""
                                        << "ubuntu:GNOME"
                                        << "wayland"
                                        << "wayland-0"
                                        << ":0" << xwayland;
        QTest::newRow("gnome classic") << ""
                                       << "GNOME-Classic:GNOME"
                                       << "wayland"
                                       << "wayland-0"
                                       << ":0" << xwayland;
        // A missing session type with a Wayland socket present still gets the Xwayland choice,
        // because the socket is taken as evidence of Wayland.
        QTest::newRow("no session type, wayland socket") << ""
                                                         << "GNOME"
                                                         << ""
                                                         << "wayland-0"
                                                         << ":0" << xwayland;
        // Without Xwayland there is only Wayland.
        QTest::newRow("gnome wayland without xwayland") << ""
                                                        << "GNOME"
                                                        << "wayland"
                                                        << "wayland-0"
                                                        << ""
                                                        << "";
        // The user's own choice stands, whatever it is.
        QTest::newRow("user chose wayland") << "wayland"
                                            << "GNOME"
                                            << "wayland"
                                            << "wayland-0"
                                            << ":0"
                                            << "";
        // Any non-empty user platform gives an empty result, including xcb, which is the same
        // thing the app would have picked.
        QTest::newRow("user chose xcb") << "xcb"
                                        << "GNOME"
                                        << "wayland"
                                        << "wayland-0"
                                        << ":0"
                                        << "";
        // GNOME on X11 is Qt's xcb already.
        QTest::newRow("gnome x11") << ""
                                   << "GNOME"
                                   << "x11"
                                   << ""
                                   << ":0"
                                   << "";
        // An x11 session type decides over a Wayland socket left in the environment.
        QTest::newRow("x11 session, stray wayland socket") << ""
                                                           << "GNOME"
                                                           << "x11"
                                                           << "wayland-0"
                                                           << ":0"
                                                           << "";
        // Other desktops stay as Qt chooses for them.
        QTest::newRow("kde wayland") << ""
                                     << "KDE"
                                     << "wayland"
                                     << "wayland-0"
                                     << ":1"
                                     << "";
        // Other desktops get nothing, on X11 and on Wayland alike.
        QTest::newRow("kde x11") << ""
                                 << "KDE"
                                 << "x11"
                                 << ""
                                 << ":0"
                                 << "";
        QTest::newRow("xfce") << ""
                              << "XFCE"
                              << "x11"
                              << ""
                              << ":0"
                              << "";
        QTest::newRow("sway") << ""
                              << "sway"
                              << "wayland"
                              << "wayland-1"
                              << ":0"
                              << "";
        // Flashback lists GNOME among its entries but runs on X11, so it is the session type that
        // keeps it out here.
        QTest::newRow("gnome-flashback is not gnome shell on wayland") << ""
                                                                       << "GNOME-Flashback:GNOME"
                                                                       << "x11"
                                                                       << ""
                                                                       << ":0"
                                                                       << "";
        // GNOME inside a longer entry does not match, unlike the exact GNOME entry in the ubuntu
        // row.
        QTest::newRow("a name that only contains gnome") << ""
                                                         << "NotGNOMEish"
                                                         << "wayland"
                                                         << "wayland-0"
                                                         << ":0"
                                                         << "";
        // With only an X display and no desktop or session type, nothing is chosen.
        QTest::newRow("bare xvfb") << ""
                                   << ""
                                   << ""
                                   << ""
                                   << ":99"
                                   << "";
    }

    void choice()
    {
        QFETCH(QString, qtPlatform);
        QFETCH(QString, desktop);
        QFETCH(QString, sessionType);
        QFETCH(QString, waylandDisplay);
        QFETCH(QString, display);
        QFETCH(QString, chosen);
        // Empty QStrings become empty std::strings, and the preferred-platform check treats those
        // as unset.
        const SessionEnvironment session{qtPlatform.toStdString(), desktop.toStdString(), sessionType.toStdString(),
                                         waylandDisplay.toStdString(), display.toStdString()};
        // The comparison is done in QString so a failure prints both texts; an empty expected
        // value means preferredPlatform returned an empty string.
        QCOMPARE(QString::fromStdString(preferredPlatform(session)), chosen);
    }

    // The choice reaches Qt through the environment and leaves it once the
    // application object has it, so that programs started from the app
    // choose their own.
    void choiceLeavesNoTrace()
    {
        // These calls change the test process's own environment, and the values stay set for
        // anything that runs after this slot.
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        qputenv("XDG_SESSION_TYPE", "wayland");
        qputenv("WAYLAND_DISPLAY", "wayland-0");
        qputenv("DISPLAY", ":0");
        // Unsetting QT_QPA_PLATFORM removes any platform the user chose, so the GNOME-on-Wayland
        // rule can apply.
        qunsetenv("QT_QPA_PLATFORM");
        jiyu::app::choosePlatform();
        // The choice is handed on through QT_QPA_PLATFORM, where Qt reads it when the application
        // object is created.
        QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb;wayland"));
        jiyu::app::platformTaken();
        // Once platformTaken runs, the variable is gone, so programs started later see the user's
        // original environment.
        QVERIFY(!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"));

        // A value set by the user is neither replaced by choosePlatform nor removed by
        // platformTaken.
        qputenv("QT_QPA_PLATFORM", "wayland");
        jiyu::app::choosePlatform();
        jiyu::app::platformTaken();
        QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("wayland"));
    }
};

// This is a GUI-less main, so no platform plugin is loaded and the environment variables set above
// affect only themselves.
QTEST_GUILESS_MAIN(TestPlatformChoice)
#include "tst_platformchoice.moc"
