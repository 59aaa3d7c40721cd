/*
 * Shows people as a grid of clickable cards. The reader fetches the people in one step and returns
 * a second step that hands them to showPeople, which stores the list, builds a fresh grid with one
 * card per person and passes it to the base screen with the count text. Choosing a card builds a
 * filter from the person's name and pushes it with that name as the title. Until a read delivers,
 * the constructor's empty list stands in.
 */
#include "App/Views/Library/PeopleView.h"

#include "App/Model/ScreenWording.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/AsyncThumbnail.h"
#include "App/Views/Library/CardGrid.h"
#include "App/Views/Library/EmptyStateView.h"
#include "App/Views/Library/LibraryTexts.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace pelorin {

namespace {

class PersonCard final : public ChoosableCard {
public:
    PersonCard(LibraryServices& services, const PhotoCollection& person, QWidget* parent) : ChoosableCard(parent) {
        setObjectName(QStringLiteral("personCard"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(10);
        QWidget* cover = nullptr;
        if (person.coverAssetID) {
            cover = new AsyncThumbnail(services, person.coverAssetID, this, 0, true);
        } else {
            auto* placeholder = new QLabel(this);
            placeholder->setObjectName(QStringLiteral("personPlaceholder"));
            placeholder->setPixmap(SymbolIcons::icon(QStringLiteral("person.fill")).pixmap(50, 50));
            placeholder->setAlignment(Qt::AlignCenter);
            // The radius is half the 120-pixel side set below, which turns the square label into a
            // circle.
            placeholder->setStyleSheet(QStringLiteral("border-radius: 60px; background: rgba(128, 128, 128, 0.18);"));
            cover = placeholder;
        }
        cover->setFixedSize(120, 120);
        column->addWidget(cover, 0, Qt::AlignHCenter);
        auto* name = new QLabel(QString::fromStdString(person.name), this);
        name->setObjectName(QStringLiteral("personName"));
        QFont font = name->font();
        font.setBold(true);
        name->setFont(font);
        name->setAlignment(Qt::AlignHCenter);
        auto* count = new QLabel(LibraryTexts::counted(person.count, "photo", "photos"), this);
        count->setObjectName(QStringLiteral("personCount"));
        count->setForegroundRole(QPalette::PlaceholderText);
        count->setAlignment(Qt::AlignHCenter);
        column->addWidget(name);
        column->addWidget(count);
    }

protected:
    // Painted rather than styled: a style sheet would fix the colours of
    // the name and count when it polishes them, and a switch between light
    // and dark would leave them in the old look.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(128, 128, 128, 26));
        painter.drawRoundedRect(QRectF(rect()), 16, 16);
    }
};

} // namespace

PeopleView::PeopleView(LibraryServices& services, QWidget* parent)
    : CollectionScreen(services, QStringLiteral("PeopleView"), QStringLiteral("People"),
                       new EmptyStateView(
                           QStringLiteral("person.2"), QStringLiteral("No people yet"),
                           onScreen("People come from the People album in Photos. Name faces there, and they'll "
                                    "show up here after the next backup.")
                               .arg(QString::fromStdString(
                                   services.model().environment().photoLibraryFolder.filename().string()))),
                       parent) {
    // This has to wait for this constructor: called from the base class's one, the virtual call
    // would not reach the override here.
    showNothing();
}

void PeopleView::choose(const PhotoCollection& person) {
    Catalog::Filter filter;
    filter.person = person.name;
    push(QString::fromStdString(person.name), filter);
}

CollectionScreen::Reader PeopleView::reader() {
    return [this](LibraryReads& reads) -> std::function<void()> {
        // The list is read in the outer function and travels inside the returned one, which alone
        // touches the view. It is mutable so that the list can be moved on instead of copied,
        // which leaves it good for a single call.
        return [this, people = reads.people()]() mutable { showPeople(std::move(people)); };
    };
}

void PeopleView::showNothing() { showPeople({}); }

void PeopleView::showPeople(std::vector<PhotoCollection> people) {
    people_ = std::move(people);
    auto* grid = new CardGrid(150, 24, 28, 24);
    for (const PhotoCollection& person : people_) {
        auto* card = new PersonCard(services(), person, grid);
        // The person is captured by value because people_ is replaced on the next showPeople, and
        // a reference into it would then dangle.
        connect(card, &ChoosableCard::chosen, this, [this, person] { choose(person); });
        grid->addCard(card);
    }
    setListWidget(grid);
    showList(LibraryTexts::counted(static_cast<std::int64_t>(people_.size()), "person", "people"), people_.empty());
}

} // namespace pelorin
