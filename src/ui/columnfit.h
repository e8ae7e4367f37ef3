#pragma once

#include <QMargins>
#include <QStringList>
#include <QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace jiyu::ui {

// How the column is laid out in a given height: the preview's height, the
// spacing between rows and the margins above and below the column.
struct ColumnFit final {
    int previewHeight = 0;
    int spacing = 0;
    int top = 0;
    int bottom = 0;
};

// The column's metrics for a column whose natural height (full preview and
// spacing) is natural, with gaps gaps between rows, in budget pixels: the
// preview gives way first (down to minimumPreviewHeight), then the spacing
// between rows (down to minimumRowSpacing), then the margins above and below
// (down to minimumColumnMargin). What still does not fit stays over.
ColumnFit squeezeColumn(int natural, int gaps, int budget);

// The content area keeps the column's metrics: 450 by 660 at default fonts.
// When larger fonts make the column taller than that, it grows in height (never
// in width) so that no row is squeezed or clipped, counting the status label
// with the tallest of its texts so that the window keeps its size whichever
// shows (the label follows the text it shows), as far as the screen's
// available area allows. Where the column would not fit there, the preview
// gives way first (its proportions kept, down to minimumPreviewHeight), then
// the spacing between rows and above and below the column: every control stays
// on the screen, and nothing needs scrolling.
class ContentArea final : public QWidget {
public:
    Q_DISABLE_COPY_MOVE(ContentArea)
    ContentArea(QWidget *column, QVBoxLayout *columnLayout, QWidget *preview, QLabel *message, QStringList statusTexts);

    // The frame the window manager said it will draw around the window,
    // counted until the window is framed.
    void expectFrame(const std::optional<QMargins> &frame) { expectedFrame_ = frame; }

    // The window manager's word on the frame once the window is shown: a
    // late answer to the question asked before, when the window was fitted
    // and placed for a usual title bar, or a frame other than the one it
    // said. The window is fitted again for it, centred again where it had
    // been placed for a guess, and kept inside the screen.
    void frameKnown(const QMargins &frame);

    void fit();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    int columnHeight(int width) const;
    int availableContentHeight() const;
    void reserveStatusHeight(int width);
    void apply(const ColumnFit &fit);
    void resizeTo(int height);
    void recentreOnceFramed();

    QWidget *column_;
    QVBoxLayout *columnLayout_;
    QWidget *preview_;
    QLabel *message_;
    QStringList statusTexts_;
    QString reservedFor_;
    int reservedStatusHeight_ = 0;
    std::optional<QMargins> expectedFrame_;
    bool fitting_ = false;
    bool watching_ = false;
    bool placedByWindowManager_ = false;
    bool recentre_ = false;
};

} // namespace jiyu::ui
