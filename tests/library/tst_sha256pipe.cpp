#include "library/sha256pipe.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTest>

#include <algorithm>
#include <cstring>

using jiyu::library::Sha256Pipe;

namespace {

// Threads of this process now.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Threads of this process once those already joined have left: a joined
// thread can still be listed for a moment after the join returns.
int settledThreadCount()
{
    int count = threadCount();
    for (int i = 0; i < 200; ++i) {
        QTest::qWait(5);
        const int again = threadCount();
        if (again == count)
            break;
        count = again;
    }
    return count;
}

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251) & 0xff);
    return bytes;
}

} // namespace

class TestSha256Pipe final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A stream that fits one chunk costs one buffer of its own length and no
    // thread; a longer one two buffers and one thread. Either way the digest
    // is that of every byte handed over, in order, each buffer filled again
    // only after it was hashed.
    void testDigestAndCost_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("lengthKnown");
        QTest::addColumn<int>("threads");
        constexpr qsizetype chunk = 64;
        QTest::newRow("empty") << qsizetype(0) << true << 0;
        QTest::newRow("one byte") << qsizetype(1) << true << 0;
        QTest::newRow("a byte short of a chunk") << chunk - 1 << true << 0;
        QTest::newRow("one whole chunk") << chunk << true << 0;
        QTest::newRow("a byte past a chunk") << chunk + 1 << true << 1;
        QTest::newRow("many chunks and a part") << 200 * chunk + 7 << true << 1;
        QTest::newRow("one chunk, length not told") << chunk << false << 0;
        QTest::newRow("many chunks, length not told") << 200 * chunk + 7 << false << 1;
    }
    void testDigestAndCost()
    {
        QFETCH(qsizetype, length);
        QFETCH(bool, lengthKnown);
        QFETCH(int, threads);
        constexpr std::size_t chunk = 64;
        const QByteArray bytes = pattern(length);
        const int before = settledThreadCount();
        Sha256Pipe pipe(chunk, lengthKnown ? std::int64_t(length) : -1);
        QVERIFY(pipe.valid());
        const std::size_t buffer = lengthKnown ? std::max<std::size_t>(1, std::min<std::size_t>(chunk, length)) : chunk;
        QCOMPARE(pipe.chunkBytes(), buffer);
        for (qsizetype offset = 0; offset < length;) {
            char *into = pipe.take();
            const std::size_t size = std::min<std::size_t>(pipe.chunkBytes(), std::size_t(length - offset));
            std::memcpy(into, bytes.constData() + offset, size);
            pipe.hand(into, size);
            offset += qsizetype(size);
        }
        const QByteArray digest = pipe.finish();
        QCOMPARE(threadCount() - before, threads);
        QCOMPARE(digest.toHex(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    // A copy that fails part-way hands its buffer back empty and never
    // finishes: the pipe ends without waiting or leaking, at any point.
    void testAbandoned_data()
    {
        QTest::addColumn<int>("chunks");
        QTest::newRow("before the first chunk") << 0;
        QTest::newRow("after the first chunk") << 1;
        QTest::newRow("after the second chunk") << 2;
        QTest::newRow("after many chunks") << 50;
    }
    void testAbandoned()
    {
        QFETCH(int, chunks);
        const int before = settledThreadCount();
        {
            Sha256Pipe pipe(64);
            for (int i = 0; i < chunks; ++i)
                pipe.hand(pipe.take(), 64);
            pipe.hand(pipe.take(), 0);
        }
        QTRY_COMPARE(threadCount(), before);
    }
};

QTEST_GUILESS_MAIN(TestSha256Pipe)
#include "tst_sha256pipe.moc"
