// The 16-byte keys the comparison of asset folders with the catalogue sorts
// and matches: which names are the library's, and an order that is the
// order of the names themselves.

#include "library/assetkey.h"

#include <QRandomGenerator>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <string>
#include <vector>

using jiyu::library::AssetKey;

class TestAssetKey : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testOnlyTheLibrarysNamesAreKeys_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("isKey");
        QTest::newRow("lower-case UUID") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c3301") << true;
        QTest::newRow("all zero") << QByteArray("00000000-0000-0000-0000-000000000000") << true;
        QTest::newRow("all f") << QByteArray("ffffffff-ffff-ffff-ffff-ffffffffffff") << true;
        QTest::newRow("upper case") << QByteArray("3F2504E0-4F89-41D3-9A0C-0305E82C3301") << false;
        QTest::newRow("one letter past f") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c330g") << false;
        QTest::newRow("dash moved") << QByteArray("3f2504e04-f89-41d3-9a0c-0305e82c3301") << false;
        QTest::newRow("digit at a dash") << QByteArray("3f2504e0-4f89-41d3-9a0c00305e82c3301") << false;
        QTest::newRow("one short") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c330") << false;
        QTest::newRow("one long") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c33011") << false;
        QTest::newRow("braces") << QByteArray("{3f2504e0-4f89-41d3-9a0c-0305e82c33}") << false;
        QTest::newRow("staged name") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c3301.0123456789abcdef") << false;
        QTest::newRow("NUL inside") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c33\0"
                                                  "1",
                                                  36)
                                    << false;
        QTest::newRow("high byte") << QByteArray("3f2504e0-4f89-41d3-9a0c-0305e82c33\xe3"
                                                 "1")
                                   << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void testOnlyTheLibrarysNamesAreKeys()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, isKey);
        const std::optional<AssetKey> key =
            AssetKey::parse(std::string_view(name.constData(), std::size_t(name.size())));
        QCOMPARE(key.has_value(), isKey);
        if (key)
            QCOMPARE(QByteArray::fromStdString(key->text()), name);
    }

    // Sorting keys sorts the names: the listing and the catalogue's rows are
    // walked side by side in that order.
    void testKeysSortAsTheirNames()
    {
        std::vector<std::string> names;
        for (int i = 0; i < 500; ++i)
            names.push_back(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        // Names that differ only in their last digit, and at a digit on each
        // side of a dash.
        names.push_back("12345678-1234-4234-8234-123456789abf");
        names.push_back("12345678-1234-4234-8234-123456789ab0");
        names.push_back("12345679-0000-4000-8000-000000000000");
        names.push_back("12345678-f234-4234-8234-123456789abc");
        std::vector<AssetKey> keys;
        for (const std::string &name : names) {
            const std::optional<AssetKey> key = AssetKey::parse(name);
            QVERIFY2(key, name.c_str());
            keys.push_back(*key);
        }
        std::sort(names.begin(), names.end());
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < names.size(); ++i)
            QCOMPARE(keys[i].text(), names[i]);
    }
};

QTEST_GUILESS_MAIN(TestAssetKey)
#include "tst_assetkey.moc"
