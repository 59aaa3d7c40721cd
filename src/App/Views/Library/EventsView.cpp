/*
 * Turns the library's events into a grid of clickable cards and opens the photo grid, filtered to
 * one event, when a card is chosen. The reader fetches the events and hands back a function that
 * passes them to showEvents, which replaces the kept list and builds a new grid from it. Each card
 * stacks a thumbnail, a darkening layer and its texts. The title and subtitle share the work of
 * naming an event: the date range goes into whichever of them leaves room for it.
 */
#include "App/Views/Library/EventsView.h"

#include "App/Views/Components/Fmt.h"
#include "App/Views/Library/AsyncThumbnail.h"
#include "App/Views/Library/CardGrid.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/LibraryTexts.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <chrono>

namespace pelorin {

namespace {

// Goes through seconds held as a double, so fractions survive up to the clock's own tick. If that
// tick counts whole units, duration_cast cuts the remainder toward zero instead of rounding.
Fmt::TimePoint timePoint(Date date) {
    return Fmt::TimePoint(std::chrono::duration_cast<Fmt::TimePoint::duration>(
        std::chrono::duration<double>(date.secondsSince1970)));
}

/// The scrim and texts over the cover, and the gradient when there is none.
class EventCover final : public QWidget {
public:
    // Lets clicks through to what lies beneath, so that this layer does not swallow the choosing
    // of the card.
    EventCover(bool gradient, QWidget* parent) : QWidget(parent), gradient_(gradient) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (gradient_) {
            QLinearGradient fill(rect().topLeft(), rect().bottomRight());
            fill.setColorAt(0, QColor(88, 86, 214));
            fill.setColorAt(1, QColor(50, 173, 230));
            painter.fillRect(rect(), fill);
        }
        // Clear down to the middle, then darker toward the bottom edge, so that white text stays
        // readable on a bright photo. On a card 200 high the alpha is 0 at y = 100, about 95 at y
        // = 150 and 191 at y = 200.
        QLinearGradient scrim(QPointF(0, height() / 2.0), QPointF(0, height()));
        scrim.setColorAt(0, QColor(0, 0, 0, 0));
        scrim.setColorAt(1, QColor(0, 0, 0, 191));
        painter.fillRect(rect(), scrim);
    }

private:
    bool gradient_;
};

// One event as a fixed-height card. The layers are child widgets stacked over the same area, so
// the card needs no painting of its own.
class EventCard final : public ChoosableCard {
public:
    EventCard(LibraryServices& services, const PhotoEvent& event, QWidget* parent) : ChoosableCard(parent) {
        setObjectName(QStringLiteral("eventCard"));
        setFixedHeight(200);
        setMinimumWidth(320);
        auto* layers = new QStackedLayout(this);
        // StackAll keeps each layer visible; the default mode would show only the current one.
        layers->setStackingMode(QStackedLayout::StackAll);
        // Made bottom to top: the cover, the scrim, the texts.
        if (!event.assetIDs.empty()) layers->addWidget(new AsyncThumbnail(services, event.assetIDs.front(), this));
        // The same test decides both layers: an event without items gets no thumbnail, and the
        // cover then paints the gradient in its place.
        layers->addWidget(new EventCover(event.assetIDs.empty(), this));
        auto* text = new QWidget(this);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* column = new QVBoxLayout(text);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(4);
        // Pushes the title and subtitle down into the darkened half.
        column->addStretch(1);
        auto* title = new QLabel(EventsView::cardTitle(event), text);
        title->setObjectName(QStringLiteral("eventTitle"));
        title->setWordWrap(true);
        QFont font = title->font();
        font.setPointSizeF(font.pointSizeF() * 1.25);
        font.setBold(true);
        title->setFont(font);
        // At most two lines.
        title->setMaximumHeight(QFontMetrics(font).lineSpacing() * 2);
        title->setStyleSheet(QStringLiteral("color: white;"));
        auto* subtitle = new QLabel(EventsView::cardSubtitle(event), text);
        subtitle->setObjectName(QStringLiteral("eventSubtitle"));
        subtitle->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 0.85);"));
        column->addWidget(title);
        column->addWidget(subtitle);
        layers->addWidget(text);
        layers->setCurrentWidget(text); // raised above the others
    }

protected:
    // Left empty on purpose: whatever the base class would paint is replaced by the layers.
    void paintEvent(QPaintEvent*) override {}
    void resizeEvent(QResizeEvent* event) override {
        ChoosableCard::resizeEvent(event);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 16, 16);
        // The mask also clips the child layers, which is what rounds the thumbnail's corners. It
        // does not follow the widget's size, so it is made again on each resize.
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
};

} // namespace

EventsView::EventsView(LibraryServices& services, QWidget* parent)
    : CollectionScreen(services, QStringLiteral("EventsView"), QStringLiteral("Events"),
                       new EmptyStateView(QStringLiteral("calendar"), QStringLiteral("No events yet"),
                                          QStringLiteral("Events appear after analysis. Photos taken within a few "
                                                         "hours of each other, in the same area, are grouped into "
                                                         "one event.")),
                       parent) {
    // Gives the screen an empty grid and a count of zero before the first read is answered.
    showNothing();
}

QString EventsView::cardTitle(const PhotoEvent& event) {
    if (event.title) return QString::fromStdString(*event.title);
    return Fmt::dateRange(timePoint(event.start), timePoint(event.end));
}

// Without a title of its own the event already carries the date range as its card title, so the
// range is left out here. Twelve photos give "12 photos" for an untitled event, and the range, a
// dot and "12 photos" for a titled one.
QString EventsView::cardSubtitle(const PhotoEvent& event) {
    const QString photos = LibraryTexts::counted(static_cast<std::int64_t>(event.assetIDs.size()), "photo", "photos");
    if (!event.title) return photos;
    return Fmt::dateRange(timePoint(event.start), timePoint(event.end)) + QStringLiteral(" \u00b7 ") + photos;
}

// The opened grid is headed with the same text as the card and is narrowed by the event's id
// alone.
void EventsView::choose(const PhotoEvent& event) {
    Catalog::Filter filter;
    filter.event = event.id;
    push(cardTitle(event), filter);
}

// Works in two steps. The outer function only reads and touches no member; the list and the
// widgets change only in the function it returns. That one is mutable so it can move the events
// out, which means it is good for a single call: a second would show none.
CollectionScreen::Reader EventsView::reader() {
    return [this](LibraryReads& reads) -> std::function<void()> {
        return [this, events = reads.events()]() mutable { showEvents(std::move(events)); };
    };
}

void EventsView::showNothing() { showEvents({}); }

// Replaces the list and the whole grid together, so the cards always match events().
void EventsView::showEvents(std::vector<PhotoEvent> events) {
    events_ = std::move(events);
    auto* grid = new CardGrid(320, 20, 20, 24);
    for (const PhotoEvent& event : events_) {
        auto* card = new EventCard(services(), event, grid);
        // The event is captured by value, because the next load replaces events_ while a card may
        // still hold its connection.
        connect(card, &ChoosableCard::chosen, this, [this, event] { choose(event); });
        grid->addCard(card);
    }
    setListWidget(grid);
    showList(LibraryTexts::counted(static_cast<std::int64_t>(events_.size()), "event", "events"), events_.empty());
}

} // namespace pelorin
