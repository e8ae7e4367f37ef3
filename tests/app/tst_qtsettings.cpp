// The app leaves nothing in the user's configuration folder: Qt's file
// dialog writes QtProject.conf whenever one is destroyed, and the app keeps
// it from doing so. The chooser is the app's own (DialogFolderSheet), opened
// and cancelled as a user would.
#include "app/qtsettings.h"
#include "ui/dialogfoldersheet.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A configuration folder of the test's own, fresh, named before Qt first
// asks for it.
QTemporaryDir *configHome = nullptr;

QStringList everythingIn(const QString &folder)
{
    QStringList found;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        found << entry.fileName();
    return found;
}

} // namespace

class TestQtSettings final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without the app's step Qt does write the file here: the check below
    // could see one.
    void qtWritesItsFileUnlessKeptOff()
    {
        QVERIFY(everythingIn(configHome->path()).isEmpty());
        delete new QFileDialog;
        QCOMPARE(everythingIn(configHome->path()), QStringList{QStringLiteral("QtProject.conf")});
        QVERIFY(QFile::remove(configHome->filePath(QStringLiteral("QtProject.conf"))));
    }

    void chooserLeavesNoFileBehind()
    {
        jiyu::app::keepQtSettingsOffDisk();
        QWidget window;
        window.show();
        auto sheet = std::make_shared<jiyu::ui::DialogFolderSheet>();
        bool answered = false;
        sheet->chooseFolder(&window, QStringLiteral("选择此文件夹"), [&](std::optional<std::filesystem::path> folder) {
            answered = true;
            QVERIFY(!folder);
        });
        QDialog *chooser = window.findChild<QFileDialog *>();
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->isVisible());
        QPointer<QDialog> closing(chooser);
        chooser->reject();
        QVERIFY(answered);
        QTRY_VERIFY(!closing);
        sheet.reset();
        QCOMPARE(everythingIn(configHome->path()), QStringList());
    }
};

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    configHome = &home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    QApplication application(argc, argv);
    TestQtSettings test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_qtsettings.moc"
