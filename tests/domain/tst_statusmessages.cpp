/*
 * Checks each status message's text against a tab-separated list read at test time, byte for byte
 * in UTF-8, and checks that no two messages share a text. The data function turns the list into
 * one row per id, in the order of allStatusMessages; the test function then compares the program's
 * text for that id with the row.
 */
#include "domain/statusmessages.h"

#include <QFile>
#include <QMap>
#include <QSet>
#include <QTest>

#include <iterator>

using jiyu::domain::StatusMessage;

class TestStatusMessages final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected texts come from tests/e2e/status-texts.tsv, the one list the
    // desktop tests read too; a text edited in the program alone fails here.
    void testTextIsExactlyTheCatalogueText_data()
    {
        QTest::addColumn<StatusMessage>("id");
        QTest::addColumn<QByteArray>("utf8");

        QFile list(QStringLiteral(JIYU_STATUS_TEXTS));
        QVERIFY2(list.open(QIODevice::ReadOnly), qPrintable(list.errorString()));
        QMap<QByteArray, QByteArray> expected;
        while (!list.atEnd()) {
            QByteArray line = list.readLine();
            // readLine keeps the line break, and only one '\n' is removed, so any other trailing
            // byte stays part of the expected text.
            if (line.endsWith('\n'))
                line.chop(1);
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const qsizetype tab = line.indexOf('\t');
            // A line with no tab gives -1 and one with an empty id gives 0; both fail here.
            QVERIFY2(tab > 0, line.constData());
            // A repeated id overwrites the earlier text and lowers the count checked next.
            expected.insert(line.left(tab), line.mid(tab + 1));
        }
        // Equal counts, with every name found below, mean the list holds exactly these ids.
        QCOMPARE(expected.size(), qsizetype(jiyu::domain::allStatusMessages.size()));
        // The ids in the order of allStatusMessages.
        static constexpr const char *names[] = {"introHint",    "folderUnreadable", "pairNotUnique",    "verifying",
                                                "verifyFailed", "verified",         "requestingAccess", "accessDenied",
                                                "saved",        "saveFailed"};
        static_assert(std::size(names) == jiyu::domain::allStatusMessages.size());
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const StatusMessage id = jiyu::domain::allStatusMessages[i];
            const QByteArray name(names[i]);
            QVERIFY2(expected.contains(name), name.constData());
            QTest::newRow(name.constData()) << id << expected.value(name);
        }
    }

    void testTextIsExactlyTheCatalogueText()
    {
        QFETCH(StatusMessage, id);
        QFETCH(QByteArray, utf8);
        // Comparing encoded bytes makes any change to a character fail, including one that looks
        // the same.
        const QByteArray actual = jiyu::domain::statusText(id).toUtf8();
        QCOMPARE(actual, utf8);
    }

    void testEveryIdHasItsOwnText()
    {
        QSet<QString> texts;
        for (StatusMessage id : jiyu::domain::allStatusMessages)
            texts.insert(jiyu::domain::statusText(id));
        // The set merges equal texts, so a size below the id count means two ids share a text.
        QCOMPARE(texts.size(), int(jiyu::domain::allStatusMessages.size()));
        QVERIFY(!texts.contains(QString()));
    }
};

QTEST_APPLESS_MAIN(TestStatusMessages)
#include "tst_statusmessages.moc"
