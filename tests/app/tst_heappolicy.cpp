// The heap policy the entry point sets: memory touched ahead of the first
// check stays in the process for that check, instead of being handed back
// and faulted in again page by page. Its own process: the policy must be set
// before any other thread starts.
#include "app/heappolicy.h"

#include <QTest>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace {

long minorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Faults taken while allocating `bytes` in pieces of the sizes a check's
// pictures and tables come in, and writing every page of them.
long faultsForAllocations(std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t sizes[] = {2400 * 1024, 700 * 1024, 96 * 1024, 300 * 1024, 1024 * 1024};
    std::vector<void *> taken;
    const long before = minorFaults();
    std::size_t total = 0;
    for (std::size_t i = 0; total < bytes; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        auto *p = static_cast<volatile unsigned char *>(std::malloc(size));
        if (!p)
            break;
        for (std::size_t at = 0; at < size; at += page)
            p[at] = 1;
        taken.push_back(const_cast<unsigned char *>(p));
        total += size;
    }
    const long faults = minorFaults() - before;
    for (void *p : taken)
        std::free(p);
    return faults;
}

} // namespace

class TestHeapPolicy final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer replaces glibc's allocator, whose policy this is");
#endif
        // Counted in 4 KiB pages: on a machine whose transparent huge pages
        // are always on, a fresh heap would otherwise fault once per 2 MiB.
        ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        jiyu::app::setHeapPolicy();
    }

    // Without the thresholds glibc maps each block of 128 KiB or more afresh
    // and unmaps it when freed: touched ahead or not, the first check faulted
    // on every page of its pictures.
    void testPretouchedHeapServesTheFirstCheckWithoutFaults()
    {
        const std::size_t checkBytes = 7 * 1024 * 1024;
        jiyu::app::pretouchHeap(jiyu::app::firstCheckHeapBytes);
        const long pretouched = faultsForAllocations(checkBytes);

        // The same allocations once the heap's free pages are handed back:
        // what the first check paid before.
        ::malloc_trim(0);
        const long fresh = faultsForAllocations(checkBytes);

        const long pages = static_cast<long>(checkBytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        QVERIFY2(fresh > pages / 2, qPrintable(QStringLiteral("fresh: %1 faults").arg(fresh)));
        QVERIFY2(pretouched < pages / 20,
                 qPrintable(QStringLiteral("pretouched: %1 faults of %2 pages").arg(pretouched).arg(pages)));
    }

    // Kept, not only touched: freeing what a check took leaves its pages for
    // the next one.
    void testFreedCheckMemoryIsKeptForTheNext()
    {
        const std::size_t checkBytes = 7 * 1024 * 1024;
        faultsForAllocations(checkBytes);
        const long again = faultsForAllocations(checkBytes);
        const long pages = static_cast<long>(checkBytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
        QVERIFY2(again < pages / 20, qPrintable(QStringLiteral("%1 faults of %2 pages").arg(again).arg(pages)));
    }
};

QTEST_GUILESS_MAIN(TestHeapPolicy)
#include "tst_heappolicy.moc"
