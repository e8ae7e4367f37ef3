/*
 * Checks the status message catalogue. The data-driven pair pins each StatusMessage id to its
 * exact text, and the last test requires every id in allStatusMessages to have a distinct,
 * non-empty text.
 */
#include "core/statusmessages.h"

#include <QSet>
#include <QTest>

using jiyu::core::StatusMessage;

class TestStatusMessages final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testTextIsExactlyTheCatalogueText_data()
    {
        QTest::addColumn<StatusMessage>("id");
        // Expected texts are held as UTF-8 bytes, so the check is byte for byte and any change of
        // punctuation, spacing or ellipsis fails.
        QTest::addColumn<QByteArray>("utf8");

        QTest::newRow("introHint") << StatusMessage::introHint
            << QByteArray("先解压工作台导出的 Live 文件包，再选择包含 JPG 和 MOV 的文件夹。");
        QTest::newRow("folderUnreadable") << StatusMessage::folderUnreadable
            << QByteArray("无法读取该文件夹，请重新选择。");
        QTest::newRow("pairNotUnique") << StatusMessage::pairNotUnique
            << QByteArray("请选择只包含一组同名 JPG 和 MOV 的文件夹。");
        QTest::newRow("verifying") << StatusMessage::verifying << QByteArray("正在验证实况文件…");
        QTest::newRow("verifyFailed") << StatusMessage::verifyFailed
            << QByteArray("文件未通过苹果实况验证，请从工作台重新导出。");
        QTest::newRow("verified") << StatusMessage::verified
            << QByteArray("验证通过。可按住预览播放；点击「存入照片」后才会写入相册。");
        QTest::newRow("requestingAccess") << StatusMessage::requestingAccess
            << QByteArray("正在请求添加到照片的权限…");
        QTest::newRow("accessDenied") << StatusMessage::accessDenied
            << QByteArray("没有获得添加照片权限。可在系统设置中允许本助手添加照片后重试。");
        QTest::newRow("saved") << StatusMessage::saved
            << QByteArray("已作为一张实况照片存入苹果「照片」。在 iPhone 上需等待 iCloud 照片同步完成。");
        QTest::newRow("saveFailed") << StatusMessage::saveFailed
            << QByteArray("保存失败。请确认磁盘空间和照片权限，再重试。");
    }

    void testTextIsExactlyTheCatalogueText()
    {
        QFETCH(StatusMessage, id);
        QFETCH(QByteArray, utf8);
        // The actual text is turned into UTF-8, not the expected bytes into a QString, so both
        // sides are compared in the same encoding.
        const QByteArray actual = jiyu::core::statusText(id).toUtf8();
        QCOMPARE(actual, utf8);
    }

    void testEveryIdHasItsOwnText()
    {
        QSet<QString> texts;
        for (StatusMessage id : jiyu::core::allStatusMessages)
            texts.insert(jiyu::core::statusText(id));
        // Two ids sharing a text collapse into one set entry, so the size falls short of the id
        // count: ten ids with one shared text give nine.
        QCOMPARE(texts.size(), int(jiyu::core::allStatusMessages.size()));
        QVERIFY(!texts.contains(QString()));
    }
};

// The checks touch only strings, so no QApplication object is built.
QTEST_APPLESS_MAIN(TestStatusMessages)
#include "tst_statusmessages.moc"
