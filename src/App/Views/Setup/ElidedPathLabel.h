#pragma once
// One line of text, usually a file path, that never wraps: when it is wider
// than the space it gets, its middle gives way to "…", so both the start of
// the path and the name at its end stay readable. The whole text can still
// be selected and copied: while the line has focus it shows the full text,
// scrolled as needed.
//
// Main thread only.

#include <QLineEdit>
#include <QString>

namespace pelorin {

class ElidedPathLabel : public QLineEdit {
    Q_OBJECT

public:
    explicit ElidedPathLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    /// The text as given, whatever is shown.
    const QString& fullText() const { return fullText_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void showElided();

    QString fullText_;
};

} // namespace pelorin
